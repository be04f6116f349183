#include "host/attribute_refusal.h"

#include <algorithm>

namespace tamrisk::host {

std::string attributeRefusal(broker::Node& node, const std::string& name, const std::string& value,
                             const broker::Error& refusal) {
  const std::string refused = node.className() + " '" + node.label() + "' refused '" + value + "'";
  if (dynamic_cast<const broker::BrokerException*>(&refusal) != nullptr)
    return refused + ": " + refusal.what();
  std::vector<std::string> names;
  try {
    names = node.attributeNames();
  } catch (const broker::Error&) {
    // A node that cannot list its attributes leaves the refusal as it came.
  }
  if (names.empty() || std::find(names.begin(), names.end(), name) != names.end())
    return refused + ": " + refusal.what();
  std::string known;
  for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
  return "unknown attribute '" + name + "'; " + node.className() + " has attributes " + known;
}

}  // namespace tamrisk::host
