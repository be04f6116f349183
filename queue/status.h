// The result of an operation of the queuing layer that can fail for a reason the user must read:
// a reason code and, on failure, a sentence for the user. The queuing calls keep their MQLONG
// reason codes; this is for what lies behind them (the admin interface first).
#ifndef TAMRISK_QUEUE_STATUS_H
#define TAMRISK_QUEUE_STATUS_H

#include <string>
#include <utility>

namespace tamrisk::queue {

class [[nodiscard]] Status {
 public:
  enum class Code {
    ok,
    failed,        // the operation was tried and did not succeed; text says why
    notSupported,  // this backend cannot do it at all (a manager bound to a broker)
  };

  Status() = default;  // success
  static Status failed(std::string text) { return Status(Code::failed, std::move(text)); }
  static Status notSupported(std::string text) {
    return Status(Code::notSupported, std::move(text));
  }
  // Success when `text` is empty, else a failure with it: for functions that tell a failure by
  // a message and success by none.
  static Status fromMessage(std::string text) {
    return text.empty() ? Status() : failed(std::move(text));
  }

  bool ok() const { return code_ == Code::ok; }
  Code code() const { return code_; }
  // Empty on success; never shows a password.
  const std::string& text() const { return text_; }

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::ok;
  std::string text_;
};

}  // namespace tamrisk::queue

#endif
