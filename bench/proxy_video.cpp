// A proxied video's turns against a host on an ordinary line, as the web engine reads a video:
// "Range: bytes=N-", a few MiB taken, the connection dropped, the next turn where it stopped.
// The same turns go straight to the host in the same run. Prints, as ratios:
//   - the host's bytes over the file's size for the first play and for a replay within the
//     cache's life (target: at most about 1.1, and 0);
//   - each turn's first-byte delay through the proxy against the same turn straight from the
//     host (first turn, and the mean of all; target for the first: at most 1.2x the host's plus
//     5 ms);
//   - the host's bytes over the file's size for a first play across the entry's expiry (half
//     played, the entry expired, the rest played), from a host that gives validators (target:
//     at most about 1.1) and from one that gives none (one more fetch at most).
// Arguments: [file MiB, default 24] [line MiB/s, default 2] [turn MiB, default 2].

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include <fstream>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "server/proxy.h"
#include "server/proxy_copy.h"
#include "util/files.h"
#include "support/paced_host.h"
#include "support/served_slides.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Turns {
  std::vector<double> first_byte_ms;
  bool ok = true;
};

// Reads the file in turns of `turn` bytes, each from where the last one stopped.
template <class Client>
Turns play(Client& client, const std::string& path, std::size_t size, std::size_t turn, std::size_t from = 0) {
  Turns out;
  for (std::size_t at = from; at < size; at += turn) {
    const Clock::time_point start = Clock::now();
    std::optional<double> first;
    std::size_t got = 0;
    auto res = client.Get(path, {{"Range", fmt::format("bytes={}-", at)}},
                          [&](const char*, std::size_t n) {
                            if (!first)
                              first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                            got += n;
                            return got < turn;  // the engine drops the connection after its turn
                          });
    (void)res;
    if (!first || got < std::min(turn, size - at)) out.ok = false;
    out.first_byte_ms.push_back(first.value_or(0));
  }
  return out;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The entry's life is over, as if its time had passed; its validators stay.
void expire(const std::filesystem::path& record) {
  auto text = util::read_file(record);
  if (!text) return;
  auto meta = server::read_cache_meta(*text);
  if (!meta) return;
  meta->fetched_at -= 7200;
  std::ofstream(record, std::ios::trunc) << *server::write_cache_meta(*meta);
}

void wait_for_fills(testing_support::ServedSlides& s) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 600 && s.state.proxy_copies.filling() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24) * mib;
  const std::size_t rate = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2) * mib;
  const std::size_t turn = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2) * mib;
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131) >> 3);

  testing_support::TempDir keys;
  const testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  testing_support::PacedHost host(tls, {{"/video.webm", body}, {"/expiring.webm", body}}, rate);
  testing_support::PacedHost renewing(tls, {{"/expiring.webm", body}}, rate);
  renewing.serve_validators();
  testing_support::ServedSlides s;
  app::Config config;
  config.proxy_hosts = {host.host(), renewing.host()};
  config.proxy_ttl_seconds = 3600;
  s.app.manage<app::Config>(config);
  s.app.manage<app::DiscoveredHosts>();
  cms::ClientSettings settings;
  settings.ca_file = tls.ca_cert.string();
  cms::ClientSettings download = settings;
  download.idle_timeout = std::chrono::seconds(30);
  s.app.manage<cms::HttpClient>(cms::HttpClient{cms::Client(settings, std::nullopt), cms::Client(download, std::nullopt)});

  httplib::SSLClient direct("127.0.0.1", host.port());
  direct.set_ca_cert_path(tls.ca_cert.c_str());
  const Turns straight = play(direct, "/video.webm", size, turn);
  const std::size_t direct_bytes = host.sent();

  httplib::Client local("127.0.0.1", s.port);
  local.set_read_timeout(60, 0);
  const std::string path = "/_proxy/" + host.host() + "/video.webm";
  const Turns first = play(local, path, size, turn);
  // The fill goes on after the last turn; what it cost shows once it is whole.
  wait_for_fills(s);
  const std::size_t first_bytes = host.sent() - direct_bytes;
  const Turns replay = play(local, path, size, turn);
  const std::size_t replay_bytes = host.sent() - direct_bytes - first_bytes;

  // Across an expiry: half a play, the entry's life over, the other half; the whole play's cost.
  const auto across_expiry = [&](testing_support::PacedHost& line) {
    const std::string at = "/_proxy/" + line.host() + "/expiring.webm";
    const std::size_t before = line.sent("/expiring.webm");
    Turns t = play(local, at, size / 2, turn);
    wait_for_fills(s);
    expire(s.outside() / "proxy-cache" /
           (server::proxy_cache_key("https://" + line.host() + "/expiring.webm") + ".json"));
    const Turns rest = play(local, at, size, turn, (size / 2 + turn - 1) / turn * turn);
    wait_for_fills(s);
    return std::pair{static_cast<double>(line.sent("/expiring.webm") - before) / static_cast<double>(size),
                     t.ok && rest.ok};
  };
  const auto [renewed, renewed_ok] = across_expiry(renewing);
  const auto [refetched, refetched_ok] = across_expiry(host);
  const bool ok = first.ok && replay.ok && straight.ok && renewed_ok && refetched_ok;

  const double file = static_cast<double>(size);
  fmt::print("proxied video, {} MiB on a {} MiB/s line, turns of {} MiB ({} turns){}\n", size / mib, rate / mib,
             turn / mib, first.first_byte_ms.size(), ok ? "" : " (SOME TURNS FAILED)");
  fmt::print("  host bytes / file size, first play:  {:.3f}   (straight from the host: {:.3f})\n",
             static_cast<double>(first_bytes) / file, static_cast<double>(direct_bytes) / file);
  fmt::print("  host bytes / file size, replay:      {:.3f}\n", static_cast<double>(replay_bytes) / file);
  fmt::print("  host bytes / file size, a play across an expiry: {:.3f} with validators, {:.3f} without\n",
             renewed, refetched);
  const double proxy_first = first.first_byte_ms.front(), host_first = straight.first_byte_ms.front();
  fmt::print("  first byte, first turn:  proxy {:.1f} ms, host {:.1f} ms, ratio {:.2f} (target: at most {:.1f} ms)\n",
             proxy_first, host_first, proxy_first / std::max(0.001, host_first), 1.2 * host_first + 5);
  fmt::print("  first byte, mean turn:   proxy {:.1f} ms, host {:.1f} ms, ratio {:.2f}\n", mean(first.first_byte_ms),
             mean(straight.first_byte_ms), mean(first.first_byte_ms) / std::max(0.001, mean(straight.first_byte_ms)));
  fmt::print("  first byte, replay turn: proxy {:.1f} ms (from the cache)\n", mean(replay.first_byte_ms));
  return ok ? 0 : 1;
}
