// Prints freshly made time-based UUIDs in their text form, one a line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uuid/time_uuid.h"

// Parses the optional count, then makes, renders and prints one UUID per round, freeing each text
// before the next. It stops at the first failure with status 1, leaving earlier lines printed; bad
// usage exits with 2.
int main(int argc, char** argv) {
  long count = 1;
  if (argc > 1) {
    char* end = nullptr;
    count = strtol(argv[1], &end, 10);
    const bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    // An empty argument parses as 0 and fails the lower bound; an overflowing one becomes LONG_MAX
    // and fails the upper.
    if (help || argc > 2 || *end != '\0' || count < 1 || count > 100000000) {
      fprintf(help ? stdout : stderr,
              "usage: %s [COUNT]\nPrints COUNT (default 1, at most 100000000) new time-based "
              "UUIDs (36 characters each) on standard output, one a line.\n",
              argv[0]);
      return help ? 0 : 2;
    }
  }
  for (long i = 0; i < count; ++i) {
    uuid_record u;
    const int rc = uuid_create(&u);
    if (rc != 0) {
      fprintf(stderr, "%s: cannot make a UUID (code %d): the host has no usable IPv4 address\n",
              argv[0], rc);
      return 1;
    }
    char* text = nullptr;
    if (uuid_to_string(&u, &text) != 0) {
      fprintf(stderr, "%s: out of memory\n", argv[0]);
      return 1;
    }
    puts(text);
    uuid_free(text);
  }
  return 0;
}
