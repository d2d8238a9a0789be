// The asset stage of a first sync pass against the fake CMS on loopback, beside curl fetching
// the same files with 8 parallel transfers, then an unchanged pass (present files are checked
// by digest and nothing is fetched).
//   bench_sync [messages (1000)] [bytes per file (174763: about 500 MB for 3 files a message)]
// Each message has its template and two attachments, all with digests, as the asset list gives
// them. Prints both throughputs and the ratio (target >= 0.8), then the unchanged pass's CPU time
// (target <= 0.1 s: present files are known by their size, times and inode) and request count
// (target: 0 requests).

#include <sys/resource.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cms/http.h"
#include "fake_cms/fake_cms.h"
#include "logging/log.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "sync/assets.h"
#include "util/digest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void run_stage(shell::App& app, std::vector<content_sync::AssetJob> jobs) {
  shell::NullEventSink sink;
  std::promise<void> done;
  auto f = done.get_future();
  app.runtime().spawn("bench", [](shell::App app, shell::EventSink& sink, std::vector<content_sync::AssetJob> jobs,
                                  std::promise<void>& done) -> shell::Task<void> {
    co_await content_sync::download_assets(app, sink, std::move(jobs));
    done.set_value();
  }(app, sink, std::move(jobs), done));
  f.wait();
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes while an answer is written must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t file_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 174'763;
  (void)logging::init({.level = spdlog::level::warn});

  // Files that differ, so no layer can fold them.
  fake_cms::Scenario scenario;
  std::vector<std::pair<std::string, std::string>> files;  // path, md5
  for (int m = 0; m < messages; ++m) {
    for (const char* kind : {"html-template/t", "img/a", "img/b"}) {
      std::string body(file_bytes, static_cast<char>('a' + m % 26));
      body.replace(0, 16, fmt::format("{:>16}", m));
      const std::string path = fmt::format("{}{}.bin", kind, m);
      files.emplace_back(path, util::md5_hex(body));
      scenario.files[path] = std::move(body);
    }
  }
  fake_cms::FakeCms cms(std::move(scenario));
  if (!cms.start()) return 1;
  const double total_mb = static_cast<double>(files.size() * file_bytes) / 1e6;

  const fs::path root = fs::temp_directory_path() / fmt::format("bench-sync-{}", getpid());
  fs::create_directories(root / "curl");
  std::vector<content_sync::AssetJob> jobs;
  for (const auto& [path, md5] : files)
    jobs.push_back({cms.root_url() + path, root / "player" / path, "attachment:" + path, md5, false});

  // curl: the same files, 8 transfers at a time over one process.
  {
    std::ofstream config(root / "curl.cfg");
    for (const auto& [path, md5] : files) {
      config << "url = \"" << cms.root_url() << path << "\"\n";
      config << "output = \"" << (root / "curl" / fmt::format("{}", std::hash<std::string>{}(path))).string() << "\"\n";
    }
  }
  const auto curl_start = Clock::now();
  const std::string command = fmt::format("curl --silent --no-progress-meter --fail --parallel --parallel-max 8 --config {}",
                                          (root / "curl.cfg").string());
  if (std::system(command.c_str()) != 0) std::fputs("bench_sync: curl reported a failure\n", stderr);
  const double curl_s = seconds_since(curl_start);
  // The player flushes each file to disk before it moves it into place; curl does not. The second
  // peer adds that flush (fdatasync of every file curl wrote, 8 flushing at a time).
  const std::string flush =
      fmt::format("find {} -type f -print0 | xargs -0 -P 8 -n 64 sync --data", (root / "curl").string());
  if (std::system(flush.c_str()) != 0) std::fputs("bench_sync: sync reported a failure\n", stderr);
  const double curl_flushed_s = seconds_since(curl_start);

  auto rt = std::make_shared<shell::Runtime>();
  shell::App app(rt);
  app.manage<cms::HttpClient>(cms::build_http_client({}, [](const std::string&) { return std::optional<std::string>(); }));

  cms.clear_requests();
  const auto first_start = Clock::now();
  run_stage(app, jobs);
  const double first_s = seconds_since(first_start);
  const std::size_t first_requests = cms.requests().size();

  cms.clear_requests();
  const double cpu_before = cpu_seconds();
  const auto second_start = Clock::now();
  run_stage(app, jobs);
  const double second_s = seconds_since(second_start);
  const double second_cpu = cpu_seconds() - cpu_before;
  const std::size_t second_requests = cms.requests().size();

  fmt::print("files: {} ({} messages), {:.0f} MB\n", files.size(), messages, total_mb);
  fmt::print("first pass, asset stage: {:.2f} s, {:.1f} MB/s, {} requests\n", first_s, total_mb / first_s, first_requests);
  fmt::print("curl --parallel-max 8:   {:.2f} s, {:.1f} MB/s\n", curl_s, total_mb / curl_s);
  fmt::print("curl, then each file flushed (8 at a time): {:.2f} s, {:.1f} MB/s\n", curl_flushed_s, total_mb / curl_flushed_s);
  fmt::print("ratio (ours / curl): {:.2f} (target >= 0.8); against curl with the same flush: {:.2f}\n",
             curl_s / first_s, curl_flushed_s / first_s);
  fmt::print("unchanged pass: {:.2f} s wall, {:.3f} s CPU (target <= 0.1), {} requests (target 0)\n", second_s,
             second_cpu, second_requests);

  rt->stop();
  cms.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
