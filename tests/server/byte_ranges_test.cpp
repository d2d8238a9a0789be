// What passes between the proxy and its upstream: the page's Range as it is sent on, and the
// upstream's Content-Range as it is read back (the static files' table covers read_range).

#include "server/byte_ranges.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteRanges, OneRangeIsPassedOnWrittenAnewAnythingElseNot) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"bytes=0-", "bytes=0-"},
      {" BYTES = 5 - 9 ", std::nullopt},  // a blank before "=" is no "bytes="
      {"Bytes=5 - 9", "bytes=5-9"},
      {"bytes=-500", "bytes=-500"},
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=9-5", std::nullopt},
      {"bytes=a-", std::nullopt},
      {"bytes=0-1\r\nX-Evil: 1", std::nullopt},
      {"items=0-1", std::nullopt},
  };
  for (const auto& [header, sent] : cases) EXPECT_EQ(server::single_range(header), sent) << header;
}

TEST(ByteRanges, AnUpstreamContentRangeIsReadStrictly) {
  const auto ok = server::read_content_range("bytes 0-99/100");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->range, (server::ByteRange{0, 99}));
  EXPECT_EQ(ok->size, 100u);
  const auto unknown = server::read_content_range("bytes 5-9/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->size);
  for (const char* bad : {"bytes 0-100/100", "bytes 9-5/100", "bytes */100", "bytes 0-1", "items 0-1/2",
                          "bytes 0-1/99999999999999999999", "bytes -1-2/3"})
    EXPECT_FALSE(server::read_content_range(bad)) << bad;
}

}  // namespace
