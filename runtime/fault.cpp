// Fault injection: lets a test make any C operation answer a chosen return code.
#include <map>
#include <mutex>

#include "runtime/internal.h"

namespace tamrisk::broker::detail {

// Keeps a process-wide list of fault rules and a call count per function name. TAMRISK_FAULT_POINT
// reads this flag with a relaxed load and calls faultCheck only while it is set, so calls take no
// lock when nothing is armed. The mutex guards the rules and counts; the flag only says whether to
// look.
std::atomic<bool> faultsArmed{false};

namespace {

struct Rule {
  Fault fault;
  int seen = 0;  // matching calls since the rule was armed
};

struct Faults {
  std::mutex mutex;
  std::vector<Rule> rules;
  std::map<std::string, int, std::less<>> calls;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down.
Faults& faults() {
  static Faults* f = new Faults();
  return *f;
}

}  // namespace

int faultCheck(const char* function) {
  Faults& f = faults();
  std::string_view name(function);
  int answer = 0;
  {
    std::lock_guard lock(f.mutex);
    auto it = f.calls.find(name);
    if (it == f.calls.end()) {
      f.calls.emplace(std::string(name), 1);
    } else {
      ++it->second;
    }
    for (Rule& r : f.rules) {
      if (r.fault.function != name) continue;
      int call = ++r.seen;
      // With nth 2 and count 3, calls 2, 3 and 4 fail; count 0 means every call from nth on.
      if (call >= r.fault.nth && (r.fault.count == 0 || call < r.fault.nth + r.fault.count)) {
        answer = r.fault.returnCode;
        // Rules after the answering one do not count this call.
        break;
      }
    }
  }
  if (answer == CCI_EXCEPTION) {
    ExceptionData d;
    d.type = CCI_RECOVERABLE_EXCEPTION;
    d.function = std::string(name);
    d.catalogue = "TAMRISK_BROKER";
    d.messageNumber = 9999;
    d.text = "injected exception in " + std::string(name);
    setPending(d);
  }
  return answer;
}

}  // namespace tamrisk::broker::detail

namespace tamrisk::broker {

void armFault(const Fault& fault) {
  // Return code 0 is refused because faultCheck uses it for "no fault".
  if (fault.function.empty() || fault.nth < 1 || fault.count < 0 || fault.returnCode == 0) {
    throw Error(CCI_INVALID_ARGUMENT,
                "a fault needs a function, nth >= 1, count >= 0 and a "
                "non-zero return code");
  }
  detail::Faults& f = detail::faults();
  std::lock_guard lock(f.mutex);
  f.rules.push_back({fault, 0});
  detail::faultsArmed.store(true, std::memory_order_relaxed);
}

void disarmFaults() {
  detail::Faults& f = detail::faults();
  std::lock_guard lock(f.mutex);
  f.rules.clear();
  f.calls.clear();
  detail::faultsArmed.store(false, std::memory_order_relaxed);
}

// Counts grow only while rules are armed, and disarmFaults resets them.
int faultCalls(const std::string& function) {
  detail::Faults& f = detail::faults();
  std::lock_guard lock(f.mutex);
  auto it = f.calls.find(function);
  return it == f.calls.end() ? 0 : it->second;
}

}  // namespace tamrisk::broker
