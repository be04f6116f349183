#include "host/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "queue/private_files.h"

namespace tamrisk::host {
namespace {

namespace q = tamrisk::queue;

// Readable by everyone: service managers and monitoring scripts of other users read it, and a
// process id is no secret (any user sees it with ps). Nobody but us may change it.
constexpr mode_t kPidFileMode = 0644;

// The id the file holds, or 0 when it is missing or holds no number. Throws when the path holds
// something that is not ours (another user's file, a link, a directory): we neither trust nor
// replace it.
pid_t readPid(const std::filesystem::path& path) {
  std::string text;
  bool missing = false;
  if (q::Status s = q::readOwnFile(path.string(), q::Readers::anyone, text, &missing, 64); !s.ok())
    throw std::runtime_error(s.text());
  if (missing) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

PidFile::PidFile(std::filesystem::path path) : path_(std::move(path)) {
  const pid_t old = readPid(path_);
  if (old != 0 && old != getpid() && (kill(old, 0) == 0 || errno == EPERM))
    throw std::runtime_error(path_.string() + " names process " + std::to_string(old) +
                             ", which is still running");
  // Written through a temporary file made afresh (never through a link or a file planted by that
  // name) and renamed into place, so readers never see half of it.
  if (q::Status s = q::replacePrivateFile(
          path_.string(), std::to_string(static_cast<long>(getpid())) + "\n", kPidFileMode);
      !s.ok())
    throw std::runtime_error(s.text());
}

PidFile::~PidFile() {
  try {
    if (readPid(path_) == getpid()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  } catch (const std::exception&) {
    // Someone else's by now: theirs to remove.
  }
}

}  // namespace tamrisk::host
