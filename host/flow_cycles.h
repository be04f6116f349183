// A flow whose connections lead from a node back to itself (directly or through other nodes)
// would hand each message round that loop until the thread's stack ran out, so such a flow is
// refused before it is deployed.
#ifndef TAMRISK_HOST_FLOW_CYCLES_H
#define TAMRISK_HOST_FLOW_CYCLES_H

#include <optional>
#include <string>

#include "host/flow_file.h"

namespace tamrisk::host {

struct FlowCycle {
  std::size_t firstConnection = 0;  // index into connections of the loop's first connection
  std::string path;                 // "A.out -> B.in, B.out -> A.in"
};

// The first loop found in the connections, in file order, or nullopt when there is none.
std::optional<FlowCycle> findCycle(const FlowDefinition& flow);

}  // namespace tamrisk::host

#endif
