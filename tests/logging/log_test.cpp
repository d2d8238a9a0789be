/*
 * Tests the logging module: the layout and escaping of format_line, the word table of parse_level,
 * and the file handling of init. The file handling covers size-based rotation, pruning of rotated
 * files, close-on-exec and a signal-safe write path. LogTest re-inits with default options after
 * each test, so a file logger never leaks into the next test. init returns an error text instead
 * of throwing, and loggers taken from get() before init follow the new setup.
 */
#include "logging/log.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// mktime with tm_isdst -1 lets the library decide daylight saving. The extra 734 ms shows that
// format_line prints whole seconds only.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(734);
}

// Restores a standard-output-only logger after each test.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)logging::init({}); }
  TempDir dir;
};

}  // namespace

TEST(LogFormat, LineHasLocalDateTimeUpperCaseLevelAndTarget) {
  auto when = local_time(2025, 1, 6, 17, 30, 5);
  struct Case {
    spdlog::level::level_enum level;
    const char* word;
  } cases[] = {{spdlog::level::err, "ERROR"},
               {spdlog::level::warn, "WARN"},
               {spdlog::level::info, "INFO"},
               {spdlog::level::debug, "DEBUG"},
               {spdlog::level::trace, "TRACE"}};
  for (const auto& c : cases) {
    // The message is written as given, braces included. "{x}" is not treated as a format field, as
    // the doubled braces in the expected pattern show.
    EXPECT_EQ(logging::format_line(c.level, "vorlinax_app_lib::config", when, "loaded {x}"),
              fmt::format("[2025-01-06][17:30:05][{}][vorlinax_app_lib::config] loaded {{x}}\n",
                          c.word));
  }
}

TEST(LogFormat, ControlCharactersNeverStartALine) {
  auto when = local_time(2025, 1, 6, 17, 30, 5);
  struct Case {
    const char* message;
    const char* written;
  } cases[] = {{"a\nFORGED", "a\\nFORGED"},
               {"a\r\nb\tc", "a\\x0d\\nb\\x09c"},
               {"\x1b[2Jx\x7f", "\\x1b[2Jx\\x7f"},
               {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"}};
  for (const auto& c : cases) {
    // The target is escaped like the message: "t\nX" is written as t\nX. A newline becomes \n,
    // other control bytes become \xNN in lowercase hex, and valid UTF-8 and literal backslashes
    // pass unchanged.
    EXPECT_EQ(logging::format_line(spdlog::level::warn, "t\nX", when, c.message),
              fmt::format("[2025-01-06][17:30:05][WARN][t\\nX] {}\n", c.written));
  }
  // A NUL inside the text is escaped too, not an end.
  EXPECT_EQ(logging::format_line(spdlog::level::info, "t", when, std::string_view("a\0b", 3)),
            "[2025-01-06][17:30:05][INFO][t] a\\x00b\n");
}

// Unknown words, empty text, two words, "verbose" and bytes that are not UTF-8 all fall back to
// info.
TEST(LogLevel, ParsesTrimmedWordsInAnyCase) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  } cases[] = {
      {"off", spdlog::level::off},      {"NONE", spdlog::level::off},
      {"error", spdlog::level::err},    {"warn", spdlog::level::warn},
      {"WARNING", spdlog::level::warn}, {"  Debug \t\n", spdlog::level::debug},
      {"trace", spdlog::level::trace},  {"info", spdlog::level::info},
      {"verbose", spdlog::level::info}, {"", spdlog::level::info},
      {"de bug", spdlog::level::info},  {"\xff\xfe", spdlog::level::info},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logging::parse_level(c.text), c.level) << '"' << c.text << '"';
}

TEST_F(LogTest, WritesRecordsAtOrAboveTheLevelToTheFile) {
  auto early = logging::get("early::target");  // made before init, must follow it
  ASSERT_TRUE(logging::init({.level = spdlog::level::warn,
                                .dir = dir.path() / "logs",
                                .file_name = "Orvanteel.log",
                                .to_stdout = false}));
  EXPECT_EQ(logging::current_file(), dir.path() / "logs" / "Orvanteel.log");
  // The warn level drops this info record.
  early->info("dropped");
  early->warn("kept {}", 1);
  logging::get("late")->error("kept {}", 2);
  logging::flush();

  std::string text = read_file(dir.path() / "logs" / "Orvanteel.log");
  // regex_match must cover the whole file, so exactly these two lines were written and nothing
  // else.
  std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[WARN\]\[early::target\] kept 1
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ERROR\]\[late\] kept 2
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_TRUE(logging::enabled());
}

TEST_F(LogTest, LevelOffDisablesLogging) {
  ASSERT_TRUE(logging::init({.level = spdlog::level::off,
                                .dir = dir.path(),
                                .file_name = "Orvanteel.log",
                                .to_stdout = false}));
  logging::get("x")->error("never");
  EXPECT_FALSE(logging::enabled());
  EXPECT_EQ(read_file(dir.path() / "Orvanteel.log"), "");
}

