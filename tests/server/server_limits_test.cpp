// The local server under many connections and large request bodies: it stays reachable.

#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/admission.h"
#include "server/local_server.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"

namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server in a child process whose descriptor limit is 1024, soft and hard. The child ends
// (its slides folder removed) when this object closes its end of the stop pipe.
class ChildServer {
 public:
  ChildServer() {
    int ports[2], stop[2];
    if (::pipe(ports) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      rlimit limit{1024, 1024};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::signal(SIGPIPE, SIG_IGN);
      {
        testing_support::ServedSlides served;
        (void)!::write(ports[1], &served.port, sizeof(served.port));
        char byte;
        while (::read(stop[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    timeval wait{20, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ports[0], &set);
    if (::select(ports[0] + 1, &set, nullptr, nullptr, &wait) == 1) (void)!::read(ports[0], &port, sizeof(port));
    ::close(ports[0]);
  }
  ~ChildServer() {
    if (pid_ <= 0) return;
    ::close(stop_);
    if (!testing_support::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                     std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

TEST(ServerLimits, HealthAnswersWithMoreIdleConnectionsThanDescriptors) {
  // This process holds the client ends: it needs more than 1024 descriptors itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "hard descriptor limit below 1400";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  ChildServer server;
  ASSERT_NE(server.port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_to(server.port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1000u);

  for (int round = 0; round < 3; ++round) {
    testing_support::RawAnswer health = testing_support::http_get(server.port, "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok");
  }
  for (int fd : idle) ::close(fd);
}

TEST(ServerLimits, BodiesBeyondTheSharedBudgetAreRefused) {
  testing_support::ServedSlides s;
  // Connections that announce the largest body each and then send nothing more hold the budget.
  const std::string announce = "POST /_ipc/getdata HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nContent-Type: application/json\r\n"
                               "Content-Length: 16777216\r\n\r\n";
  std::vector<int> holders;
  const std::size_t room = static_cast<std::size_t>(server::kBodyBudget / (std::uint64_t{16} << 20));
  for (std::size_t i = 0; i < room; ++i) {
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, announce.data(), announce.size()), static_cast<ssize_t>(announce.size()));
    holders.push_back(fd);
  }
  unsigned status = 0;
  EXPECT_TRUE(testing_support::eventually([&] {
    try {
      status = testing_support::raw_http(s.port, announce).status;
    } catch (const std::exception&) {
      status = 0;  // admitted before the others were: it waited for its body
    }
    return status == 503;
  })) << status;
  // Small requests without a body still pass, and the budget comes back with the connections.
  EXPECT_EQ(testing_support::http_get(s.port, "/health").status, 200u);
  for (int fd : holders) ::close(fd);
  EXPECT_TRUE(testing_support::eventually([&] {
    return testing_support::http_request(s.port, "POST", "/_ipc/makeModuleNotReady",
                                         {{"Content-Type", "application/json"}}, "[]")
               .status == 200;
  }));
}

TEST(ServerLimits, ConnectionCapKeepsRoomBelowTheDescriptorLimit) {
  struct Case {
    std::uint64_t soft;
    std::size_t cap;
  };
  for (const Case c : {Case{1024, 768}, Case{256, 128}, Case{10, 8}, Case{1'048'576, server::kMaxConnections}})
    EXPECT_EQ(server::connection_cap(c.soft), c.cap) << c.soft;
}

}  // namespace
