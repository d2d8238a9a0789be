#pragma once
// The player page's grants of the shell's built-in commands: the default command sets of the
// shell's core and of the start-at-login, updater and logging plugins, for local pages in the
// window "main" only. No denials, no scopes; no other window gets any built-in. The program's
// own commands need no grant.

#include "shell/permissions.h"

namespace bundle {

shell::PermissionSet page_permissions();

}  // namespace bundle
