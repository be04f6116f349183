// Files and folders that only their owner may read or change, made so whatever the umask, and
// opened so that a path another user swapped or planted is noticed rather than followed.
//
// The threat is another local user: anyone who can write to a directory on the way to a file can
// rename that directory aside and put one of theirs in its place, or plant a file or a symbolic
// link where ours is expected. So a private directory is refused, with the path and the reason,
// when it or any directory above it, up to the root, belongs to a user other than root or us, or
// may be written by others; a directory owned by root that others may write is accepted only
// with the sticky bit (as /tmp), where nobody can rename or remove what is not theirs. The
// directory itself must be ours and writable by nobody else. This is the rule ssh applies to the
// folders holding its keys.
//
// Every function is thread-safe and sets no process-wide state (no umask change).
#ifndef TAMRISK_QUEUE_PRIVATE_FILES_H
#define TAMRISK_QUEUE_PRIVATE_FILES_H

#include <sys/types.h>

#include <string>

namespace tamrisk::queue {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// "" when `dir` is a directory (symbolic links in the path are resolved first, as the
// operator named them) that passes the rule above; else the reason, naming the directory at fault.
std::string checkPrivateDirectory(const std::string& dir);

// Creates `dir` and every missing directory above it with mode 0700 (set explicitly after mkdir,
// whatever the umask), then checks it as checkPrivateDirectory does. "" or the reason.
std::string makePrivateDirectory(const std::string& dir);

// Creates the file `path`, which must not exist yet (O_EXCL; a symbolic link there counts as
// existing), with exactly `mode`, and answers its descriptor (close-on-exec, open for writing and
// reading), or -1 with *why set. The caller closes it.
int createPrivateFile(const std::string& path, std::string* why, mode_t mode = kPrivateFileMode);

// Writes `text` to a new file beside `path` and renames it into place, so that readers never see
// half of it: the new file has exactly `mode`, is synced before the rename, and is made by
// createPrivateFile (a planted or linked temporary name makes this fail, never writes through
// it). `path` must be in a directory only this user can write to. "" or the reason.
std::string replacePrivateFile(const std::string& path, const std::string& text,
                               mode_t mode = kPrivateFileMode);

// What openOwnFile demands of the file it opens besides being a regular file of this user.
enum class Readers { anyone, ownerOnly };

// Opens an existing file without following a symbolic link at its last component (O_NOFOLLOW)
// and checks, on the descriptor, that it is a regular file of this user and, with ownerOnly,
// that nobody else may read or write it. Answers the descriptor (close-on-exec), or -1 with
// *why set; *why is "" when the file does not exist. `flags` are O_RDONLY, O_RDWR or O_WRONLY
// with O_APPEND, O_CREAT (then the file gets `mode` exactly when this call made it).
int openOwnFile(const std::string& path, int flags, Readers readers, std::string* why,
                mode_t mode = kPrivateFileMode);

// Reads all of a file openOwnFile accepts (at most `limit` bytes). "" or the reason; a missing
// file gives the reason "missing" through *missing (when given) and an empty text.
std::string readOwnFile(const std::string& path, Readers readers, std::string* text,
                        bool* missing = nullptr, std::size_t limit = std::size_t{1} << 20);

}  // namespace tamrisk::queue

#endif
