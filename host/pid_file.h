// The host's process id in a file, for service managers and scripts: written when the flow has
// been deployed, removed when the host stops. A file that names a live process is not replaced,
// so two hosts given the same file do not both believe they own it.
#ifndef TAMRISK_HOST_PID_FILE_H
#define TAMRISK_HOST_PID_FILE_H

#include <filesystem>
#include <stdexcept>

namespace tamrisk::host {

class PidFile {
 public:
  // Writes the file (through a temporary file and a rename, so readers never see half of it).
  // Throws std::runtime_error when it cannot, or when it names another process still running.
  explicit PidFile(std::filesystem::path path);
  // Removes the file if it still holds this process's id.
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace tamrisk::host

#endif
