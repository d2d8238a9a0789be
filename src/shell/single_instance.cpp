/*
 * Makes one process the primary per folder: acquire() polls a non-blocking flock on the lock file
 * and, once the lock wait runs out, also tries to deliver the launch request over the Unix socket
 * until it lands or a second deadline passes. The winner writes its pid into the lock file,
 * replaces any stale socket file and listens. serve() hands the listener to an acceptor on a
 * strand; accept_loop spawns handle_launch per connection, which checks the peer's uid, reads the
 * request with a time-out, answers and calls on_launch. Globals mirror the lock, listener and
 * socket path so the static release functions need no object.
 */
#include "shell/single_instance.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging/log.h"
#include "shell/runtime.h"

namespace shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

namespace {

// A read that fills the buffer to this cap stops there without an error, which is how
// handle_launch tells an oversized request from one that ended with EOF.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr auto kRetryPause = 50ms;
constexpr auto kHandOverWait = 2s;
constexpr auto kReadTimeout = 2s;
// Longer than the running copy's read time-out, so its answer still finds us.
constexpr timeval kAnswerWait{5, 0};
// hand_over reads up to kRefused's length, 8 bytes, and compares the whole text; after "ok\n" it
// waits for the close that comes when handle_launch ends.
constexpr std::string_view kAccepted = "ok\n";
constexpr std::string_view kRefused = "refused\n";

// The primary's descriptors and socket file, reachable from the restart path (which may run
// in a fatal-signal handler and so cannot go through any object).
std::atomic<int> g_lock_fd{-1};
std::atomic<int> g_listen_fd{-1};
char g_sock_path[sizeof(sockaddr_un::sun_path)] = {};
// True only after bind and listen both succeeded, so release_for_restart never unlinks a file this
// process did not create.
std::atomic<bool> g_sock_bound{false};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

auto logger() { return logging::get("shell::single_instance"); }

// Fails rather than truncate: sun_path must hold the path and its NUL, so a path as long as the
// field itself is rejected.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("socket path too long ({} bytes): {}", text.size(), text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// One compact JSON object; hand_over half-closes after sending it, and that EOF marks the
// request's end.
std::string encode(const LaunchRequest& request) {
  nlohmann::json j = {{"args", request.args}, {"cwd", request.cwd}};
  // Arguments are bytes, not necessarily UTF-8: replace what JSON cannot carry.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LaunchRequest, std::string> decode(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("not a JSON object"));
  LaunchRequest request;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  // Both keys are required with these types; extra keys are ignored, and one non-string argument
  // rejects the whole request.
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string())
    return std::unexpected(std::string("expected {\"args\": [...], \"cwd\": \"...\"}"));
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected(std::string("an argument is not a string"));
    request.args.push_back(a.get<std::string>());
  }
  request.cwd = cwd->get<std::string>();
  return request;
}

// What the lock holder made of a request that reached it.
enum class Answer { Accepted, Refused, None };

// One attempt to deliver the request to the lock holder. An error means it did not get there.
std::expected<Answer, std::string> hand_over(const sockaddr_un& addr, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Send time-out of 2 s; the receive time-out, kAnswerWait, outlasts the primary's kReadTimeout.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof(kAnswerWait));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return std::unexpected(fmt::format("connect {}: {}", addr.sun_path, errno_text(errno)));
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a peer that closed early into an EPIPE error instead of SIGPIPE; EINTR
    // retries, any other failure or a zero write ends the attempt.
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("send: {}", errno_text(errno)));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side was half-closed just above so the primary's read sees EOF; the answer is then
  // collected up to 8 bytes.
  std::string answer;
  char buf[16];
  while (answer.size() < kRefused.size()) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or no answer in time
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // Anything but exactly one of the two answers, silence included, is None: the request was sent
  // but its fate is unknown.
  if (answer == kAccepted) return Answer::Accepted;
  if (answer == kRefused) return Answer::Refused;
  return Answer::None;
}

