// Object names and where a queue manager's files live.
#ifndef TAMRISK_QUEUE_NAMES_H
#define TAMRISK_QUEUE_NAMES_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::queue {

inline constexpr std::size_t kMaxNameLength = 48;

// The name in a fixed field of up to `width` characters: up to the first NUL, trailing blanks
// dropped. Never reads past `width`.
std::string fieldText(const char* field, std::size_t width);

// True for 1 to 48 characters, each a letter, a digit, '.', '/', '_' or '%'.
bool validName(std::string_view name);

// Copies name into a fixed field of `width` characters, padded with blanks.
void padField(char* field, std::size_t width, std::string_view name);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hexText(const unsigned char* bytes, std::size_t size);

// The data directory: $TAMRISK_DATA_DIR, else $XDG_STATE_HOME/tamrisk, else
// $HOME/.local/state/tamrisk. Empty when none of them is set.
std::string dataDirectory();

// Base path (without suffix) of a queue manager's files in `dir`. The name must be valid; every
// character other than a letter, digit or '_' is written as %XX, so the name can never step out
// of the directory or collide with another name.
std::string managerBasePath(const std::string& dir, std::string_view name);

}  // namespace tamrisk::queue

#endif
