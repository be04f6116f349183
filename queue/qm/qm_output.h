// Where `tamrisk-qm get` writes the messages it takes, and when one counts as written out: once
// flushed to a file or terminal; into a pipe, once its reader took it, since a reader may leave
// at any line (`| head -1`) and whatever it left in the pipe is lost with the pipe.
#ifndef TAMRISK_QUEUE_QM_OUTPUT_H
#define TAMRISK_QUEUE_QM_OUTPUT_H

#include <cstdio>
#include <string>

namespace tamrisk::queue {

class MessageOutput {
 public:
  explicit MessageOutput(std::FILE* file);

  // True when each message must be delivered before the next is taken: the output is a pipe,
  // whose reader takes what is in it however much of it it uses.
  bool oneAtATime() const { return pipe_; }
  // Adds a body, and a newline when `newline`, to what deliver pushes out. False, with errno
  // set, when the output failed.
  bool write(const std::string& body, bool newline);
  // Pushes out everything written so far and returns once it was written out (above). False,
  // with errno set, when the output failed or the pipe's reader went away before taking all of
  // it (EPIPE). Waits as long as a live reader leaves it unread.
  bool deliver();

 private:
  std::FILE* file_;
  bool pipe_;
};

}  // namespace tamrisk::queue

#endif
