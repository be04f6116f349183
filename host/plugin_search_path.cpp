#include "host/plugin_search_path.h"

#include <filesystem>
#include <system_error>

namespace tamrisk::host {

namespace {

// Compiled in by the build: the plug-in folder relative to the folder of the installed program.
#ifndef TAMRISK_DEFAULT_PLUGIN_DIR
#define TAMRISK_DEFAULT_PLUGIN_DIR "../lib/tamrisk/plugins"
#endif

std::filesystem::path installedPluginFolder() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path folder = program.parent_path() / TAMRISK_DEFAULT_PLUGIN_DIR;
  // A program run from the build tree has no such folder: nothing is added, and error messages
  // list only the folders that exist.
  if (!std::filesystem::is_directory(folder, ec)) return {};
  return folder.lexically_normal();
}

}  // namespace

std::string pluginSearchPath(const char* fromEnvironment) {
  std::string path = fromEnvironment ? fromEnvironment : "";
  std::filesystem::path installed = installedPluginFolder();
  if (!installed.empty()) {
    if (!path.empty()) path += ':';
    path += installed.string();
  }
  return path;
}

}  // namespace tamrisk::host
