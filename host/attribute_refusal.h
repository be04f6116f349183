// Why a node refused an attribute of the flow file, in the flow designer's terms. A plug-in that
// does not know an attribute answers only a number; the host then asks the node for the names
// its class has (getAttributeName) so the message can say what was meant.
#ifndef TAMRISK_HOST_ATTRIBUTE_REFUSAL_H
#define TAMRISK_HOST_ATTRIBUTE_REFUSAL_H

#include <string>

#include "runtime/runtime.h"

namespace tamrisk::host {

// The text for a refusal of `name`='value'. A broker exception's own text is kept; a bare
// refusal of a name the node does not list reads "unknown attribute 'X'; UuidCreateNode has
// attributes A, B, C".
std::string attributeRefusal(broker::Node& node, const std::string& name, const std::string& value,
                             const broker::Error& refusal);

}  // namespace tamrisk::host

#endif
