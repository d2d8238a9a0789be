/*
 * Decides which built-in commands a page may call: grants pile up per command key, and a check
 * passes only when one grant for that key names the calling window.
 */
#include "shell/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace shell {

bool is_builtin_command(std::string_view name) { return name.starts_with(kBuiltinPrefix); }

std::string command_not_allowed(std::string_view command) { return fmt::format("command {} not allowed", command); }

void PermissionSet::grant(std::string key, CommandGrant grant) { grants_[std::move(key)].push_back(std::move(grant)); }

bool PermissionSet::allows(std::string_view window, std::string_view key) const {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  // A key that was never granted fails at the find above; otherwise one grant must be for local
  // pages and list the window label exactly.
  return std::ranges::any_of(it->second, [window](const CommandGrant& g) {
    return g.local_pages && std::ranges::find(g.windows, window) != g.windows.end();
  });
}

std::vector<std::string> PermissionSet::keys() const {
  std::vector<std::string> out;
  out.reserve(grants_.size());
  for (const auto& [key, _] : grants_) out.push_back(key);
  return out;
}

}  // namespace shell
