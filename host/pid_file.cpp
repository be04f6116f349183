#include "host/pid_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace tamrisk::host {
namespace {

// The id the file holds, or 0 when it is missing or holds no number.
pid_t readPid(const std::filesystem::path& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

PidFile::PidFile(std::filesystem::path path) : path_(std::move(path)) {
  const pid_t old = readPid(path_);
  if (old != 0 && old != getpid() && (kill(old, 0) == 0 || errno == EPERM))
    throw std::runtime_error(path_.string() + " names process " + std::to_string(old) +
                             ", which is still running");
  const std::filesystem::path temporary =
      path_.string() + ".tmp" + std::to_string(static_cast<long>(getpid()));
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << getpid() << "\n";
    out.close();
    if (!out) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(temporary);
      throw std::runtime_error("cannot write " + path_.string() + ": " + why);
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path_, ec);
  if (ec) {
    std::filesystem::remove(temporary);
    throw std::runtime_error("cannot write " + path_.string() + ": " + ec.message());
  }
}

PidFile::~PidFile() {
  if (readPid(path_) == getpid()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

}  // namespace tamrisk::host
