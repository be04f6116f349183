// The generator has no trace of its own (it sits below the trace facility), so its notices go to
// standard error, as the trace facility's own problems do.
#include "uuid/notice.h"

#include <stdio.h>

#include <atomic>

#include "uuid/uuid_testing.h"

namespace tamrisk_uuid {
namespace {

void toStandardError(const char* text) { fprintf(stderr, "tamrisk uuid: %s\n", text); }

std::atomic<uuid_notice_fn> sink{toStandardError};
std::atomic<bool> given[static_cast<int>(Notice::kCount)];

}  // namespace

void noticeOnce(Notice kind, const char* text) {
  if (given[static_cast<int>(kind)].exchange(true)) return;
  sink.load()(text);
}

void forgetNotices() {
  for (auto& g : given) g.store(false);
}

}  // namespace tamrisk_uuid

extern "C" void uuid_testing_set_notice(uuid_notice_fn fn) {
  tamrisk_uuid::sink.store(fn != nullptr ? fn : tamrisk_uuid::toStandardError);
}
