// Helpers for the utilities' tests: 16-bit literals and element lookups in a live tree.
#ifndef TAMRISK_TESTING_UTILITIES_TEST_SUPPORT_H
#define TAMRISK_TESTING_UTILITIES_TEST_SUPPORT_H

#include <string>

#include "tamrisk/plugin_api.h"

namespace tamrisk::utilities::test {

inline const CciChar* U(const std::u16string& s) {
  return reinterpret_cast<const CciChar*>(s.c_str());
}

// The first child of `parent` named `name` (any type), or null.
inline CciElement* child(CciElement* parent, const std::u16string& name) {
  int rc = 0;
  return cniSearchFirstChild(&rc, parent, CCI_COMPARE_MODE_NAME, 0, U(name));
}

inline int typeOf(CciElement* element) {
  int rc = 0;
  return cniElementType(&rc, element);
}

inline std::u16string nameOf(CciElement* element) {
  int rc = 0;
  CciChar buffer[1024] = {0};
  cniElementName(&rc, element, buffer, sizeof buffer);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

inline CciElement* root(CciMessage* message) {
  int rc = 0;
  return cniRootElement(&rc, message);
}

}  // namespace tamrisk::utilities::test

#endif
