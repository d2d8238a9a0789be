// Binding 127.0.0.1:9443 with its retries while another socket holds the port. Every test here
// binds the real port (CTest runs them under the local-port resource lock).

#include "server/local_server.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_sleeper.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Holds 127.0.0.1:9443 the way another program would, until released.
class PortHolder {
 public:
  // SO_REUSEADDR lets this bind succeed while connections from an earlier test still linger on the
  // port. held_ is true only when both bind and listen succeed, so each test checks held() before
  // it counts on the port being taken.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server::kLocalPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { release(); }
  bool held() const { return held_; }
  // fd_ is reset to -1 so that the destructor's later call closes nothing twice. held_ keeps its
  // value, and once this runs the port is free for the server's next attempt.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class BindPort : public testing::Test {
 protected:
  // Stops the runtime that runs the spawned server task before the members that task uses (state,
  // slides, sleeper) are destroyed.
  ~BindPort() override { runtime->stop(); }

  using Result = std::expected<void, std::string>;

  // The future becomes ready only when local_server_task returns, so a timeout on it means the
  // server is still serving. Retries sleep on the manual sleeper, and the tests step it one wait
  // at a time instead of passing real seconds.
  std::future<Result> start() {
    auto done = std::make_shared<std::promise<Result>>();
    auto future = done->get_future();
    runtime->spawn("local server", run(slides.path(), state, {.sleep = sleeper.fn()}, done));
    return future;
  }

  // The coroutine gets the directory, the options and a shared promise by value so they outlive
  // start(). state is taken by reference because it lives in the fixture.
  static shell::Task<void> run(std::filesystem::path dir, server::LocalServerState& state, server::BindOptions o,
                               std::shared_ptr<std::promise<Result>> done) {
    done->set_value(co_await server::local_server_task(std::move(dir), state, std::move(o)));
  }

  testing_support::LogCapture log;
  testing_support::TempDir slides;
  testing_support::ManualSleeper sleeper;
  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>();
  shell::App app{runtime};
  server::LocalServerState state{app, slides.path()};
};

// The exact log line expected once a bind has succeeded.
std::string listening_line(const std::filesystem::path& slides) {
  return "local server listening on http://127.0.0.1:9443 (slides: " + slides.string() + ")";
}

TEST_F(BindPort, AFreePortBindsAtOnce) {
  auto result = start();
  ASSERT_TRUE(testing_support::eventually([&] { return log.count(listening_line(slides.path())) == 1; }));
  EXPECT_EQ(log.count("busy"), 0u);
  EXPECT_EQ(log.count("bound on attempt"), 0u);
  EXPECT_EQ(testing_support::http_get(server::kLocalPort, "/health").body, "ok");
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);  // serving does not end
}

// Attempts 1 to 5 each fail and each leave one pending sleep. The port is freed during the fifth
// wait, so attempt 6 binds: five busy lines and one "bound on attempt 6".
TEST_F(BindPort, BusyForFiveAttemptsThenBound) {
  PortHolder holder;
  ASSERT_TRUE(holder.held()) << "port 9443 is taken by something outside the test";
  auto result = start();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(sleeper.wait_pending(1));
    EXPECT_EQ(log.count("local server: port 9443 busy (attempt " + std::to_string(attempt) +
                        "/60); retrying in 1s"),
              1u);
    // Released before the fifth advance, so the retry that follows it finds the port free.
    if (attempt == 5) holder.release();
    sleeper.advance(1s);
  }
  ASSERT_TRUE(testing_support::eventually([&] { return log.count(listening_line(slides.path())) == 1; }));
  EXPECT_EQ(log.count("busy"), 5u);
  EXPECT_EQ(log.count("local server: bound on attempt 6"), 1u);
  EXPECT_EQ(testing_support::http_get(server::kLocalPort, "/health").status, 200u);
}

// Sixty attempts have 59 waits between them. After the 59th advance, attempt 60 fails and the task
// returns the error without logging a busy line or sleeping again.
TEST_F(BindPort, APortThatStaysTakenEndsTheTaskAfterSixtyAttempts) {
  PortHolder holder;
  ASSERT_TRUE(holder.held()) << "port 9443 is taken by something outside the test";
  auto result = start();
  for (int attempt = 1; attempt <= 59; ++attempt) {
    ASSERT_TRUE(sleeper.wait_pending(1));
    sleeper.advance(1s);
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  Result r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Address already in use");
  EXPECT_EQ(log.count("busy"), 59u);
  EXPECT_EQ(log.count("(attempt 59/60)"), 1u);
  EXPECT_EQ(log.count("(attempt 60/60)"), 0u);
  EXPECT_EQ(log.count("listening"), 0u);
}

TEST_F(BindPort, TheListeningSocketIsNotInherited) {
  auto result = start();
  ASSERT_TRUE(testing_support::eventually([&] { return log.count("listening") == 1; }));
  // Find the descriptor bound to 9443 and look at its flags.
  bool found = false;
  // getsockname fails on descriptors that are not sockets. SO_ACCEPTCONN separates the listening
  // socket from accepted connections, whose local port is also 9443.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != server::kLocalPort) continue;
    int listening = 0;
    socklen_t l = sizeof(listening);
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l);
    if (!listening) continue;
    found = true;
    // With FD_CLOEXEC set, a program started through exec does not inherit the listening socket
    // and cannot keep the port held.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    linger lg{};
    socklen_t ll = sizeof(lg);
    ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &ll);
    EXPECT_EQ(lg.l_onoff, 0);
  }
  EXPECT_TRUE(found);
}

}  // namespace
