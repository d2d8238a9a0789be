#pragma once
// The local server's shared state, registered once by the set-up hook and given to every
// handler: a weak application handle, the slides folder and the page bridge's two waiter maps
// (page id -> notifier), each behind its own mutex, and the bounds on the fetches pages drive
// (the bridge's calls, the content proxy's upstream). Nothing waits or takes the other map's lock while holding one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/admission.h"
#include "server/answer_memory.h"
#include "server/bridge_fetches.h"
#include "server/proxy_cache.h"
#include "server/proxy_copy.h"
#include "shell/app.h"
#include "shell/notify.h"

namespace server {

struct WaiterMap {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::shared_ptr<shell::WaitersNotifier>> entries;
};

struct LocalServerState {
  LocalServerState(const shell::App& app, std::filesystem::path slides_dir)
      : slides_dir(std::move(slides_dir)), proxy_cache(proxy_cache_dir(this->slides_dir)), app_(app) {}
  LocalServerState(const LocalServerState&) = delete;
  LocalServerState& operator=(const LocalServerState&) = delete;

  // The application, or none once it is going away. The state lives in the application's
  // registry, so a strong handle here would keep that registry alive for ever.
  std::optional<shell::App> app() const { return app_.lock(); }

  std::filesystem::path slides_dir;
  // The bound on the proxy's disk cache and the order its entries go in.
  ProxyCache proxy_cache;
  // The cache copies that fill now, one per entry, read by every request for it meanwhile.
  ProxyCopies proxy_copies;
  WaiterMap ready_waiters;  // bounded: entries nobody holds or waits on go first (waiters.h)
  WaiterMap fade_waiters;   // an entry lives while a fade wait for its page runs
  // What answer bodies held in memory for their readers take, in all.
  AnswerMemory answer_memory;
  BridgeFetches getdata_fetches;
  BridgeFetches cachemedia_fetches;
  // The content proxy's upstream fetches (no page ids: one host's share and the own room).
  BridgeFetches proxy_fetches;
  // Proxy requests that found no upstream place within their wait.
  RateLimitedWarning proxy_requests_refused{"proxy requests refused"};
  // Calls refused at the bounds, and waiting calls dropped because their caller went.
  RateLimitedWarning bridge_calls_refused{"bridge calls refused"};
  RateLimitedWarning bridge_calls_dropped{"waiting bridge calls dropped"};
  // A page can make getdata fail as often as it likes.
  RateLimitedWarning getdata_failures{"getdata calls failed"};

 private:
  shell::WeakApp app_;
};

}  // namespace server
