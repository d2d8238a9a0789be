#include "shell/panic.h"

#include <cstdio>
#include <cstdlib>

namespace shell {

// Placeholder until the restart path exists: report and abort.
[[noreturn]] void panic(std::string_view what) {
  std::fprintf(stderr, "PANIC: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace shell
