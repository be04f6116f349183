// A plug-in for the end-to-end tests that defines no node: loaded into the flow host, it arms a
// runtime fault named by TAMRISK_TEST_FAULT ("cniCreateElementAsLastChild"), so that a real host
// process can be driven down a failure path that no well-formed message reaches.
#include <cstdlib>
#include <string>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

extern "C" __attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory() {
  if (const char* function = std::getenv("TAMRISK_TEST_FAULT"))
    tamrisk::broker::armFault({function, /*nth=*/1, /*count=*/0, CCI_FAILURE});
  static const std::u16string name = u"FlowTestFaults";
  int rc = 0;
  return cniCreateNodeFactory(&rc, reinterpret_cast<const CciChar*>(name.c_str()));
}
