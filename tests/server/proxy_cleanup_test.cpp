// The proxy-cache cleanup on an injected clock and sleeper: when its passes run and which
// entries they take.

#include "server/proxy_cleanup.h"

#include <expected>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An instant with a fraction, so seconds and nanoseconds both count.
const util::SysTime kNow = util::SysTime(std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(500'000'000));

void touch(const fs::path& path, util::SysTime modified, bool follow = true) {
  const auto since = modified.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {{secs.count(), static_cast<long>((since - secs).count())},
                             {secs.count(), static_cast<long>((since - secs).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(const fs::path& path, util::SysTime modified) {
  std::ofstream(path) << "x";
  touch(path, modified);
}

TEST(ProxyCacheCleanup, AgeRuleOnEveryEntry) {
  testing_support::TempDir dir;
  const fs::path cache = dir / "proxy-cache";
  fs::create_directories(cache);
  const fs::path target = dir / "target";
  make_file(target, kNow - 100h);
  make_file(cache / "exactly-a-day", kNow - 86'400s);
  make_file(cache / "a-day-and-a-second", kNow - 86'401s);
  make_file(cache / "a-day-and-a-nanosecond", kNow - 86'400s - 1ns);
  make_file(cache / "young", kNow - 10s);
  make_file(cache / "future", kNow + 1000h);
  fs::create_directories(cache / "old-folder");
  touch(cache / "old-folder", kNow - 100h);
  // An old link to a young file goes as a link; an old file behind a young link stays.
  fs::create_symlink(target, cache / "old-link");
  touch(cache / "old-link", kNow - 100h, false);
  fs::create_symlink(cache / "young", cache / "young-link");
  touch(cache / "young-link", kNow, false);
  make_file(cache / "young", kNow - 10s);

  EXPECT_EQ(server::remove_stale_entries(cache, kNow, 86'400s), 3u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"exactly-a-day", "young", "future", "old-folder", "young-link"}));
  EXPECT_TRUE(fs::exists(target));

  EXPECT_EQ(server::remove_stale_entries(dir / "missing", kNow, 86'400s), 0u);
}

TEST(ProxyCacheCleanup, ExpiredAndFutureDatedEntriesGoWithTheirBodies) {
  testing_support::TempDir dir;
  const fs::path cache = dir / "proxy-cache";
  fs::create_directories(cache);
  const std::uint64_t now = 1'800'000'000;
  struct Case {
    std::string name;
    std::uint64_t fetched_at;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"fresh", now - 59, true},
      {"as old as its lifetime", now - 60, false},
      {"long expired", now - 3600, false},
      // The clock went back: a short step keeps the entry, a step of its lifetime or more does not.
      {"dated a little after the pass", now + 59, true},
      {"dated its lifetime after the pass", now + 60, false},
  };
  const auto key = [](std::size_t i) { return std::string(63, 'a') + static_cast<char>('0' + i); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    make_file(cache / (key(i) + ".bin"), kNow - 10s);
    std::ofstream(cache / (key(i) + ".json"))
        << R"({"content_type":"text/plain","status":200,"fetched_at":)" << cases[i].fetched_at << "}";
    touch(cache / (key(i) + ".json"), kNow - 10s);
  }
  // A body whose record is being written, and a record that does not parse: judged by age only.
  make_file(cache / (key(8) + ".bin"), kNow - 10s);
  std::ofstream(cache / (key(9) + ".json")) << "{";
  touch(cache / (key(9) + ".json"), kNow - 10s);

  EXPECT_EQ(server::remove_stale_entries(cache, kNow, 86'400s, 60), 6u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fs::exists(cache / (key(i) + ".bin")), cases[i].stays);
    EXPECT_EQ(fs::exists(cache / (key(i) + ".json")), cases[i].stays);
  }
  EXPECT_TRUE(fs::exists(cache / (key(8) + ".bin")));
  EXPECT_TRUE(fs::exists(cache / (key(9) + ".json")));
}

// A fill cut by the end of the process leaves its copy behind; the pass takes such files once no
// write can still be at them, but never the copy of a fill in flight, however long it waits.
TEST(ProxyCacheCleanup, TemporaryFilesGoUnlessAWriteMayStillBeAtThem) {
  testing_support::TempDir dir;
  const fs::path cache_dir = dir / "proxy-cache";
  fs::create_directories(cache_dir);
  server::ProxyCache cache(cache_dir);
  server::ProxyCopies copies;
  const std::string filling(64, 'f');
  auto [copy, started] = copies.join(cache, filling);
  ASSERT_TRUE(started);
  ASSERT_TRUE(copy->begin(cms::ResponseHead{200, "", {{"Content-Length", "2"}}}, "video/webm"));
  ASSERT_TRUE(copy->append("x"));
  fs::path part;
  for (const auto& e : fs::directory_iterator(cache_dir)) part = e.path();
  ASSERT_TRUE(part.filename().string().starts_with(filling + ".bin.")) << part;
  touch(part, kNow - 2h);  // its host has kept it waiting

  struct Leftover {
    std::string name;
    std::chrono::nanoseconds age;
    bool stays;
  };
  const std::string cut(64, 'c');
  const std::vector<Leftover> leftovers = {
      {cut + ".bin.00000000000000aa.tmp", 601s, false},
      {cut + ".json.00000000000000bb.tmp", 48h, false},
      {"stray.tmp", 601s, false},
      // A store or a record may still be writing it.
      {std::string(64, 'd') + ".bin.00000000000000cc.tmp", 599s, true},
  };
  for (const Leftover& l : leftovers) make_file(cache_dir / l.name, kNow - l.age);

  EXPECT_EQ(server::remove_stale_entries(cache_dir, kNow, 86'400s, 60, &cache, &copies), 3u);
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(cache_dir / l.name), l.stays) << l.name;
  ASSERT_TRUE(fs::exists(part));

  // The fill goes on to its entry.
  ASSERT_TRUE(copy->append("y"));
  copy->end(std::nullopt);
  EXPECT_EQ(copy->phase(), server::GrowingCopy::Phase::complete);
  EXPECT_EQ(testing_support::read_file(cache_dir / (filling + ".bin")), "xy");
}

class CleanupTask : public testing::Test {
 protected:
  void start(server::ProxyCleanupSources sources) {
    runtime->spawn("cleanup", server::proxy_cache_cleanup(app, 86'400s, std::move(sources)));
  }
  server::ProxyCleanupSources sources() {
    return {[this]() -> std::expected<fs::path, std::string> { return dir.path(); }, clock.fn(), sleeper.fn()};
  }
  void TearDown() override { runtime->stop(); }

  testing_support::TempDir dir;
  testing_support::ManualClock clock{kNow};
  testing_support::ManualSleeper sleeper;
  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>();
  shell::App app{runtime};
  testing_support::LogLines log{"vorlinax_app_lib::proxy"};
};

TEST_F(CleanupTask, FirstPassAfterAMinuteThenHourly) {
  const fs::path cache = dir / "proxy-cache";
  fs::create_directories(cache);
  for (const char* name : {"a.bin", "a.json", "b.bin"}) make_file(cache / name, kNow - 86'401s);
  make_file(cache / "c.json", kNow - 86'400s);
  start(sources());

  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(59s);
  EXPECT_EQ(sleeper.pending(), 1u);
  EXPECT_TRUE(fs::exists(cache / "a.bin"));  // nothing before the first minute is over

  sleeper.advance(1s);
  ASSERT_TRUE(sleeper.wait_pending(1));  // the pass ended and the hour's pause began
  EXPECT_FALSE(fs::exists(cache / "a.bin"));
  EXPECT_FALSE(fs::exists(cache / "b.bin"));
  EXPECT_TRUE(fs::exists(cache / "c.json"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info proxy cache cleanup: removed 3 stale entries"});

  // The next pass, an hour later, finds c.json a second too old; one that removes nothing logs
  // nothing.
  clock.advance(1s);
  sleeper.advance(3599s);
  EXPECT_TRUE(fs::exists(cache / "c.json"));
  sleeper.advance(1s);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_FALSE(fs::exists(cache / "c.json"));
  EXPECT_EQ(log.lines().size(), 2u);
  sleeper.advance(3600s);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(CleanupTask, MissingFolderIsQuietAndTheTaskGoesOn) {
  start(sources());
  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(60s);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_TRUE(log.lines().empty());

  // The folder appears later: the next pass cleans it.
  fs::create_directories(dir / "proxy-cache");
  make_file(dir / "proxy-cache" / "old", kNow - 200'000s);
  sleeper.advance(3600s);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_FALSE(fs::exists(dir / "proxy-cache" / "old"));
}

TEST_F(CleanupTask, UnresolvableFolderEndsTheTask) {
  auto s = sources();
  s.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("data folder: no HOME")); };
  start(std::move(s));
  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(60s);
  ASSERT_TRUE(testing_support::eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning proxy cleanup: app_data_dir: data folder: no HOME"});
  EXPECT_EQ(sleeper.pending(), 0u);
}

}  // namespace
