// The fake CMS as a program, for the demo: serves a scenario file on 127.0.0.1 until SIGINT or
// SIGTERM.
//   fake_cms --scenario FILE [--port N] [--port-file FILE] [--releases DIR]
// Prints "fake_cms: listening on http://127.0.0.1:<port>/" once it serves; with --port-file the
// chosen port is also written to that file (under a temporary name, then moved into place).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_cms/fake_cms.h"
#include "fake_cms/scenario.h"

namespace {

int usage() {
  std::fputs("usage: fake_cms --scenario FILE [--port N] [--port-file FILE] [--releases DIR]\n", stderr);
  return 2;
}

bool write_port_file(const std::filesystem::path& file, int port) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << port << '\n')) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_file;
  std::string port_file;
  std::string releases;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--scenario")
      scenario_file = argv[++i];
    else if (a == "--port")
      port = std::atoi(argv[++i]);
    else if (a == "--port-file")
      port_file = argv[++i];
    else if (a == "--releases")
      releases = argv[++i];
    else
      return usage();
  }
  if (scenario_file.empty()) return usage();

  auto scenario = fake_cms::load_scenario(scenario_file);
  if (!scenario) {
    fmt::print(stderr, "fake_cms: {}\n", scenario.error());
    return 1;
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fake_cms::FakeCms cms(std::move(*scenario));
  if (!releases.empty()) cms.serve_releases(releases);
  cms.set_observer([](const fake_cms::RecordedRequest& r, int status) {
    fmt::print("fake_cms: {} {} -> {}\n", r.method, r.path, status);
    if (r.path.ends_with("/SavePlayerInfo") && status == 200) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : r.params) keys.push_back(fmt::format("{}={}", k, v));
      fmt::print("fake_cms:   report: {}\n", fmt::join(keys, " "));
    }
    std::fflush(stdout);
  });
  if (!cms.start(port)) {
    fmt::print(stderr, "fake_cms: cannot listen on 127.0.0.1:{}\n", port);
    return 1;
  }
  if (!port_file.empty() && !write_port_file(port_file, cms.port())) {
    fmt::print(stderr, "fake_cms: cannot write {}\n", port_file);
    return 1;
  }
  fmt::print("fake_cms: listening on {}\n", cms.root_url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  cms.stop();
  return 0;
}
