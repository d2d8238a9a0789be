/*
 * Tests the single-instance lock and hand-over socket inside a temporary run directory. acquire
 * either takes the lock and becomes Primary, hands its launch request to the running holder over
 * the socket (HandedOver), or reports Unreachable with a note when the holder does not answer. In
 * each test the primary calls serve with a runtime and a callback, and only then does a later
 * acquire hand over. Inbox gathers the delivered requests under a mutex so a test can wait for a
 * count. ForeignLock takes the lock file by flock the way another process would, to stand in for a
 * predecessor that is still exiting or a holder without a socket.
 */
#include "shell/single_instance.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/runtime.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using shell::LaunchRequest;
using shell::SingleInstance;
using Role = SingleInstance::Role;

namespace {

// Collects the hand-overs that reach a primary.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LaunchRequest> got;

  // The lambda captures this, so the Inbox must outlive the serving primary; each request is
  // appended under the mutex and every waiter is woken.
  std::function<void(LaunchRequest)> callback() {
    return [this](LaunchRequest r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      changed.notify_all();
    };
  }
  // False when fewer than n requests came within the timeout; the predicate also counts requests
  // that arrived before the wait began.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return got.size() >= n; });
  }
};

// The lock held the way another process would hold it.
struct ForeignLock {
  explicit ForeignLock(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // O_CREAT makes the lock file before any acquire has, and the EXPECT fails the test if the
    // lock was somehow already taken.
    fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~ForeignLock() { release(); }
  // Closing the descriptor is what drops the flock and lets a waiting acquire win; resetting fd
  // keeps the destructor from closing it twice.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

TEST(SingleInstance, ALaterLaunchHandsItsCommandLineToTheRunningCopy) {
  testing_support::TempDir dir;
  shell::Runtime rt;
  Inbox inbox;
  auto first = SingleInstance::acquire({dir / "run", 100ms}, {{"/opt/orvanteel"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role(), Role::Primary);
  EXPECT_EQ(first->note(), "");
  first->serve(rt, inbox.callback());

  const LaunchRequest launch{{"/opt/orvanteel", "--kiosk", "two words"}, "/home/screen"};
  auto second = SingleInstance::acquire({dir / "run", 100ms}, launch);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.got[0].args, launch.args);
  EXPECT_EQ(inbox.got[0].cwd, launch.cwd);

  // The running copy keeps serving.
  auto third = SingleInstance::acquire({dir / "run", 50ms}, {{"x"}, "/"});
  EXPECT_EQ(third->role(), Role::HandedOver);
  EXPECT_TRUE(inbox.wait_for_count(2));
}

TEST(SingleInstance, ASocketFileLeftByACopyThatDiedIsReplaced) {
  testing_support::TempDir dir;
  const auto run = dir / "run";
  std::filesystem::create_directories(run);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (run / "instance.sock").c_str());
    // Bound but never listening, then closed: the socket file stays and refuses connections, as
    // after a primary that died.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  shell::Runtime rt;
  Inbox inbox;
  auto first = SingleInstance::acquire({run, 100ms}, {{"a"}, "/"});
  ASSERT_EQ(first->role(), Role::Primary);
  EXPECT_EQ(first->note(), "");
  first->serve(rt, inbox.callback());
  auto second = SingleInstance::acquire({run, 100ms}, {{"b"}, "/"});
  EXPECT_EQ(second->role(), Role::HandedOver);
  EXPECT_TRUE(inbox.wait_for_count(1));
}

TEST(SingleInstance, AStartWaitsForAPredecessorThatIsStillExiting) {
  testing_support::TempDir dir;
  ForeignLock old(dir / "run");
  std::thread exiting([&] {
    std::this_thread::sleep_for(400ms);
    old.release();
  });
  // The 2000ms allowance outlasts the 400ms the other thread holds the lock, so acquire keeps
  // waiting and ends as Primary, not Unreachable.
  auto next = SingleInstance::acquire({dir / "run", 2000ms}, {{"a"}, "/"});
  exiting.join();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->role(), Role::Primary);
}

TEST(SingleInstance, AHolderThatDoesNotListenIsReportedNotJoined) {
  testing_support::TempDir dir;
  ForeignLock holder(dir / "run");
  auto launch = SingleInstance::acquire({dir / "run", 50ms}, {{"a"}, "/"});
  ASSERT_TRUE(launch) << launch.error();
  // The lock is held but nothing listens, so the connect fails and the note says so.
  EXPECT_EQ(launch->role(), Role::Unreachable);
  EXPECT_NE(launch->note().find("connect"), std::string::npos) << launch->note();
}

TEST(SingleInstance, HandOversFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  shell::Runtime rt;
  Inbox inbox;
  auto first = SingleInstance::acquire({dir / "run", 100ms}, {{"a"}, "/"});
  ASSERT_EQ(first->role(), Role::Primary);
  first->serve(rt, inbox.callback());
  ::chmod((dir / "run" / "instance.sock").c_str(), 0777);

  // The child exits 2 if setuid fails and 3 if connect fails; the parent demands 0, so the request
  // really was sent as the other user.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "run" / "instance.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    const char msg[] = R"({"args":["intruder"],"cwd":"/"})";
    // The refusal may close the connection before this arrives.
    (void)::send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refused request never reaches the inbox; the own-user launch afterwards shows serving went
  // on, and its request is the first received.
  EXPECT_FALSE(inbox.wait_for_count(1, 500ms));

  auto mine = SingleInstance::acquire({dir / "run", 50ms}, {{"mine"}, "/"});
  EXPECT_EQ(mine->role(), Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"mine"});
}

}  // namespace
