// The real player serves its slides folder on 127.0.0.1:9443 once set up, and waits for the
// port while another program holds it.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::lines_with;

// pid_ stays 0 until start() launches the player, so TearDown only kills and reaps a process that
// was really started.
class PlayerServer : public testing::Test {
 protected:
  // SIGKILL followed by waitpid reaps the child, so no zombie is left and the next test does not
  // find port 9443 still held by this player.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // An ASSERT inside a void helper only leaves start(), not the test that called it.
  void start() { ASSERT_EQ(home_.start({}, pid_), 0); }
  std::string log() const { return home_.log(); }
  std::string listening() const {
    // The exact line logged once the server binds; it names the slides folder under this home's
    // data directory, so it differs for each temporary home.
    return "[INFO][vorlinax_app_lib::local_server] local server listening on http://127.0.0.1:9443 (slides: " +
           (home_.data_dir() / "slides").string() + ")";
  }

  testing_support::PlayerHome home_;
  pid_t pid_ = 0;
};

TEST_F(PlayerServer, ServesHealthAndSlidePagesWithTheBridgeScript) {
  start();
  // Exactly one listening line is expected: a second would mean the server bound twice.
  ASSERT_TRUE(eventually([&] { return lines_with(log(), listening()).size() == 1; })) << log() << home_.output();

  auto health = testing_support::http_get(9443, "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header(http::field::access_control_allow_origin), "*");
  EXPECT_EQ(health.header(http::field::cache_control), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(health.header(http::field::pragma), "no-cache");

  // The slide is written only after the server is listening, so the server must read the folder on
  // each request rather than at start.
  const auto page = home_.data_dir() / "slides" / "42" / "42.html";
  std::filesystem::create_directories(page.parent_path());
  std::ofstream(page) << "<html><head><title>42</title></head><body>slide</body></html>";
  // The query string does not stop the file from being found by its path.
  auto served = testing_support::http_get(9443, "/42/42.html?id=42");
  EXPECT_EQ(served.status, 200u);
  // The body is the file with a script tag for /_shim.js inserted right after <head>, before the
  // title.
  EXPECT_EQ(served.body, "<html><head><script src=\"/_shim.js\"></script><title>42</title></head><body>slide</body></html>");
}

TEST_F(PlayerServer, WaitsWhileAnotherProgramHoldsThePort) {
  // SO_REUSEADDR lets the test bind even while the port lingers in TIME_WAIT, so a failed bind
  // means another program really holds 9443.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << "port 9443 is taken";
  ASSERT_EQ(::listen(holder, 4), 0);

  start();
  // Seeing attempt 2 proves the player retried at least once while the port was still held, before
  // close() releases it.
  ASSERT_TRUE(eventually([&] {
    return !lines_with(log(), "local server: port 9443 busy (attempt 2/60); retrying in 1s").empty();
  })) << log();
  ::close(holder);
  ASSERT_TRUE(eventually([&] { return lines_with(log(), listening()).size() == 1; })) << log();
  const std::string text = log();
  // Only one warning for attempt 1: the message in the first wait is a prefix that also matches
  // later attempts.
  EXPECT_EQ(lines_with(text, "[WARN][vorlinax_app_lib::local_server] local server: port 9443 busy (attempt 1/60)").size(), 1u);
  EXPECT_EQ(lines_with(text, "[INFO][vorlinax_app_lib::local_server] local server: bound on attempt ").size(), 1u);
  EXPECT_EQ(testing_support::http_get(9443, "/health").body, "ok");
}

}  // namespace
