/*
 * Builds the local server's service, binds its loopback listener and runs the accept loop.
 * make_local_service puts the health, shim, bridge and proxy routes in a router, with static slide
 * files as its fallback, then wraps the router in the layers from the innermost one outwards.
 * bind_listener retries a busy port; serve admits each accepted connection through an Admission
 * and runs it on its own strand. local_server_task builds the service first, binds, logs the
 * address, then serves until the acceptor closes.
 */
#include "server/local_server.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "server/admission.h"
#include "server/connection.h"
#include "server/ipc_bridge.h"
#include "server/layers.h"
#include "server/media_reads.h"
#include "server/proxy.h"
#include "server/router.h"
#include "server/shim_script.h"
#include "server/static_files.h"
#include "shell/panic.h"
#include "util/identity.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::local_server"); }

// Lifts a ready answer into a Task so synchronous routes fit the Handler shape.
Task<Response> ready(Response response) { co_return response; }

Task<Response> charge_answer_memory(LocalServerState& state, Request& request, const Service& next) {
  Response r = co_await next(request);
  // Bodies are paid as the layers bring them into memory (load_body); the proxy pays its own.
  if (!r.memory.bound()) r.memory = state.answer_memory.lease();
  co_return r;
}

void set_descriptor_flags(tcp::socket& socket) {
  const int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  // Header and body go out as separate writes; without this a delayed ACK can stall an answer.
  boost::system::error_code ignored;
  // A failure is ignored; the socket then just keeps Nagle's delay.
  socket.set_option(tcp::no_delay(true), ignored);
}

// Running out of descriptors or memory makes the next accept fail again at once, so serve pauses
// on these errors instead of spinning; other errors are retried right away.
bool accept_needs_pause(const boost::system::error_code& ec) {
  const int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace

Response health() { return text_response(http::status::ok, "ok", "text/plain; charset=utf-8"); }

Response serve_shim() {
  std::string script(shim_script_source());
  // The search resumes after the inserted version text, so a version containing the placeholder is
  // not replaced again. The script is rebuilt on every request.
  for (std::size_t pos = script.find(kShimVersionPlaceholder); pos != std::string::npos;
       pos = script.find(kShimVersionPlaceholder, pos + util::kVersion.size()))
    script.replace(pos, kShimVersionPlaceholder.size(), util::kVersion);
  return text_response(http::status::ok, std::move(script), "application/javascript; charset=utf-8");
}

Service make_local_service(LocalServerState& state) {
  const std::optional<shell::App> app = state.app();
  // The fallback below needs app->runtime(), so building without the application is fatal.
  if (!app) shell::panic("local server: built after the application went away");
  auto router = std::make_shared<Router>();
  router->get("/health", [](Request&, const RouteParams&) { return ready(health()); });
  router->get("/_shim.js", [](Request&, const RouteParams&) { return ready(serve_shim()); });
  // The caller check runs before any bridge channel is read.
  router->post("/_ipc/:channel", guard_bridge_caller(ipc_route(state)));
  router->get("/_proxy/:host", proxy_root(state));
  router->get("/_proxy/:host/", proxy_root(state));
  // The bare host, with or without a trailing slash, goes to proxy_root; any deeper path goes to
  // proxy_path.
  router->get("/_proxy/:host/*rest", proxy_path(state));
  // state is captured by reference, so it must outlive the service.
  router->fallback(wrap([&state](Request& request, const Service& next) { return read_media_copy(state, request, next); },
                        static_file_service(state.slides_dir, app->runtime())));

  // The router is shared, so every copy of the service uses the one router.
  Service service = [router](Request& request) { return router->handle(request); };
  // Innermost first. Every answer's body is paid from one budget from here outwards.
  service = wrap([&state](Request& request, const Service& next) { return charge_answer_memory(state, request, next); },
                 std::move(service));
  service = wrap([&state](Request& request, const Service& next) { return rewrite_external_in_text(state, request, next); },
                 std::move(service));
  service = wrap(patch_common_js_layer, std::move(service));
  service = wrap(inject_shim_layer, std::move(service));
  service = wrap(no_cache_layer, std::move(service));
  service = wrap(proxy_via_referer, std::move(service));
  // The last wrap runs first: cors, proxy_via_referer, no-cache, shim, library patch, text
  // rewrite, memory charge, then the router.
  service = wrap(cors_layer, std::move(service));
  return service;
}

Task<std::expected<tcp::acceptor, std::string>> bind_listener(BindOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (unsigned attempt = 1;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(std::string(std::strerror(errno)));
    // Address reuse only: a zero linger would be inherited by accepted sockets, whose abortive
    // close can drop the end of an answer.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to loopback only. A busy port fails at bind, before listen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, kListenBacklog) == 0) {
      tcp::acceptor acceptor(executor);
      boost::system::error_code ec;
      acceptor.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::unexpected(ec.message());
      }
      if (attempt >= 2) logger()->info("local server: bound on attempt {}", attempt);
      co_return acceptor;
    }
    // errno is saved before close, which can change it.
    const int error = errno;
    ::close(fd);
    // Only a busy port is retried. With attempts 3 and the port always busy, attempts 1 and 2 warn
    // and sleep a second, and attempt 3 returns the error text.
    if (error != EADDRINUSE || attempt >= options.attempts) co_return std::unexpected(std::string(std::strerror(error)));
    logger()->warn("local server: port {} busy (attempt {}/{}); retrying in 1s", options.port, attempt,
                   options.attempts);
    co_await options.sleep(std::chrono::seconds(1));
  }
}

