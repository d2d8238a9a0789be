#pragma once
// Which of the shell's built-in commands a page may call. Built-ins are named
// "plugin:<namespace>|<command>"; one runs only when a grant names it for the calling window.
// The program's own commands carry no such prefix and need no grant.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

bool is_builtin_command(std::string_view name);

// The answer to a built-in call that no grant allows.
std::string command_not_allowed(std::string_view command);

struct CommandGrant {
  // Pages served from the embedded assets only. The window layer hands on calls from the top
  // frame of "main"'s own page alone, so every call that reaches a check is local.
  bool local_pages = true;
  std::vector<std::string> windows;  // labels of the windows it holds for, matched exactly
};

// Grants by command key; read-only once built.
class PermissionSet {
 public:
  PermissionSet() = default;  // grants nothing

  void grant(std::string key, CommandGrant grant);
  // True when a grant of key holds for a local page in window.
  bool allows(std::string_view window, std::string_view key) const;
  // The granted keys, in order.
  std::vector<std::string> keys() const;
  std::size_t size() const { return grants_.size(); }

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

}  // namespace shell