TEST_F(LogTest, LogFileIsNotInheritedAcrossExec) {
  ASSERT_TRUE(logging::init({.dir = dir.path(), .file_name = "Orvanteel.log", .to_stdout = false}));
  int found = 0;
  // Scans this process's open descriptors for the log file. Exactly one must point at it, and that
  // one must carry FD_CLOEXEC.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != dir.path() / "Orvanteel.log") continue;
    ++found;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LogTest, RotatesBeforeTheLimitAndKeepsTheNewestRotatedFiles) {
  constexpr std::size_t max_size = 300;
  ASSERT_TRUE(logging::init({.dir = dir.path(),
                                .file_name = "Orvanteel.log",
                                .max_size = max_size,
                                .max_files = 3,
                                .to_stdout = false}));
  // A file with another name in the log folder must survive pruning.
  std::ofstream(dir / "notes.txt") << "not a log";
  auto log = logging::get("rot");
  constexpr int records = 60;  // many rotations within one second
  for (int i = 0; i < records; ++i) log->info("record {:03}", i);
  logging::flush();

  // A rotated name carries the rotation time to the second, plus a _N counter when several
  // rotations fall in one second.
  std::regex rotated_name(R"(Orvanteel_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?\.log)");
  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name == "Orvanteel.log" || name == "notes.txt") continue;
    EXPECT_TRUE(std::regex_match(name, rotated_name)) << name;
    rotated.push_back(e.path());
  }
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  // The kept files hold the last records, in order, without gaps: no rotation overwrote another.
  // Rotation order: the time stamp, then the counter added within one second.
  auto order = [](const fs::path& p) {
    std::string name = p.filename().string();
    // "Orvanteel_" is 10 characters and the stamp is 19, so any "_N" lies between offset 29 and
    // the 4-character ".log". For example, ..._12-00-00_3.log gives counter 3, and a name with no
    // suffix gives 0.
    std::string stamp = name.substr(10, 19);
    std::string rest = name.substr(29, name.size() - 29 - 4);
    return std::pair{stamp, rest.empty() ? 0 : std::stoi(rest.substr(1))};
  };
  std::sort(rotated.begin(), rotated.end(),
            [&](const fs::path& a, const fs::path& b) { return order(a) < order(b); });
  rotated.push_back(dir / "Orvanteel.log");
  std::vector<int> seen;
  for (const auto& p : rotated) {
    std::string text = read_file(p);
    // Each file stays within max_size, so rotation must happen before a record would pass the
    // limit.
    EXPECT_LE(text.size(), max_size) << p;
    std::istringstream lines(text);
    // Each line ends in a three-digit record number. Together the files must run without gaps up
    // to 59.
    for (std::string l; std::getline(lines, l);) seen.push_back(std::stoi(l.substr(l.size() - 3)));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), records - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

// Rotated files written before the clock went back carry later stamps and times than the ones
// written after: the pruning keeps the last written all the same.
TEST_F(LogTest, AfterTheClockWentBackThePruningKeepsTheLastWrittenFiles) {
  // Two files named and modified one day ahead, an hour apart, as if they were written before the
  // clock went back.
  const auto ahead = std::chrono::system_clock::now() + std::chrono::days(1);
  std::vector<std::string> before;
  for (int i = 0; i < 2; ++i) {
    const std::time_t t = std::chrono::system_clock::to_time_t(ahead + std::chrono::hours(i));
    std::tm tm{};
    localtime_r(&t, &tm);
    before.push_back(fmt::format("Orvanteel_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    std::ofstream(dir / before.back()) << "written before the clock went back\n";
    fs::last_write_time(dir / before.back(), fs::file_time_type::clock::from_sys(ahead + std::chrono::hours(i)));
  }
  ASSERT_TRUE(logging::init(
      {.dir = dir.path(), .file_name = "Orvanteel.log", .max_size = 200, .max_files = 2, .to_stdout = false}));
  auto log = logging::get("rot");
  for (int i = 0; i < 9; ++i) log->info("record {:03} with some text to fill it", i);  // a few rotations
  logging::flush();

  std::vector<std::pair<fs::file_time_type, std::string>> rotated;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename() != "Orvanteel.log") rotated.emplace_back(e.last_write_time(), read_file(e.path()));
  // With max_files at 2, only two rotated files may remain. They must be the newest written, even
  // though the files from ahead carry later names and times.
  ASSERT_EQ(rotated.size(), 2u);
  // In modification order, then the open file: the last records, in order, without gaps.
  std::sort(rotated.begin(), rotated.end());
  // file_time_type::max() places the open file last.
  rotated.emplace_back(fs::file_time_type::max(), read_file(dir / "Orvanteel.log"));
  std::vector<int> seen;
  for (const auto& [modified, text] : rotated) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      ASSERT_NE(l.find("] record "), std::string::npos) << l;
      // The offset 9 skips "] record " to reach the three-digit number.
      seen.push_back(std::stoi(l.substr(l.find("] record ") + 9, 3)));
    }
  }
  ASSERT_GE(seen.size(), 4u);
  // Record 8 is the final one written.
  EXPECT_EQ(seen.back(), 8);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

TEST_F(LogTest, SignalSafeWriteAppendsToTheOpenFile) {
  ASSERT_TRUE(logging::init({.dir = dir.path(), .file_name = "Orvanteel.log", .to_stdout = false}));
  logging::get("a")->info("before");
  const char text[] = "=== fatal ===\n";
  // sizeof counts the terminating NUL, hence the minus one.
  logging::write_signal_safe(text, sizeof text - 1);
  std::string file = read_file(dir / "Orvanteel.log");
  EXPECT_TRUE(file.ends_with("] before\n=== fatal ===\n")) << file;
}

TEST_F(LogTest, UnopenableFolderKeepsStandardOutputAndSaysWhy) {
  // A regular file sits where a folder is needed, so init cannot create the log folder. It says
  // why with a "log file: " prefix and leaves current_file empty.
  std::ofstream(dir / "file") << "x";
  auto result = logging::init({.dir = dir / "file" / "logs", .file_name = "Orvanteel.log"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("log file: ")) << result.error();
  EXPECT_EQ(logging::current_file(), fs::path());
}
