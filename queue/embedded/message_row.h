// Reading a message row that a statement returned: its descriptor (column 0) and body
// (column 1), as the store's get, browse and take-ahead statements return them. Internal to the
// queuing library.
#ifndef TAMRISK_QUEUE_MESSAGE_ROW_H
#define TAMRISK_QUEUE_MESSAGE_ROW_H

#include <sqlite3.h>

#include <span>

#include "queue/embedded/store_db.h"
#include "queue/embedded/stored_descriptor.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue::embedded {

// Copies the row's descriptor (column 0) to `md`; false when the column holds none.
inline bool storedDescriptor(const Stmt& s, MQMD& md) {
  const void* stored = sqlite3_column_blob(s.get(), 0);
  return unpackDescriptor(stored, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)), md);
}

// The row's body (column 1), valid until the statement steps again or is reset.
inline std::span<const MQBYTE> storedBody(const Stmt& s) {
  const auto* body = static_cast<const MQBYTE*>(sqlite3_column_blob(s.get(), 1));
  return {body, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1))};
}

}  // namespace tamrisk::queue::embedded

#endif
