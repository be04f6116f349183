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
// Every function is thread-safe and sets no process-wide state (no umask change). Each returns a
// Status: ok, or failed with the reason for the user, naming the path at fault. A function that
// yields a value (a descriptor, a file's text) hands it back through a reference parameter that
// follows its inputs; the value is meaningful only when the Status is ok.
#ifndef TAMRISK_QUEUE_PRIVATE_FILES_H
#define TAMRISK_QUEUE_PRIVATE_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "queue/status.h"

namespace tamrisk::queue {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Ok when `dir` is a directory (symbolic links in the path are resolved first, as the operator
// named them) that passes the rule above; else failed, naming the directory at fault.
Status checkPrivateDirectory(const std::string& dir);

// Creates `dir` and every missing directory above it with mode 0700 (set explicitly after mkdir,
// whatever the umask), then checks it as checkPrivateDirectory does.
Status makePrivateDirectory(const std::string& dir);

// Creates the file `path`, which must not exist yet (O_EXCL; a symbolic link there counts as
// existing), with exactly `mode`, and sets `fd` to its descriptor (close-on-exec, open for
// writing and reading); the caller closes it. On failure `fd` is -1 and errno is that of the
// call that failed (EEXIST when the name was taken).
Status createPrivateFile(const std::string& path, int& fd, mode_t mode = kPrivateFileMode);

// Writes `text` to a new file beside `path` and renames it into place, so that readers never see
// half of it: the new file has exactly `mode`, is synced before the rename, and is made by
// createPrivateFile (a planted or linked temporary name makes this fail, never writes through
// it). `path` must be in a directory only this user can write to.
Status replacePrivateFile(const std::string& path, const std::string& text,
                          mode_t mode = kPrivateFileMode);

// What openOwnFile demands of the file it opens besides being a regular file of this user.
enum class Readers { anyone, ownerOnly };

// Opens an existing file without following a symbolic link at its last component (O_NOFOLLOW)
// and checks, on the descriptor, that it is a regular file of this user and, with ownerOnly,
// that nobody else may read or write it. Sets `fd` to the descriptor (close-on-exec), or to -1
// on failure. A file that does not exist fails with "<path> does not exist", unless `missing` is
// given: then the result is ok, `fd` is -1 and *missing is true (else false). `flags` are
// O_RDONLY, O_RDWR or O_WRONLY with O_APPEND, O_CREAT (then the file gets `mode` exactly when this
// call made it; it can still be missing when a directory on its path is).
Status openOwnFile(const std::string& path, int flags, Readers readers, int& fd,
                   bool* missing = nullptr, mode_t mode = kPrivateFileMode);

// Reads all of a file openOwnFile accepts (at most `limit` bytes) into `text`, which is empty on
// failure. A file that does not exist fails with "<path> does not exist", unless `missing` is
// given: then the result is ok, `text` is empty and *missing is true (else false).
Status readOwnFile(const std::string& path, Readers readers, std::string& text,
                   bool* missing = nullptr, std::size_t limit = std::size_t{1} << 20);

}  // namespace tamrisk::queue

#endif
