// The flow host's own log entries, catalogue "TAMRISK_HOST", written through the runtime's log
// where the plug-ins' entries go too:
//   1 flow started, 2 flow stopped, 3 message backed out, 4 message moved to the backout queue,
//   5 body refused by the parser of the input node's domain, 6 descriptor field refused by an
//   output node, 7 input queue without backout threshold, 8 message could not be moved,
//   9 queue manager busy or unavailable (retrying), 10 queue manager available again,
//   11 periodic status line, 12 output queue full (units wait), 13 output queue takes messages
//   again, 14 a unit committed early at commitBytes (once), 15 log file reopened (SIGHUP),
//   16 the service manager could not be told that the flow runs.
#ifndef TAMRISK_HOST_HOST_LOG_H
#define TAMRISK_HOST_HOST_LOG_H

#include <initializer_list>
#include <source_location>
#include <string>

namespace tamrisk::host {

// Writes one entry (numbers above). At most four inserts are kept.
void hostLog(int type, const char* function, int number, const std::string& text,
             std::initializer_list<std::string> inserts = {},
             std::source_location where = std::source_location::current());

// Sends every log entry (the host's and the plug-ins') to the end of the file at `path`. A new
// file is made with mode 0600 whatever the umask (entries may quote message data); an existing
// one must be a regular file of this user and is kept as it is. A symbolic link at the path is
// refused, not followed. A device, pipe or socket (/dev/null, /dev/stderr) is opened as named.
// Throws std::runtime_error with the reason. Call before threads log.
void useHostLogFile(const std::string& path);

// Closes the log file and opens `path` again (appending), as a rotation that renamed it expects,
// then logs entry 15 in the new file. Call on a normal thread (not in a signal handler). When it
// cannot be opened the old file stays in use and the failure is logged there; false then.
bool reopenLogFile(const std::string& path);

}  // namespace tamrisk::host

#endif
