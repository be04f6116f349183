/*
 * Asks the queue manager how many messages a queue holds, over a connection made on the first read
 * and kept for later ones. Any failed step drops both handles, so the next read connects and opens
 * afresh.
 */
#include "host/input_depth.h"

#include <algorithm>
#include <cstring>

namespace tamrisk::host {

InputDepth::InputDepth(std::string queueManager, std::string queue)
    : queueManager_(std::move(queueManager)), queue_(std::move(queue)) {}

InputDepth::~InputDepth() { close(); }

void InputDepth::close() {
  MQLONG cc;
  MQLONG rc;
  if (hobj_ != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn_, &hobj_, MQCO_NONE, &cc, &rc);
  if (hconn_ != MQHC_UNUSABLE_HCONN) MQDISC(&hconn_, &cc, &rc);
  hobj_ = MQHO_UNUSABLE_HOBJ;
  hconn_ = MQHC_UNUSABLE_HCONN;
}

std::optional<long> InputDepth::read() {
  std::lock_guard lock(mutex_);
  MQLONG cc = MQCC_OK;
  MQLONG rc = MQRC_NONE;
  if (hobj_ == MQHO_UNUSABLE_HOBJ) {
    close();
    MQCONN(queueManager_.c_str(), &hconn_, &cc, &rc);
    if (cc == MQCC_FAILED) return std::nullopt;
    MQOD od = {MQOD_DEFAULT};
    // MQI names are fixed-width and blank-padded, not null-terminated; a name longer than the
    // field is cut to its size.
    std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queue_.data(), std::min(queue_.size(), sizeof od.ObjectName));
    MQOPEN(hconn_, &od, MQOO_INQUIRE, &hobj_, &cc, &rc);
    if (cc == MQCC_FAILED) {
      close();
      return std::nullopt;
    }
  }
  MQLONG selector = MQIA_CURRENT_Q_DEPTH;
  MQLONG depth = 0;
  MQINQ(hconn_, hobj_, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  // A warning counts as failure here, unlike at the connect and the open.
  if (cc != MQCC_OK) {
    close();
    return std::nullopt;
  }
  return depth;
}

}  // namespace tamrisk::host
