// Prints one freshly made time-based UUID in its text form.
#include <stdio.h>
#include <string.h>

#include "uuid/time_uuid.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fprintf(help ? stdout : stderr,
            "usage: %s\nPrints one new time-based UUID (36 characters) on standard output.\n",
            argv[0]);
    return help ? 0 : 2;
  }
  uuid_record u;
  const int rc = uuid_create(&u);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot make a UUID (code %d): the host name has no IPv4 address\n",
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
  return 0;
}
