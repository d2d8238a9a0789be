// Static file speed of the local server against nginx serving the same folder in the same run,
// both measured by wrk over loopback.
//
// 1. A 1 MB file. Target: the player's requests per second at least 0.8x nginx's.
// 2. A 10 KB HTML page (the player also injects the bridge script into it).
//
// Needs wrk and nginx (scripts/install-deps --bench). Arguments: [seconds per run, default 5]
// [connections, default 32]. Each pair is measured twice, alternating, and the better run of
// each server counts.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/log.h"
#include "server/local_server.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr unsigned kWorkers = 3;  // the player's runtime workers; nginx gets as many processes

std::optional<fs::path> find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// The nginx master, for the handlers of the signals that end the run.
std::atomic<pid_t> g_nginx{-1};

// Stops nginx (its master stops its workers) and waits for it, once.
void stop_nginx() {
  const pid_t pid = g_nginx.exchange(-1);
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A signal that ends the run takes nginx with it, then ends the run as it would have.
void on_ending_signal(int sig) {
  const pid_t pid = g_nginx.exchange(-1);
  if (pid > 0) ::kill(pid, SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Started with the parent-death signal set, so nginx also stops when this process is killed
// outright or crashes.
pid_t spawn_tied(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// Whatever way main is left, nginx goes first.
struct NginxGuard {
  ~NginxGuard() { stop_nginx(); }
};

// wrk's requests per second, or none when it did not run.
std::optional<double> wrk(const fs::path& program, const std::string& url, int seconds, int connections) {
  const std::string command =
      fmt::format("{} -t2 -c{} -d{}s {} 2>&1", program.string(), connections, seconds, url);
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe.get())) output.append(buffer, n);
  std::smatch m;
  if (output.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw failed answers for %s:\n%s\n", url.c_str(), output.c_str());
    return std::nullopt;
  }
  if (!std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk output not understood:\n%s\n", output.c_str());
    return std::nullopt;
  }
  return std::stod(m[1]);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0644);
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
  // A client that closes while an answer is written (wrk at the end of a run, during sendfile)
  // must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_ending_signal);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  auto wrk_program = find_program({"/usr/bin/wrk"});
  auto nginx_program = find_program({"/usr/sbin/nginx", "/usr/bin/nginx"});
  if (!wrk_program || !nginx_program) {
    std::fprintf(stderr, "bench_server needs wrk and nginx: run scripts/install-deps --bench\n");
    return 2;
  }
  (void)logging::init({.level = spdlog::level::warn});

  // The folder both servers serve; readable by nginx's unprivileged workers.
  std::string pattern = (fs::temp_directory_path() / "orv-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const fs::path slides = dir / "slides";
  fs::create_directories(slides);
  ::chmod(dir.c_str(), 0755);
  ::chmod(slides.c_str(), 0755);
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};
  NginxGuard nginx_guard;  // stops nginx before its folder goes
  std::mt19937 random(7);
  std::string big(1'000'000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  write_file(slides / "big.bin", big);
  std::string page = "<!doctype html><html><head><title>bench</title></head><body>\n";
  while (page.size() < 10'000) page += "<p>Opening hours changed this week; see the front desk.</p>\n";
  page += "</body></html>\n";
  write_file(slides / "page.html", page);

  // The player's server, as the player runs it.
  auto runtime = std::make_shared<shell::Runtime>(kWorkers);
  shell::App app(runtime);
  server::LocalServerState state(app, slides);
  std::uint16_t player_port = 0;
  {
    std::promise<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bound;
    auto future = bound.get_future();
    runtime->spawn("bench bind", [](std::promise<std::expected<boost::asio::ip::tcp::acceptor, std::string>>& p)
                                     -> shell::Task<void> { p.set_value(co_await server::bind_listener({.port = 0})); }(bound));
    auto acceptor = future.get();
    if (!acceptor) {
      std::fprintf(stderr, "bind: %s\n", acceptor.error().c_str());
      return 1;
    }
    player_port = acceptor->local_endpoint().port();
    runtime->spawn("bench server", server::serve(std::move(*acceptor), server::make_local_service(state)));
  }

  // nginx on the same folder.
  const std::uint16_t nginx_port = free_port();
  for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / "tmp" / t);
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "worker_processes {0};\ndaemon off;\npid {1}/nginx.pid;\nerror_log {1}/nginx-error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
      "  keepalive_requests 1000000;\n"
      "  client_body_temp_path {1}/tmp/body;\n  proxy_temp_path {1}/tmp/proxy;\n"
      "  fastcgi_temp_path {1}/tmp/fastcgi;\n  uwsgi_temp_path {1}/tmp/uwsgi;\n  scgi_temp_path {1}/tmp/scgi;\n"
      "  types {{ text/html html; application/octet-stream bin; }}\n"
      "  server {{ listen 127.0.0.1:{2}; root {3}; }}\n}}\n",
      kWorkers, dir.string(), nginx_port, slides.string());
  const pid_t nginx = spawn_tied({nginx_program->string(), "-p", dir.string(), "-e",
                                  (dir / "nginx-error.log").string(), "-c", (dir / "nginx.conf").string()});
  g_nginx = nginx;
  for (int i = 0; i < 100 && !accepts(nginx_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (nginx < 0 || !accepts(nginx_port)) {
    std::fprintf(stderr, "nginx did not start; see %s\n", (dir / "nginx-error.log").c_str());
    return 1;
  }

  struct Row {
    const char* label;
    const char* path;
    const char* note;
  };
  const Row rows[] = {{"1 MB file", "/big.bin", "target >= 0.80"},
                      {"10 KB HTML", "/page.html", "player adds the bridge script"}};
  std::printf("bench_server: wrk -t2 -c%d -d%ds per run, best of 2; player runtime %u workers, nginx %u workers "
              "with sendfile\n",
              connections, seconds, kWorkers, kWorkers);
  std::printf("%-12s %14s %14s %8s\n", "file", "player req/s", "nginx req/s", "ratio");
  int status = 0;
  for (const Row& row : rows) {
    double best_player = 0, best_nginx = 0;
    for (int round = 0; round < 2; ++round) {
      auto p = wrk(*wrk_program, fmt::format("http://127.0.0.1:{}{}", player_port, row.path), seconds, connections);
      auto n = wrk(*wrk_program, fmt::format("http://127.0.0.1:{}{}", nginx_port, row.path), seconds, connections);
      if (!p || !n) status = 1;
      best_player = std::max(best_player, p.value_or(0));
      best_nginx = std::max(best_nginx, n.value_or(0));
    }
    std::printf("%-12s %14.0f %14.0f %8.2f  (%s)\n", row.label, best_player, best_nginx,
                best_nginx > 0 ? best_player / best_nginx : 0.0, row.note);
  }

  stop_nginx();
  runtime->stop();
  return status;
}
