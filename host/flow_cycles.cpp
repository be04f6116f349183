#include "host/flow_cycles.h"

#include <map>
#include <vector>

namespace tamrisk::host {

std::optional<FlowCycle> findCycle(const FlowDefinition& flow) {
  // Connections leaving each node, in file order.
  std::map<std::string, std::vector<std::size_t>, std::less<>> leaving;
  for (std::size_t i = 0; i < flow.connections.size(); ++i)
    leaving[flow.connections[i].from.node].push_back(i);

  enum class Mark { kNew, kOnPath, kDone };
  std::map<std::string, Mark, std::less<>> mark;
  // Depth-first without recursion: a long chain of nodes must not exhaust the stack either.
  struct Step {
    std::string node;
    std::size_t next = 0;  // index into leaving[node]
    std::size_t via = 0;   // the connection that led here
  };
  for (const Connection& start : flow.connections) {
    if (mark[start.from.node] != Mark::kNew) continue;
    std::vector<Step> path{{start.from.node, 0, 0}};
    mark[start.from.node] = Mark::kOnPath;
    while (!path.empty()) {
      Step& top = path.back();
      const auto out = leaving.find(top.node);
      if (out == leaving.end() || top.next == out->second.size()) {
        mark[top.node] = Mark::kDone;
        path.pop_back();
        continue;
      }
      const std::size_t c = out->second[top.next++];
      const std::string& to = flow.connections[c].to.node;
      if (mark[to] == Mark::kDone) continue;
      if (mark[to] == Mark::kNew) {
        mark[to] = Mark::kOnPath;
        path.push_back({to, 0, c});
        continue;
      }
      // `to` is on the path: the loop is the connections from where it stands to here, plus c.
      std::size_t from = path.size() - 1;
      while (path[from].node != to) --from;
      std::vector<std::size_t> loop;
      for (std::size_t i = from + 1; i < path.size(); ++i) loop.push_back(path[i].via);
      loop.push_back(c);
      FlowCycle cycle{loop.front(), ""};
      for (std::size_t i : loop) {
        const Connection& k = flow.connections[i];
        if (!cycle.path.empty()) cycle.path += ", ";
        cycle.path +=
            k.from.node + "." + k.from.terminal + " -> " + k.to.node + "." + k.to.terminal;
      }
      return cycle;
    }
  }
  return std::nullopt;
}

}  // namespace tamrisk::host
