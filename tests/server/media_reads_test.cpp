// Copies of the media cache that pages read through the local server are marked used (their
// access time, never their Last-Modified), and count as being read while their answer goes
// out, so making room never takes them.

#include "server/media_reads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fetch/media_cache.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/served_slides.h"

namespace fs = std::filesystem;

namespace {

struct timespec times_of(const fs::path& file, bool access) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return access ? st.st_atim : st.st_mtim;
}

// A connection that asks for target and reads only the first bytes of the answer.
int ask_and_stall(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char head[64];
  EXPECT_GT(::recv(fd, head, sizeof head, 0), 0);
  return fd;
}

}  // namespace

TEST(MediaCopyReads, AnAnswerMarksItsCopyUsedAndHoldsItUntilItHasGoneOut) {
  testing_support::ServedSlides s;
  s.app.manage<fetch::MediaFetchLocks>();
  auto& locks = s.app.state<fetch::MediaFetchLocks>();
  s.put("media-cache/7/small.jpg", "jpeg");
  const fs::path small = s.slides() / "media-cache" / "7" / "small.jpg";
  const timespec long_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, small.c_str(), long_ago, 0), 0);

  for (const char* range : {"", "bytes=1-2"}) {
    SCOPED_TRACE(range);
    testing_support::Headers headers;
    if (*range) headers.push_back({"Range", range});
    const auto answer = testing_support::http_get(s.port, "/media-cache/7/small.jpg", headers);
    EXPECT_EQ(answer.status, *range ? 206u : 200u);
    EXPECT_GT(times_of(small, true).tv_sec, long_ago[0].tv_sec + 3000);
    EXPECT_EQ(times_of(small, false).tv_sec, long_ago[1].tv_sec);  // Last-Modified stays
    ASSERT_EQ(::utimensat(AT_FDCWD, small.c_str(), long_ago, 0), 0);
  }

  // A video the page has not read to its end yet (larger than any socket buffer).
  const fs::path video = s.slides() / "media-cache" / "7" / "video.mp4";
  std::ofstream(video).close();
  fs::resize_file(video, std::uintmax_t{256} << 20);
  const int page = ask_and_stall(s.port, "/media-cache/7/video.mp4");
  EXPECT_FALSE(locks.remove_unless_read(video));
  EXPECT_TRUE(fs::exists(video));
  ::close(page);
  EXPECT_TRUE(testing_support::eventually([&] { return locks.remove_unless_read(video); }));
  EXPECT_FALSE(fs::exists(video));
}
