// Where the flow host looks for plug-in libraries that a flow names without a folder.
#ifndef TAMRISK_HOST_PLUGIN_SEARCH_PATH_H
#define TAMRISK_HOST_PLUGIN_SEARCH_PATH_H

#include <string>

namespace tamrisk::host {

// The colon-separated folders to search: those of `fromEnvironment` (TAMRISK_PLUGIN_PATH; null or
// empty for none) first, so that they override, then the installed plug-in folder when it exists.
// That folder is found from the running program's own location (bin/../lib/tamrisk/plugins as
// installed), so a tree installed under any prefix finds its plug-ins. The flow file's folder is
// searched after these (resolvePluginPath).
std::string pluginSearchPath(const char* fromEnvironment);

}  // namespace tamrisk::host

#endif