// A best-effort answer of a few bytes: it fits any socket buffer, so it never waits.
void answer(local::socket& socket, std::string_view text) {
  (void)!::send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct Server {
  explicit Server(asio::any_io_executor ex, std::function<void(LaunchRequest)> cb)
      : strand(asio::make_strand(std::move(ex))), acceptor(strand), on_launch(std::move(cb)) {}
  // The accept loop and the close at shutdown both run here, never side by side.
  asio::strand<asio::any_io_executor> strand;
  local::acceptor acceptor;
  std::function<void(LaunchRequest)> on_launch;
};

Task<void> handle_launch(std::shared_ptr<Server> server, local::socket socket) {
  // SO_PEERCRED gives the connecting process's credentials; if the query fails, cred stays zeroed
  // and the hand-over is refused as well.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    logger()->warn("single instance: refused a hand-over from uid {}", cred.uid);
    answer(socket, kRefused);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor, kReadTimeout);
  // The read and the timer race: the first to finish cancels the other, and index() 1 means the
  // timer won.
  auto done = co_await (asio::async_read(socket, asio::dynamic_buffer(buffer, kMaxRequest),
                                         asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1) {
    logger()->warn("single instance: hand-over timed out");
    co_return;
  }
  auto [ec, n] = std::get<0>(done);
  if (ec && ec != asio::error::eof) {
    logger()->warn("single instance: hand-over read: {}", ec.message());
    co_return;
  }
  if (!ec && buffer.size() >= kMaxRequest) {
    logger()->warn("single instance: hand-over larger than {} bytes, ignored", kMaxRequest);
    answer(socket, kRefused);
    co_return;
  }
  auto request = decode(buffer);
  if (!request) {
    logger()->warn("single instance: bad hand-over: {}", request.error());
    answer(socket, kRefused);
    co_return;
  }
  answer(socket, kAccepted);
  server->on_launch(std::move(*request));
}

// Runs on the server's strand; each connection gets its own task on rt's default executor, so a
// slow sender does not hold up the next accept.
Task<void> accept_loop(Runtime& rt, std::shared_ptr<Server> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: keep the loop alive without spinning.
      logger()->warn("single instance: accept: {}", ec.message());
      co_await sleep_for(100ms);
      continue;
    }
    rt.spawn("single instance hand-over", handle_launch(server, std::move(socket)));
  }
}

}  // namespace

struct SingleInstance::State {
  Role role = Role::Primary;
  std::string note;
  int lock_fd = -1;
  // The lock descriptor is options.held_lock_fd, so a failed flock leaves it for the caller to
  // close.
  bool took_held = false;
  int listen_fd = -1;  // until serve() gives it to the acceptor
  bool bound = false;
  fs::path sock_path;
  std::shared_ptr<Server> server;

  // Closes the acceptor on its strand, so never alongside the accept loop, then, for a primary,
  // clears the globals, unlinks the socket file and closes the lock, but only if g_lock_fd still
  // holds this lock.
  void shutdown() {
    if (server) {
      auto closed = std::make_shared<std::promise<void>>();
      asio::post(server->strand, [server = server, closed] {
        boost::system::error_code ignored;
        server->acceptor.close(ignored);
        closed->set_value();
      });
      // Bounded: if no thread runs the strand any more, this returns after 2 s instead of hanging.
      closed->get_future().wait_for(2s);
      server.reset();
    } else if (listen_fd >= 0) {
      ::close(listen_fd);
    }
    listen_fd = -1;
    if (role != Role::Primary || lock_fd < 0) return;
    int expected = lock_fd;
    if (!g_lock_fd.compare_exchange_strong(expected, -1)) return;  // already let go for a restart
    g_listen_fd = -1;
    g_sock_bound = false;
    // Unlinked while the lock is still held, so a successor that takes the lock next cannot lose a
    // socket file it has just bound.
    if (bound) ::unlink(sock_path.c_str());
    ::close(lock_fd);
    lock_fd = -1;
  }
};

SingleInstance::SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    if (state_) state_->shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}
SingleInstance::~SingleInstance() {
  if (state_) state_->shutdown();
}

SingleInstance::Role SingleInstance::role() const { return state_->role; }
const std::string& SingleInstance::note() const { return state_->note; }
bool SingleInstance::took_held_lock() const { return state_->took_held; }

