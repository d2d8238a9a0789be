/*
 * Checks how video_fetches.h counts a host's fetches of one file. It runs a table of fetches and
 * player ends, each with the bytes that should count, checks the log's wording for a fetch left
 * out and one counted, and over real https checks what a paced host records for a whole fetch, a
 * range and a reader that stops early. Times are seconds after t0, turned into clock points by
 * at().
 */
#include "video_fetches.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace screen_watch {
namespace {

const FetchClock::time_point t0{};

// duration_cast truncates a fractional second to the clock's tick, so at(15) is t0 plus exactly 15
// s.
FetchClock::time_point at(double s) {
  return t0 + std::chrono::duration_cast<FetchClock::duration>(std::chrono::duration<double>(s));
}

Fetch fetch(std::string range, double from_s, double last_s, std::size_t bytes, bool complete) {
  return {.range = std::move(range), .start = at(from_s), .last_write = at(last_s), .bytes = bytes, .complete = complete};
}

TEST(VideoFetches, OnlyAFillThatDiedWithThePlayerIsLeftOut) {
  constexpr std::size_t kSize = 1000;
  struct Case {
    const char* what;
    std::vector<Fetch> fetches;
    std::vector<double> ends_s;
    std::size_t counted;
  };
  // Each end excuses an unfinished fetch only inside start to last write plus kFetchEndSlack. In
  // the first case the fill ran 10 to 14, so the window is 10 to 17; the end at 15 falls in it,
  // leaving kSize. An end at 9 is before the start, and one at 30 is past 17, so both count 400
  // more. A complete fetch never gets excused.
  const std::vector<Case> cases = {
      {"a fill cut by a power cut, then the whole file again",
       {fetch("", 10, 14, 400, false), fetch("", 20, 30, kSize, true)}, {15}, kSize},
      {"an end before the fill began excuses nothing",
       {fetch("", 10, 14, 400, false), fetch("", 20, 30, kSize, true)}, {9}, kSize + 400},
      {"an end long after the fill stopped (a fill stopped unread) excuses nothing",
       {fetch("", 10, 14, 400, false), fetch("", 40, 50, kSize, true)}, {30}, kSize + 400},
      {"a second whole fetch while the player lives",
       {fetch("", 10, 20, kSize, true), fetch("", 30, 40, kSize, true)}, {}, 2 * kSize},
      {"a complete fetch is counted even when the player ended during it",
       {fetch("", 10, 20, kSize, true), fetch("", 30, 40, kSize, true)}, {20}, 2 * kSize},
      {"far ranges read again count", {fetch("bytes=500-", 10, 12, 500, true), fetch("bytes=500-", 20, 22, 500, true)},
       {}, kSize},
  };
  for (const auto& c : cases) {
    std::vector<FetchClock::time_point> ends;
    for (double s : c.ends_s) ends.push_back(at(s));
    EXPECT_EQ(counted_bytes(c.fetches, ends), c.counted) << c.what;
  }
}

TEST(VideoFetches, TheLogNamesEachRequestAndWhyItWasLeftOut) {
  const std::vector<Fetch> fetches = {fetch("", 10, 14, 400, false), fetch("bytes=500-", 20, 22, 500, true)};
  // With since at t0, the log's times read as the seconds given, and the end at 15 lies inside 10
  // to 17.
  const std::string log = fetch_log(fetches, {at(15)}, t0);
  EXPECT_NE(log.find("range \"whole\": 400 bytes, 10.0 s to 14.0 s, ended short by a player end (not counted)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("range \"bytes=500-\": 500 bytes, 20.0 s to 22.0 s, complete"), std::string::npos) << log;
  EXPECT_NE(log.find("player ended at: 15.0 s"), std::string::npos) << log;
}

// The host's record over real https: a whole fetch and a range sent to their ends, and a fetch
// whose reader went away after its first pieces ended short.
TEST(VideoFetches, TheHostRecordsWhatEachRequestGot) {
  testing_support::TempDir keys;
  const testing_support::TlsFiles tls = testing_support::make_test_tls(keys.path());
  // Paced, so the reader that goes away does so long before the host could have sent it all.
  const std::string body(8 << 20, 'v');
  testing_support::PacedHost host(tls, {{"/film.webm", body}}, 32 << 20);
  httplib::SSLClient client("127.0.0.1", host.port());
  client.set_ca_cert_path(tls.ca_cert.c_str());

  ASSERT_EQ(client.Get("/film.webm")->body.size(), body.size());
  ASSERT_EQ(client.Get("/film.webm", {{"Range", "bytes=1000-"}})->body.size(), body.size() - 1000);
  std::size_t got = 0;
  // The receiver returns false once 100 KiB has arrived, which cancels the transfer, so the result
  // converts to false.
  EXPECT_FALSE(client.Get("/film.webm", [&](const char*, std::size_t n) {
    got += n;
    return got < 100 * 1024;
  }));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host notices the reader gone
  const auto fetches = host.fetches("/film.webm");
  // The host lists the fetches in the order they were asked for: whole, range, cancelled.
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_TRUE(fetches[0].complete);
  EXPECT_EQ(fetches[0].bytes, body.size());
  EXPECT_EQ(fetches[1].range, "bytes=1000-");
  EXPECT_TRUE(fetches[1].complete);
  EXPECT_EQ(fetches[1].bytes, body.size() - 1000);
  EXPECT_FALSE(fetches[2].complete);
  EXPECT_LT(fetches[2].bytes, body.size());
  EXPECT_GE(fetches[2].last_write, fetches[2].start);
}

}  // namespace
}  // namespace screen_watch
