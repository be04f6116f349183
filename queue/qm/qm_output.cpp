#include "queue/qm/qm_output.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tamrisk::queue {

namespace {

bool isPipe(std::FILE* file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

MessageOutput::MessageOutput(std::FILE* file) : file_(file), pipe_(isPipe(file)) {}

bool MessageOutput::write(const std::string& body, bool newline) {
  if (!body.empty() && std::fwrite(body.data(), 1, body.size(), file_) != body.size()) {
    return false;
  }
  return !newline || std::fputc('\n', file_) != EOF;
}

bool MessageOutput::deliver() {
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) return false;
  if (!pipe_) return true;
  // The pipe gives no event when it empties: look at what is unread, more slowly the longer
  // the reader takes. POLLERR on a pipe's writing end says no reader is left.
  int fd = fileno(file_);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0) return true;  // cannot tell: flushed is all we know
    if (unread == 0) return true;
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
      errno = EPIPE;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace tamrisk::queue
