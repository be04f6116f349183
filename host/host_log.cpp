#include "host/host_log.h"

#include <cstring>
#include <string>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::host {
namespace {

const CciChar* hostCatalogue() {
  static const std::u16string catalogue = u"TAMRISK_HOST";
  return reinterpret_cast<const CciChar*>(catalogue.c_str());
}

}  // namespace

void hostLog(int type, const char* function, int number, const std::string& text,
             std::initializer_list<std::string> inserts, std::source_location where) {
  const char* in[5] = {};
  std::size_t i = 0;
  for (const auto& insert : inserts)
    if (i < 4) in[i++] = insert.c_str();
  int rc = 0;
  const char* file = where.file_name();
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  cciLog(&rc, type, file, static_cast<int>(where.line()), function, hostCatalogue(), number,
         text.c_str(), in[0], in[1], in[2], in[3], nullptr);
}

bool reopenLogFile(const std::string& path) {
  try {
    broker::setLogFile(path);
  } catch (const std::exception& e) {
    hostLog(CCI_LOG_ERROR, "reopenLogFile", 15,
            "Log file " + path + " not reopened, logging on to the file open before: " + e.what(),
            {path, e.what()});
    return false;
  }
  hostLog(CCI_LOG_INFORMATION, "reopenLogFile", 15, "Log file " + path + " reopened on SIGHUP",
          {path});
  return true;
}

}  // namespace tamrisk::host
