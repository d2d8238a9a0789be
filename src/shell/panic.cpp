#include "shell/panic.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "logging/log.h"
#include "os/process.h"
#include "shell/restart.h"
#include "util/identity.h"

namespace shell {

namespace {

// SIGTRAP: GLib's g_error (WebKit's, GTK's) ends the process with it, a debugger or not.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

constexpr std::size_t kAltStackSize = 64 * 1024;

// The main thread's stack for the signal handler, so a stack overflow still reaches it.
alignas(16) char g_alt_stack[kAltStackSize];

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string what = "std::terminate called without an active exception";
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  panic(what);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // Only pre-computed data and async-signal-safe calls from here on.
  SafeText text;
  text.put("=== ");
  text.put(util::kProductName);
  text.put(" ");
  text.put(util::kVersion);
  text.put(" PANIC (pid=");
  text.num(static_cast<unsigned long long>(::getpid()));
  text.put("): fatal signal ");
  const char* abbrev = ::sigabbrev_np(sig);
  text.put("SIG");
  text.put(abbrev ? abbrev : "?");
  // abort() is the process's own doing: nothing more to say.
  if (sig != SIGABRT && info) {
    if (info->si_code <= 0) {
      // Sent by a process (kill), not raised by a fault.
      text.put(" sent by pid ");
      text.num(static_cast<unsigned long long>(info->si_pid));
    } else {
      text.put(" at address 0x");
      text.num(reinterpret_cast<unsigned long long>(info->si_addr), 1, 16);
    }
  }
  text.put(" ===");
  write_record_signal_safe("ERROR", text.data, text.len);
  pause_after_early_crash();
  respawn_from_signal();
}

}  // namespace

[[noreturn]] void panic(std::string_view what) {
  if (logging::enabled())
    logging::get("vorlinax_app_lib")
        ->error("=== {} {} PANIC (pid={}): {} ===", util::kProductName, util::kVersion, ::getpid(), what);
  write_stderr(fmt::format("{} panicked: {}\n", util::kProductName, what));
  pause_after_early_crash();
  respawn_after_failure();
}

void install_panic_hook() {
  os::capture_self_exe();
  prepare_signal_records();
  std::set_terminate(on_terminate);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&alt, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fatal signal while handling one is left to the kernel (default action).
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

AltSignalStack::AltSignalStack() : stack_(new char[kAltStackSize]) {
  stack_t alt{};
  alt.ss_sp = stack_.get();
  alt.ss_size = kAltStackSize;
  installed_ = ::sigaltstack(&alt, nullptr) == 0;
}

AltSignalStack::~AltSignalStack() {
  if (!installed_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
}

}  // namespace shell