static std::uint64_t soft_descriptor_limit() {
  rlimit limit{};
  // If the limit cannot be read or is unlimited, the cap is derived from kMaxConnections * 4.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections * 4;
  return limit.rlim_cur;
}

std::shared_ptr<Admission> local_admission() {
  return std::make_shared<Admission>(connection_cap(soft_descriptor_limit()), kBodyBudget);
}

Task<void> serve(tcp::acceptor acceptor, Service service, std::shared_ptr<Admission> admission,
                 ConnectionLimits limits) {
  auto shared = std::make_shared<const Service>(std::move(service));
  if (!admission) admission = local_admission();
  for (;;) {
    // Each connection on its own strand: its coroutine and its stream's timer never run at once.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor is the only way out of the loop; any other accept error is noted and the
      // loop goes on.
      if (!acceptor.is_open()) co_return;
      admission->accepts_failed.note(ec.message());
      if (accept_needs_pause(ec)) co_await shell::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::unique_ptr<Admission::Slot> slot = admission->admit(strand);
    // With no free slot, the socket is closed with no answer.
    if (!slot) {
      admission->connections_refused.note("every connection is busy");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    set_descriptor_flags(socket);
    asio::co_spawn(strand, serve_connection(std::move(socket), shared, limits, admission, std::move(slot)),
                   [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        shell::panic(std::string("task local_server connection: ") + e.what());
      } catch (...) {
        shell::panic("task local_server connection: unknown exception");
      }
    });
  }
}

Task<std::expected<void, std::string>> local_server_task(std::filesystem::path slides_dir, LocalServerState& state,
                                                         BindOptions options) {
  Service service = make_local_service(state);
  const std::uint16_t port = options.port;
  auto acceptor = co_await bind_listener(std::move(options));
  if (!acceptor) co_return std::unexpected(acceptor.error());
  const std::uint16_t bound = acceptor->local_endpoint().port();
  logger()->info("local server listening on http://{} (slides: {})", fmt::format("127.0.0.1:{}", port ? port : bound),
                 slides_dir.string());
  co_await serve(std::move(*acceptor), std::move(service));
  // serve returns only once the acceptor is closed, which counts as success.
  co_return std::expected<void, std::string>{};
}

}  // namespace server
