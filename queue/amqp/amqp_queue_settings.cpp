/*
 * Keeps a manager's queue definitions as a text file of tab-separated lines, one line a queue.
 * Loading reads the whole file, parses it line by line and sorts the result by name; looking up
 * one queue loads the whole list and searches it. Adding a queue takes an exclusive lock on the
 * manager's binding file, loads the list, refuses a duplicate name, and writes every definition
 * out again. Readers take no lock, which works only because the file is replaced and not edited in
 * place.
 */
#include "queue/amqp/amqp_queue_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "queue/amqp/amqp_binding.h"
#include "queue/names.h"
#include "queue/private_files.h"

namespace tamrisk::queue {
namespace {

// name, max depth, max length, backout threshold, default priority, default persistence,
// backout queue (may be empty), separated by tabs.
std::string line(const QueueInfo& q) {
  std::ostringstream out;
  out << q.name << '\t' << q.maxDepth << '\t' << q.maxLength << '\t' << q.backoutThreshold << '\t'
      << q.defPriority << '\t' << q.defPersistence << '\t' << q.backoutQueue << '\n';
  return out.str();
}

bool parse(const std::string& text, QueueInfo& q) {
  std::istringstream in(text);
  std::string fields[7];
  for (int i = 0; i < 7; ++i) {
    // Only the last field may be absent: an empty backout queue leaves nothing after the sixth
    // tab, so the seventh getline fails and the field stays empty. A line that ends sooner is
    // refused.
    if (!std::getline(in, fields[i], '\t') && i < 6) return false;
  }
  // stoll and stoi throw on text that is no number and on one out of range; both make the line
  // invalid.
  try {
    q.name = fields[0];
    q.maxDepth = std::stoll(fields[1]);
    q.maxLength = std::stoll(fields[2]);
    q.backoutThreshold = std::stoi(fields[3]);
    q.defPriority = std::stoi(fields[4]);
    q.defPersistence = std::stoi(fields[5]);
    q.backoutQueue = fields[6];
  } catch (const std::exception&) {
    return false;
  }
  return validName(q.name) && (q.backoutQueue.empty() || validName(q.backoutQueue));
}

std::string settingsPath(const std::string& manager) {
  return amqpBindingBase(manager) + ".amqp-queues";
}

}  // namespace

Status loadQueueSettings(const std::string& manager, std::vector<QueueInfo>& out) {
  out.clear();
  std::string path = settingsPath(manager);
  std::string contents;
  bool missing = false;
  if (Status s = readOwnFile(path, Readers::anyone, contents, &missing, std::size_t{64} << 20);
      !s.ok())
    return s;
  std::istringstream in(contents);
  std::string text;
  // n counts from 1, so the error names the line as an editor shows it. One bad line fails the
  // whole load.
  for (int n = 1; std::getline(in, text); ++n) {
    QueueInfo q;
    if (!parse(text, q)) {
      return Status::failed(path + ":" + std::to_string(n) + ": not a queue definition");
    }
    out.push_back(std::move(q));
  }
  std::sort(out.begin(), out.end(),
            [](const QueueInfo& a, const QueueInfo& b) { return a.name < b.name; });
  return {};
}

Status findQueueSettings(const std::string& manager, const std::string& queue, QueueInfo& out,
                         bool& found) {
  std::vector<QueueInfo> all;
  found = false;
  if (Status s = loadQueueSettings(manager, all); !s.ok()) return s;
  for (QueueInfo& q : all) {
    if (q.name == queue) {
      out = std::move(q);
      found = true;
      break;
    }
  }
  return {};
}

Status addQueueSettings(const std::string& manager, const QueueInfo& queue) {
  // Writers take the binding file's lock, then replace the list whole, so readers never see
  // half of it.
  std::string binding = amqpBindingBase(manager) + ".amqp";
  int lock = -1;
  if (Status s = openOwnFile(binding, O_RDONLY, Readers::anyone, lock); !s.ok()) return s;
  // Closing the descriptor also gives up the flock, on each way out of the function, so the lock
  // lasts until the new list is in place.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  if (::flock(lock, LOCK_EX) != 0) {
    return Status::failed("cannot lock " + binding + ": " + std::strerror(errno));
  }
  std::vector<QueueInfo> all;
  // The list is read only once the lock is held. Read earlier, two writers could start from the
  // same list, and the later one would drop the other's queue.
  if (Status s = loadQueueSettings(manager, all); !s.ok()) return s;
  for (const QueueInfo& q : all)
    if (q.name == queue.name) return Status::failed("queue '" + queue.name + "' already exists");
  all.push_back(queue);
  std::string text;
  for (const QueueInfo& q : all) text += line(q);
  return replacePrivateFile(settingsPath(manager), text);
}

}  // namespace tamrisk::queue
