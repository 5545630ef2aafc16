/*
 * Answers registry and short-path queries from in-memory tables; the registry lookup ignores its
 * first argument, so one value name gives the same answer under every key.
 */
#include "os/system_info.h"

namespace vt::os {

std::optional<RegistryValue> FakeSystemInfo::hklm_value(std::string_view, std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeSystemInfo::short_path(const std::string& path) const {
  auto it = short_paths.find(path);
  if (it == short_paths.end()) return std::nullopt;
  return it->second;
}

}  // namespace vt::os
