#include "host/attribute_refusal.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace tamrisk::host {

namespace {

// Longer names are not probed: the candidates grow with the length, and a name that long is not
// a slip of the keyboard.
constexpr std::size_t kLongestProbedName = 64;
constexpr std::string_view kNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";

std::vector<std::string> reportedNames(broker::Node& node) {
  try {
    return node.attributeNames();
  } catch (const broker::Error&) {
    return {};  // a node that cannot list its attributes leaves the refusal as it came
  }
}

// Every name one edit away from `name`, in a fixed order.
std::set<std::string> oneEditAway(const std::string& name) {
  std::set<std::string> out;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    for (char c : kNameCharacters) out.insert(name.substr(0, i) + c + name.substr(i));  // extra
    if (i == name.size()) break;
    out.insert(name.substr(0, i) + name.substr(i + 1));  // missing
    for (char c : kNameCharacters) {
      std::string s = name;
      s[i] = c;  // wrong
      out.insert(s);
    }
    if (i + 1 < name.size()) {
      std::string s = name;
      std::swap(s[i], s[i + 1]);  // swapped
      out.insert(s);
    }
  }
  out.erase(name);
  out.erase("");
  out.erase("label");  // the host's own, set on every node
  return out;
}

// The near misses of `name` that the node takes as attributes.
std::vector<std::string> nearMisses(broker::Node& node, const std::string& name,
                                    const std::string& value) {
  std::vector<std::string> found;
  if (name.size() > kLongestProbedName) return found;
  for (const std::string& candidate : oneEditAway(name)) {
    try {
      node.setAttribute(candidate, value);
      found.push_back(candidate);
    } catch (const broker::BrokerException&) {
      found.push_back(candidate);  // the name is known; only the value was refused
    } catch (const broker::Error&) {
      // not an attribute of the class
    }
  }
  return found;
}

void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::string attributeRefusal(broker::Node& node, const std::string& name, const std::string& value,
                             const broker::Error& refusal,
                             const std::vector<std::string>& accepted) {
  const std::string refused = node.className() + " '" + node.label() + "' refused '" + value + "'";
  if (dynamic_cast<const broker::BrokerException*>(&refusal) != nullptr)
    return refused + ": " + refusal.what();
  std::vector<std::string> names = reportedNames(node);
  if (std::find(names.begin(), names.end(), name) != names.end())
    return refused + ": " + refusal.what();

  std::vector<std::string> guesses = nearMisses(node, name, value);
  names = reportedNames(node);  // a guess the node took may now be listed as well
  for (const std::string& n : accepted) addOnce(names, n);
  for (const std::string& n : guesses) addOnce(names, n);
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  if (names.empty()) return refused + ": " + refusal.what();

  std::string text = "unknown attribute '" + name + "'";
  if (!guesses.empty()) {
    text += " (did you mean ";
    for (std::size_t i = 0; i < guesses.size(); ++i)
      text += (i == 0 ? "'" : i + 1 == guesses.size() ? " or '" : ", '") + guesses[i] + "'";
    text += "?)";
  }
  std::string known;
  for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
  return text + "; " + node.className() + " has attributes " + known;
}

}  // namespace tamrisk::host
