// The real player started on a data folder whose mirror holds an active pinned message with its
// page on disk: the pin scheduler's first evaluation (after its first wait of 60 s, as nothing
// notifies it without a CMS) sees it and the slides are derived from it.

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "db/statement.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/player_home.h"

namespace {

using namespace std::chrono_literals;

TEST(PinnedStart, TheActivePinnedMessageTakesOver) {
  testing_support::PlayerHome home;
  const auto data = home.data_dir();
  std::filesystem::create_directories(data / "slides" / "12");
  std::ofstream(data / "slides" / "12" / "index.html") << "<html></html>";
  // No CMS: requests go to a closed loopback port.
  std::ofstream(data / ".env") << "BASE_URL=http://127.0.0.1:9/api/\nCMS_URL=http://127.0.0.1:9/v4/\nQV_AUTOSTART=false\n";
  {
    db::Db db = testing_support::open_or_fail(data / "qvplayer.db");
    auto lock = db.lock();
    ASSERT_TRUE(db::run([&] {
      lock.conn().exec(
          "INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');"
          "INSERT INTO Message (Id, CompositionId, IsPinned, StartOn, Source) VALUES (12, 1, 1, '2020-01-01T00:00:00+00:00', 'pinned');");
    }));
  }

  pid_t pid = 0;
  ASSERT_EQ(home.start({}, pid), 0);
  const bool seen = testing_support::eventually([&] {
    const std::string log = home.log();
    return log.find("pin scheduler: active-pin set changed → [12] — refreshing slides") != std::string::npos &&
           log.find("derived 1 pinned slide(s) — normal playlist overridden") != std::string::npos;
  }, 120s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen) << home.log() << home.output();
}

}  // namespace
