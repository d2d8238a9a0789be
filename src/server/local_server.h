#pragma once
// The player's own HTTP server on 127.0.0.1:9443: the slides folder, the page bridge script
// (/_shim.js), the page bridge (POST /_ipc/<channel>), the content proxy (/_proxy/...) and a
// health check, every answer through the same layers. The origin is fixed: slide addresses,
// pre-render windows, the bridge and the rewriting all write LOCAL_ORIGIN literally.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/admission.h"
#include "server/connection.h"
#include "server/local_server_state.h"
#include "server/message.h"
#include "shell/runtime.h"

namespace server {

inline constexpr std::string_view LOCAL_ORIGIN = "http://127.0.0.1:9443";
inline constexpr std::uint16_t kLocalPort = 9443;
inline constexpr unsigned kBindAttempts = 60;
inline constexpr int kListenBacklog = 1024;

struct BindOptions {
  std::uint16_t port = kLocalPort;  // 0: any free port (tests)
  unsigned attempts = kBindAttempts;
  shell::SleepFn sleep = shell::real_sleep();  // the 1 s pause after a busy attempt
};

// Binds 127.0.0.1 on the port (close-on-exec, address reuse, backlog 1024). While the port is
// busy it logs and retries 1 s later, up to the last attempt; any other failure, and a busy
// port at the last attempt, is returned at once as the system's text.
Task<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(BindOptions options);

// What a server lets in under this process's soft descriptor limit (admission.h).
std::shared_ptr<Admission> local_admission();

// Accepts for ever, one coroutine per connection; a failed accept does not end it. Open
// connections and the request bodies held are bounded by admission (local_admission() when
// none is given), each connection's reading and writing by limits.
Task<void> serve(boost::asio::ip::tcp::acceptor acceptor, Service service,
                 std::shared_ptr<Admission> admission = nullptr, ConnectionLimits limits = {});

// The routes, the static files of state.slides_dir and the layers, assembled once.
Service make_local_service(LocalServerState& state);

// Assembles the service, binds and serves until the process ends. Returns only when binding
// failed, with the cause. state lives for the process (it is a managed value).
Task<std::expected<void, std::string>> local_server_task(std::filesystem::path slides_dir, LocalServerState& state,
                                                         BindOptions options = {});

// GET /health: 200 "ok".
Response health();
// GET /_shim.js: the page bridge script with the player's version put in.
Response serve_shim();

}  // namespace server
