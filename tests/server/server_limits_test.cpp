// The local server under many connections and large request bodies: it stays reachable, and
// what fills its bounds never shuts the bridge out.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "server/admission.h"
#include "server/local_server.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"

namespace {

using testing_support::http_get;
using testing_support::http_request;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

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

// Writes all of bytes, each write bounded; false when the peer is gone or stops reading.
bool send_all(int fd, const std::string& bytes) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the server has ended the connection (end of stream or reset), without waiting.
bool ended_by_server(int fd) {
  char bytes[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The descriptors a test needs for its own client ends; false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t needed) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < needed) return false;
  if (own.rlim_cur >= needed) return true;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

std::string bridge_head(const std::string& channel, const std::string& framing) {
  return "POST /_ipc/" + channel + " HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nContent-Type: application/json\r\n" + framing +
         "\r\n\r\n";
}

// A JSON argument list of exactly size bytes.
std::string json_body(std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; }

testing_support::RawAnswer bridge_call(std::uint16_t port, const std::string& target, const std::string& body) {
  return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
}

// The server in a child process whose descriptor limit is 1024, soft and hard, with a database
// for the bridge and a 16 MiB file. The child ends (its folders removed) when this object
// closes its end of the stop pipe.
class ChildServer {
 public:
  static constexpr std::uint64_t kBigFile = 16 * kMiB;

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
        served.app.manage<db::Db>(testing_support::open_or_fail(served.outside() / "player.db"));
        served.put("big.bin", std::string(kBigFile, 'x'));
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
    timeval wait{60, 0};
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
                                     std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Client ends closed when the test ends.
struct HeldSockets {
  std::vector<int> fds;
  ~HeldSockets() {
    for (int fd : fds) ::close(fd);
  }
};

// A connection of the page's own that the server is answering: a large file, read slowly.
class SlowDownload {
 public:
  explicit SlowDownload(std::uint16_t port) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    timeval limit{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    boost::asio::write(socket_, boost::asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n")));
    parser_.body_limit(1ull << 31);
    boost::beast::http::read_header(socket_, buffer_, parser_);
  }
  // The bytes of the body, once read to its end.
  std::size_t finish() {
    boost::beast::http::read(socket_, buffer_, parser_);
    return parser_.get().body().size();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::string_body> parser_;
};

// A keep-alive connection of the page's own that has been answered before.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  unsigned health() {
    boost::asio::write(socket_, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:9443\r\n\r\n")));
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.get().result_int();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

TEST(ServerLimits, HeldBodiesAndConnectionsLeaveTheBridgeAnswering) {
  // 1,100 client ends and a few more in this process.
  if (!raise_descriptor_limit(1400)) GTEST_SKIP() << "hard descriptor limit below 1400";
  struct Attack {
    const char* name;
    std::function<void(std::uint16_t port, std::vector<int>& held)> start;
    bool held_requests = true;  // each holds a request begun: ended on the body's limit
  };
  const std::string chunked = bridge_head("getdata", "Transfer-Encoding: chunked") + "400\r\n" + std::string(1024, ' ');
  const std::string slow = bridge_head("getdata", "Content-Length: 16777216") + std::string(16 * kMiB - 1, ' ');
  const std::string held_head = bridge_head("getSlideDuration", "Content-Length: 100");
  const Attack attacks[] = {
      {"four stalled chunked bodies",
       [&](std::uint16_t port, std::vector<int>& held) {
         for (int i = 0; i < 4; ++i) {
           held.push_back(connect_to(port));
           ASSERT_TRUE(send_all(held.back(), chunked));
         }
       }},
      {"four slow 16 MiB bodies, one byte short",
       [&](std::uint16_t port, std::vector<int>& held) {
         for (int i = 0; i < 4; ++i) {
           held.push_back(connect_to(port));
           ASSERT_TRUE(send_all(held.back(), slow));
         }
       }},
      {"1,100 held POST headers",
       [&](std::uint16_t port, std::vector<int>& held) {
         for (int i = 0; i < 1100; ++i) {
           const int fd = connect_to(port);
           if (fd < 0) continue;
           held.push_back(fd);
           (void)send_all(fd, held_head);  // may already have been closed to make room
         }
         EXPECT_GT(held.size(), 1000u);
       }},
      {"1,100 idle connections, more than the server has descriptors",
       [&](std::uint16_t port, std::vector<int>& held) {
         for (int i = 0; i < 1100; ++i)
           if (const int fd = connect_to(port); fd >= 0) held.push_back(fd);
         EXPECT_GT(held.size(), 1000u);
       },
       false},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    ChildServer server;
    ASSERT_NE(server.port, 0);
    KeptConnection kept(server.port);
    ASSERT_EQ(kept.health(), 200u);
    SlowDownload download(server.port);

    HeldSockets held;
    attack.start(server.port, held.fds);
    // Each probe is bounded by the client's own read limit.
    for (int round = 0; round < 3; ++round) {
      const auto health = http_get(server.port, "/health");
      EXPECT_EQ(health.status, 200u);
      EXPECT_EQ(health.body, "ok");
      const auto duration = bridge_call(server.port, "/_ipc/getSlideDuration?id=12", "[]");
      EXPECT_EQ(duration.status, 200u);
      EXPECT_EQ(duration.body, "14");
    }
    // The page's own connections were not closed to make room.
    EXPECT_EQ(kept.health(), 200u);
    EXPECT_EQ(download.finish(), ChildServer::kBigFile);
    // Held requests end on the server's own time limits.
    const auto all_ended = [&] {
      for (int fd : held.fds)
        if (!ended_by_server(fd)) return false;
      return true;
    };
    if (attack.held_requests) {
      EXPECT_TRUE(testing_support::eventually(all_ended, std::chrono::seconds(90), std::chrono::milliseconds(500)));
    }
  }
}

TEST(ServerLimits, BodiesBeyondTheSharedBudgetAreRefused) {
  // The held bodies stay however long a loaded machine takes to send them: their time limits
  // have a test of their own.
  server::ConnectionLimits patient;
  patient.read_timeout = std::chrono::minutes(10);
  patient.body_stall_timeout = std::chrono::minutes(10);
  testing_support::ServedSlides s([](server::LocalServerState& st) { return server::make_local_service(st); }, 0, patient);
  const auto held = [&] { return s.admission->body_bytes_held(); };
  const auto holds = [&](std::uint64_t bytes) {
    return testing_support::eventually([&] { return held() == bytes; }, std::chrono::seconds(60));
  };
  // Four bodies one byte short of the largest, then one that takes exactly what is left.
  const std::string head = bridge_head("makeModuleNotReady", "Content-Length: 16777216");
  const std::uint64_t each = 16 * kMiB - 1;
  HeldSockets holders;
  for (int i = 0; i < 4; ++i) {
    holders.fds.push_back(connect_to(s.port));
    ASSERT_TRUE(send_all(holders.fds.back(), head + std::string(each, ' ')));
  }
  ASSERT_TRUE(holds(4 * (each - server::kUncountedBody))) << held();
  const std::uint64_t rest = server::kBodyBudget - held();
  holders.fds.push_back(connect_to(s.port));
  ASSERT_TRUE(send_all(holders.fds.back(), head + std::string(server::kUncountedBody + rest, ' ')));
  ASSERT_TRUE(holds(server::kBodyBudget)) << held();

  struct Probe {
    std::size_t body;
    unsigned status;
  };
  for (const Probe p : {Probe{2, 200}, Probe{server::kUncountedBody, 200}, Probe{server::kUncountedBody + 1, 503}}) {
    EXPECT_EQ(bridge_call(s.port, "/_ipc/makeModuleNotReady", json_body(p.body)).status, p.status) << p.body;
  }
  EXPECT_EQ(http_get(s.port, "/health").status, 200u);
  EXPECT_EQ(held(), server::kBodyBudget);

  // The budget comes back with the connections.
  for (int fd : holders.fds) ::close(fd);
  holders.fds.clear();
  ASSERT_TRUE(holds(0)) << held();
  EXPECT_EQ(bridge_call(s.port, "/_ipc/makeModuleNotReady", json_body(kMiB)).status, 200u);
}

TEST(ServerLimits, BodyLeasesArePaidAsBytesArrive) {
  server::Admission admission(8, 100);
  server::Admission::BodyLease first = admission.body_lease();
  EXPECT_TRUE(first.cover(server::kUncountedBody));
  EXPECT_EQ(admission.body_bytes_held(), 0u);
  EXPECT_TRUE(first.cover(server::kUncountedBody + 60));
  {
    server::Admission::BodyLease second = admission.body_lease();
    EXPECT_FALSE(second.cover(server::kUncountedBody + 41));
    EXPECT_EQ(second.held(), 0u);
    EXPECT_TRUE(second.cover(server::kUncountedBody + 40));
    EXPECT_EQ(admission.body_bytes_held(), 100u);
    EXPECT_TRUE(second.cover(server::kUncountedBody));  // never shrinks below what it took
    EXPECT_EQ(admission.body_bytes_held(), 100u);
  }
  EXPECT_EQ(admission.body_bytes_held(), 60u);
  EXPECT_TRUE(server::Admission::BodyLease().cover(std::uint64_t{1} << 40));
}

TEST(ServerLimits, AtTheCapTheConnectionLeastInProgressGoesFirst) {
  // Three places; A, B and C are admitted in that order, then each step in turn: "+" progress,
  // ">" answering, "." answered. A fourth connection then closes the expected one.
  struct Case {
    std::vector<std::string> steps;
    char closed;
  };
  const Case cases[] = {
      {{}, 'A'},
      {{"A+"}, 'B'},
      {{"A.", "B."}, 'C'},  // answered before: after those never answered, however recent
      {{"C>", "A.", "B."}, 'A'},
      {{"A>", "B>", "C."}, 'C'},        // being answered: last of all
      {{"A>", "B>", "C>", "A+"}, 'B'},  // among those, the least progress
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    server::Admission admission(3, server::kBodyBudget);
    std::vector<std::unique_ptr<server::Admission::Slot>> slots;
    std::string closed;
    for (char name : std::string("ABC")) {
      slots.push_back(admission.admit(io.get_executor()));
      slots.back()->set_closer([&closed, name] { closed += name; });
    }
    for (const std::string& step : c.steps) {
      server::Admission::Slot& slot = *slots[static_cast<std::size_t>(step[0] - 'A')];
      if (step[1] == '+') slot.progress();
      if (step[1] == '>') slot.answering();
      if (step[1] == '.') slot.answered();
    }
    auto fourth = admission.admit(io.get_executor());
    ASSERT_TRUE(fourth);
    io.poll();
    EXPECT_EQ(closed, std::string(1, c.closed)) << testing::PrintToString(c.steps);
    for (auto& slot : slots) slot->set_closer(nullptr);
  }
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