std::expected<SingleInstance, std::string> SingleInstance::acquire(const Options& options,
                                                                   const LaunchRequest& self) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) return std::unexpected(fmt::format("single instance: create {}: {}", options.dir.string(), ec.message()));
  const fs::path lock_path = options.dir / "instance.lock";
  auto state = std::make_shared<State>();
  state->sock_path = options.dir / "instance.sock";
  // A bad address is not fatal here: the lock is still taken, and the error becomes the hand-over
  // error or the primary's note.
  auto addr = socket_address(state->sock_path);

  state->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (state->lock_fd < 0)
    return std::unexpected(fmt::format("single instance: open {}: {}", lock_path.string(), errno_text(errno)));
  if (options.held_lock_fd >= 0) {
    struct stat ours {}, held {};
    // Its lock is on its own open file: the flock below finds it already ours.
    if (::fstat(state->lock_fd, &ours) == 0 && ::fstat(options.held_lock_fd, &held) == 0 &&
        ours.st_dev == held.st_dev && ours.st_ino == held.st_ino) {
      ::close(state->lock_fd);
      state->lock_fd = options.held_lock_fd;
      state->took_held = true;
    }
  }

  const std::string message = encode(self);
  const auto start = std::chrono::steady_clock::now();
  const auto lock_deadline = start + options.lock_wait;
  // With the default 2000 ms: the lock is polled every 50 ms, from 2 s on each busy poll also
  // tries a hand-over, and from 4 s a hand-over that still fails ends the launch as Unreachable.
  const auto give_up = lock_deadline + kHandOverWait;
  std::string last_error;
  for (;;) {
    // A taken-over descriptor already holds the lock on its open file, so this succeeds at once.
    if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      int e = errno;
      if (!state->took_held) ::close(state->lock_fd);  // the caller's to close
      state->lock_fd = -1;
      return std::unexpected(fmt::format("single instance: lock {}: {}", lock_path.string(), errno_text(e)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= lock_deadline) {
      // Someone holds the lock past our wait: that copy is the running player.
      auto sent = addr ? hand_over(*addr, message) : std::unexpected(addr.error());
      // A delivered request ends the wait whatever the answer; only an undelivered one is tried
      // again, until give_up.
      if (sent || now >= give_up) {
        ::close(state->lock_fd);
        state->lock_fd = -1;
        if (!sent) {
          state->role = Role::Unreachable;
          state->note = sent.error();
        } else if (*sent == Answer::Accepted) {
          state->role = Role::HandedOver;
        } else if (*sent == Answer::Refused) {
          state->role = Role::Refused;
          state->note = "the running copy refused the hand-over";
        } else {
          state->role = Role::Unreachable;
          state->note = "the running copy did not answer";
        }
        return SingleInstance(std::move(state));
      }
      // Its socket may not be listening yet, or it may be exiting: try both again.
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  state->role = Role::Primary;
  // The holder's pid, for people (and tests) looking at the lock file.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid clean: "987\n" written over "12345\n" would otherwise
  // leave a stray "5" line after it.
  if (::ftruncate(state->lock_fd, 0) == 0) (void)!::pwrite(state->lock_fd, pid.data(), pid.size(), 0);
  // Published only once the lock is won, so the static release functions touch nothing this
  // process does not hold.
  g_lock_fd = state->lock_fd;

  if (!addr) {
    state->note = addr.error();
    return SingleInstance(std::move(state));
  }
  // We hold the lock, so any socket file left here belongs to a copy that is gone.
  ::unlink(state->sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    state->note = fmt::format("socket: {}", errno_text(errno));
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    state->note = fmt::format("bind {}: {}", state->sock_path.string(), errno_text(errno));
    ::close(fd);
  } else if (::listen(fd, 16) != 0) {
    state->note = fmt::format("listen {}: {}", state->sock_path.string(), errno_text(errno));
    ::close(fd);
    ::unlink(state->sock_path.c_str());
  } else {
    state->listen_fd = fd;
    state->bound = true;
    std::memcpy(g_sock_path, addr->sun_path, sizeof(g_sock_path));
    g_listen_fd = fd;
    g_sock_bound = true;
  }
  return SingleInstance(std::move(state));
}

void SingleInstance::serve(Runtime& rt, std::function<void(LaunchRequest)> on_launch) {
  State& st = *state_;
  // Ignored unless this is a primary with a listener not yet served, so a second call does
  // nothing.
  if (st.role != Role::Primary || st.listen_fd < 0 || st.server) return;
  auto server = std::make_shared<Server>(rt.executor(), std::move(on_launch));
  boost::system::error_code ec;
  server->acceptor.assign(local(), st.listen_fd, ec);
  if (ec) {
    st.note = fmt::format("listen: {}", ec.message());
    return;
  }
  // From here the acceptor owns the descriptor; clearing listen_fd keeps shutdown from closing it
  // a second time.
  st.listen_fd = -1;
  st.server = server;
  auto strand = server->strand;
  // The loop runs on the server's strand, the same one shutdown posts its close to.
  rt.spawn(strand, "single instance", accept_loop(rt, std::move(server)));
}

void SingleInstance::release_for_restart() noexcept {
  // Each global is exchanged to its empty value before use, so a later shutdown finds g_lock_fd
  // changed and leaves the lock and socket file alone.
  int listen_fd = g_listen_fd.exchange(-1);
  if (listen_fd >= 0) ::close(listen_fd);
  if (g_sock_bound.exchange(false)) ::unlink(g_sock_path);
  int lock_fd = g_lock_fd.exchange(-1);
  if (lock_fd >= 0) ::close(lock_fd);
}

int SingleInstance::lock_fd() noexcept { return g_lock_fd.load(); }

void SingleInstance::release_to_successor() noexcept {
  int listen_fd = g_listen_fd.exchange(-1);
  if (listen_fd >= 0) ::close(listen_fd);
  // Cleared without unlinking: the file at that path may now be the successor's.
  g_sock_bound = false;
  int lock_fd = g_lock_fd.exchange(-1);
  if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace shell
