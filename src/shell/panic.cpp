#include "shell/panic.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "os/process.h"
#include "shell/log.h"
#include "shell/restart.h"
#include "util/identity.h"

namespace shell {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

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
  char text[256];
  std::size_t len = 0;
  auto put = [&](const char* s) {
    while (*s && len < sizeof(text)) text[len++] = *s++;
  };
  auto put_num = [&](unsigned long long v, unsigned base) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    while (n && len < sizeof(text)) text[len++] = digits[--n];
  };
  put("=== ");
  put(util::kProductName.data());
  put(" ");
  put(util::kVersion.data());
  put(" PANIC (pid=");
  put_num(static_cast<unsigned long long>(::getpid()), 10);
  put("): fatal signal ");
  const char* abbrev = ::sigabbrev_np(sig);
  put("SIG");
  put(abbrev ? abbrev : "?");
  // abort() is the process's own doing: nothing more to say.
  if (sig != SIGABRT && info) {
    if (info->si_code <= 0) {
      // Sent by a process (kill), not raised by a fault.
      put(" sent by pid ");
      put_num(static_cast<unsigned long long>(info->si_pid), 10);
    } else {
      put(" at address 0x");
      put_num(reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
  }
  put(" ===");
  write_record_signal_safe("ERROR", text, len);
  pause_after_early_crash();
  respawn_from_signal();
}

}  // namespace

[[noreturn]] void panic(std::string_view what) {
  if (log::enabled())
    log::get("vorlinax_app_lib")
        ->error("=== {} {} PANIC (pid={}): {} ===", util::kProductName, util::kVersion, ::getpid(), what);
  write_stderr(fmt::format("{} panicked: {}\n", util::kProductName, what));
  pause_after_early_crash();
  respawn();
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
