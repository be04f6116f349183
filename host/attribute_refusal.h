// Why a node refused an attribute of the flow file, in the flow designer's terms. A plug-in that
// does not know an attribute answers only a number; the host then says which attributes the class
// has so the message can say what was meant.
#ifndef TAMRISK_HOST_ATTRIBUTE_REFUSAL_H
#define TAMRISK_HOST_ATTRIBUTE_REFUSAL_H

#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace tamrisk::host {

// The text for a refusal of `name`='value' by `node`, whose earlier attributes `accepted` (in file
// order) it took. A broker exception's own text is kept; a bare refusal of a name the node does
// not list reads "unknown attribute 'X' (did you mean 'Y'?); UuidCreateNode has attributes A, B".
//
// The attributes listed are those getAttributeName reports, those the node accepted, and the
// near misses of `name`: a class may report only the attributes that hold a value (the UUID node
// does), so names one edit away from `name` (a character wrong, missing, extra or two swapped)
// are offered to the node's setAttribute with the same value and kept when it takes them or
// refuses only the value. The node is changed by that probe: call this only when the deployment
// stops anyway.
std::string attributeRefusal(broker::Node& node, const std::string& name, const std::string& value,
                             const broker::Error& refusal,
                             const std::vector<std::string>& accepted = {});

}  // namespace tamrisk::host

#endif
