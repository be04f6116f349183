// The one error type of the queuing layer: the result of an operation that can fail for a reason
// the user must read. A failure carries a sentence for the user and, where the failure has one,
// the queuing reason code (MQRC_*) that the queuing calls hand back for it; success carries
// neither. The C API keeps its completion and reason codes: it returns reason() of what failed.
#ifndef TAMRISK_QUEUE_STATUS_H
#define TAMRISK_QUEUE_STATUS_H

#include <string>
#include <utility>

#include "tamrisk/queue_api.h"

namespace tamrisk::queue {

class [[nodiscard]] Status {
 public:
  enum class Code {
    ok,
    failed,        // the operation was tried and did not succeed; text says why
    notSupported,  // this backend cannot do it at all (a manager bound to a broker)
  };

  Status() = default;  // success
  static Status failed(std::string text) {
    return Status(Code::failed, MQRC_NONE, std::move(text));
  }
  // A failure that the queuing calls report as `reason` (not MQRC_NONE).
  static Status failed(MQLONG reason, std::string text) {
    return Status(Code::failed, reason, std::move(text));
  }
  static Status notSupported(std::string text) {
    return Status(Code::notSupported, MQRC_NONE, std::move(text));
  }

  bool ok() const { return code_ == Code::ok; }
  Code code() const { return code_; }
  // MQRC_NONE on success, and for a failure that no queuing call reports (an admin operation's).
  MQLONG reason() const { return reason_; }
  // Empty on success, else a sentence for the user; never shows a password.
  const std::string& text() const { return text_; }

 private:
  Status(Code code, MQLONG reason, std::string text)
      : code_(code), reason_(reason), text_(std::move(text)) {}

  Code code_ = Code::ok;
  MQLONG reason_ = MQRC_NONE;
  std::string text_;
};

}  // namespace tamrisk::queue

#endif
