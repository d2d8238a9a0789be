// Power cuts during sync passes: the real player, paired with the fake CMS on loopback and given
// a large scenario, is killed (SIGKILL, its whole process group) at a random moment of a pass,
// checked, and started again, so many times. After each kill the database must pass
// "PRAGMA integrity_check" and every file under its own name in "slides" must be a whole copy of
// something the CMS served (a temporary ".part" file may remain; it is never in place). Between
// kills the CMS changes a quarter of the messages (new template and attachment bytes, a newer
// playlist), so every pass has lists to store and files to fetch or replace. A last run, not
// killed, must then finish a pass with every current file in place.
//
//   bench_powercut [kills (100)] [messages (120)] [bytes per file (262144)] [player binary]
//
// Run it through bench/powercut, which gives it an X server and a private network. SIGKILL
// keeps what the kernel had accepted; what it shows is that nothing in place is ever partial.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/asset_names.h"
#include "db/database.h"
#include "db/mirror_writes.h"
#include "fake_cms/fake_cms.h"
#include "records/records.h"
#include "util/digest.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCode = "PWRCUT7";
constexpr std::int64_t kCategory = 3;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read_all(const fs::path& file, std::uint64_t from = 0) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(from));
  return {std::istreambuf_iterator<char>(in), {}};
}

// The CMS side: the scenario, changed round by round, and every body it ever served by the
// name the player stores it under.
class Content {
 public:
  Content(int messages, std::size_t bytes) : messages_(messages), bytes_(bytes) {}

  fake_cms::Scenario initial() {
    fake_cms::Scenario s;
    s.players.push_back(json{{"Id", 1},
                             {"ActivationCode", kCode},
                             {"IsEnabled", true},
                             {"Name", "Power cut"},
                             {"RestartCron", "0 0 5 1 1 ? 2099"}});
    for (int m = 0; m < messages_; ++m) versions_.push_back({0, next_attachment_++, next_attachment_++});
    for (int i = 0; i < 3; ++i) lib_versions_.push_back(0);
    fill(s);
    return s;
  }

  // A quarter of the messages get new template bytes and new attachments; every fifth round a
  // library file changes too; the playlist becomes newer, so the lists are stored again.
  void change(fake_cms::Scenario& s, std::mt19937& rng) {
    ++round_;
    std::uniform_int_distribution<int> pick(0, messages_ - 1);
    for (int n = 0; n < messages_ / 4; ++n) {
      Version& v = versions_[static_cast<std::size_t>(pick(rng))];
      ++v.template_version;
      v.attachment_a = next_attachment_++;
      v.attachment_b = next_attachment_++;
    }
    if (round_ % 5 == 0) ++lib_versions_[static_cast<std::size_t>(round_ / 5) % lib_versions_.size()];
    fill(s);
  }

  // Whether the file at path holds bytes the CMS served under its name.
  enum class Check { whole, temporary, unknown, partial };
  Check check(const fs::path& path) const {
    const std::string name = path.filename().string();
    if (path.extension() == ".part") return Check::temporary;
    const auto it = served_.find(name);
    if (it == served_.end()) return Check::unknown;
    const auto digest = util::md5_file(path);
    return digest && it->second.contains(*digest) ? Check::whole : Check::partial;
  }

  // Every file of the current scenario, by its path under "slides", with its digest.
  const std::map<fs::path, std::string>& current() const { return current_; }
  std::size_t files() const { return current_.size(); }

 private:
  struct Version {
    int template_version = 0;
    std::int64_t attachment_a = 0;
    std::int64_t attachment_b = 0;
  };

  // Bytes that differ from every other body, also in their length's neighbourhood: a cut copy
  // never equals another whole one.
  std::string body(const std::string& what, std::size_t size) const {
    std::string out = what + "\n";
    out.reserve(size);
    std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(out));
    while (out.size() < size) {
      x = x * 1664525u + 1013904223u;
      out.push_back(static_cast<char>('a' + (x >> 24) % 26));
    }
    return out;
  }

  // A template as the CMS has them: it declares its fields and says when it is ready, so the
  // player renders its page at once; the filler (letters only) stays inside a comment.
  static std::string template_page(const std::string& filler) {
    return "<!DOCTYPE html>\n<html><body><script>\n//{{FUNCTIONS_PLACEHOLDER}}\n"
           "(function () {\n  if (typeof require !== \"function\") return;\n"
           "  var ipc = require(\"electron\").ipcRenderer;\n"
           "  var id = new URLSearchParams(location.search).get(\"id\");\n"
           "  ipc.send(\"getfields\", id, []);\n  ipc.send(\"ready-to-show-template\", id);\n})();\n"
           "</script>\n<!--\n" +
           filler + "\n--></body></html>\n";
  }

  std::string serve(std::map<std::string, std::string>& into, const std::string& key, const std::string& stored_as,
                    std::string bytes, const fs::path& under_slides) {
    std::string md5 = util::md5_hex(bytes);
    served_[stored_as].insert(md5);
    current_[under_slides] = md5;
    into[key] = std::move(bytes);
    return md5;
  }

  json message(int m, fake_cms::Scenario& s) {
    const Version& v = versions_[static_cast<std::size_t>(m)];
    const std::int64_t id = 1000 + m;
    const std::string file = fmt::format("t{}.html", id);
    const fs::path folder = std::to_string(id);
    const std::string t_md5 =
        serve(s.files, "html-template/" + file, file,
              template_page(body(fmt::format("template {} v{}", id, v.template_version), bytes_)), folder / file);
    json attachments = json::array();
    for (std::int64_t a : {v.attachment_a, v.attachment_b}) {
      const std::string path = fmt::format("uploads/a{}.png", a);
      std::string bytes = body(fmt::format("attachment {}", a), bytes_);
      const std::string hash = util::md5_hex(bytes);
      const std::string stored = db::attachment_file_name(a, hash, path);
      serve(s.images, db::attachment_image_name(a, hash, path), stored, std::move(bytes), folder / stored);
      attachments.push_back(json{{"Id", a}, {"Name", fmt::format("a{}", a)}, {"Hash", hash}, {"Path", path}});
    }
    return json{{"Id", id},
                {"Name", fmt::format("Message {}", id)},
                {"Text", fmt::format("round {}", v.template_version)},
                {"Duration", 8},
                {"SortOrder", m},
                {"IsPublished", true},
                {"MessageContentType", "Html"},
                {"Composition", {{"Id", id}, {"Name", file}, {"FileName", file}, {"Hash", upper(t_md5)}}},
                {"Attachments", attachments}};
  }

  void fill(fake_cms::Scenario& s) {
    s.files.clear();
    s.images.clear();
    current_.clear();
    json mine = json::array(), category = json::array();
    for (int m = 0; m < messages_; ++m) (m % 2 ? category : mine).push_back(message(m, s));
    s.messages = std::move(mine);
    s.category_messages[std::to_string(kCategory)] = std::move(category);

    json materials = json::array();
    for (std::size_t i = 0; i < lib_versions_.size(); ++i) {
      const std::string name = fmt::format("lib{}.js", i);
      const std::string md5 = serve(s.files, "libs/" + name, name,
                                    body(fmt::format("// lib {} v{}", i, lib_versions_[i]), bytes_ / 4),
                                    fs::path("libs") / name);
      materials.push_back(json{{"filename", name}, {"hash", upper(md5)}});
    }
    serve(s.files, "libs/materials.json", "materials.json", materials.dump(), "libs/materials.json");
    json fonts = json::array();
    for (int i = 0; i < 2; ++i) {
      // Without a hash a font is fetched once; only its presence counts afterwards.
      const std::string name = fmt::format("font{}.woff2", i);
      serve(s.files, "libs/" + name, name, body(fmt::format("font {}", i), bytes_ / 2), fs::path("fonts") / name);
      fonts.push_back(json{{"filename", name}, {"hash", nullptr}});
    }
    serve(s.files, "libs/fonts.json", "fonts.json", fonts.dump(), "fonts/fonts.json");

    const std::string module_md5 =
        serve(s.files, "html-module/clock.html", "clock.html", body("<!-- module -->", bytes_ / 4), "modules/7/clock.html");
    json category_record{{"Id", kCategory}, {"Name", "News"}};
    s.playlist = json{{"Id", 1},
                      {"Name", "Power cut"},
                      {"ModifiedOn", fmt::format("2025-01-01T00:{:02}:{:02}", round_ / 60 % 60, round_ % 60)},
                      {"PlaylistItems",
                       {{{"Id", 1}, {"SortOrder", 1}, {"MessageCategory", category_record}},
                        {{"Id", 2},
                         {"SortOrder", 2},
                         {"Module", {{"Id", 7}, {"Name", "Clock"}, {"Filename", "clock.html"}, {"Hash", upper(module_md5)}}}}}},
                      {"CustomerPlayer",
                       {{"Id", 1},
                        {"Name", "Power cut"},
                        {"MessageCategories", {category_record}},
                        {"PublishCategories", json::array()},
                        {"ModuleDuration", 30}}}};
  }

  int messages_;
  std::size_t bytes_;
  int round_ = 0;
  std::int64_t next_attachment_ = 50'000;
  std::vector<Version> versions_;
  std::vector<int> lib_versions_;
  std::map<std::string, std::set<std::string>> served_;  // by stored file name: every digest served
  std::map<fs::path, std::string> current_;
};

// The player in a data folder of its own, started in a process group of its own.
class Player {
 public:
  Player(fs::path binary, fs::path home) : binary_(std::move(binary)), home_(std::move(home)) {
    for (char** e = environ; *e; ++e) {
      const std::string_view var = *e;
      if (!var.starts_with("XDG_") && !var.starts_with("QV_") && !var.starts_with("BASE_URL=") &&
          !var.starts_with("CMS_URL="))
        env_.emplace_back(var);
    }
    env_.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env_.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    fs::create_directories(home_ / "run");
    fs::create_directories(data_dir());
  }

  fs::path data_dir() const { return home_ / "data" / "io.orvanteel.player"; }
  fs::path slides() const { return data_dir() / "slides"; }
  fs::path database() const { return data_dir() / "qvplayer.db"; }
  fs::path log_file() const { return data_dir() / "logs" / "Orvanteel.log"; }

  bool start() {
    log_from_ = fs::exists(log_file()) ? fs::file_size(log_file()) : 0;
    std::vector<std::string> args{binary_.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (home_ / "player.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, binary_.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
  }

  // The power goes: every process of the player's group at once. Waits until all are gone
  // (this process adopts the group's orphans, so it can reap them).
  void cut() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    const auto deadline = Clock::now() + 10s;
    while (::kill(-pid_, 0) == 0 && Clock::now() < deadline) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(10ms);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The log written since the last start.
  std::string log() const {
    std::uint64_t from = log_from_;
    if (fs::exists(log_file()) && fs::file_size(log_file()) < from) from = 0;  // rotated
    return read_all(log_file(), from);
  }

 private:
  fs::path binary_;
  fs::path home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::uint64_t log_from_ = 0;
};

struct Verdict {
  bool db_ok = false;
  std::string db_text;
  std::size_t whole = 0, temporary = 0, unknown = 0;
  std::vector<std::string> partial;
  bool ok() const { return db_ok && partial.empty(); }
};

Verdict inspect(const Player& player, const Content& content) {
  Verdict v;
  try {
    // Read-write, as the next start opens it: a left-over journal is rolled back or replayed first.
    SQLite::Database db(player.database().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, "PRAGMA integrity_check");
    while (st.executeStep()) {
      const std::string row = st.getColumn(0).getString();
      if (!v.db_text.empty()) v.db_text += "; ";
      v.db_text += row;
    }
    v.db_ok = v.db_text == "ok";
  } catch (const std::exception& e) {
    v.db_text = e.what();
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(player.slides(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    switch (content.check(it->path())) {
      case Content::Check::whole: ++v.whole; break;
      case Content::Check::temporary: ++v.temporary; break;
      case Content::Check::unknown: ++v.unknown; break;
      case Content::Check::partial:
        v.partial.push_back(fmt::format("{} ({} bytes)", fs::relative(it->path(), player.slides()).string(),
                                        fs::file_size(it->path())));
        break;
    }
  }
  return v;
}

// Waits until the fake CMS has been asked for the playlist (a pass has begun).
bool wait_for_pass(const fake_cms::FakeCms& cms, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    for (const auto& r : cms.requests())
      if (r.path.find("GetPlaylistHtml") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until this run's log has the end of the asset stage; the line, or nothing.
std::optional<std::string> wait_for_assets_done(const Player& player, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    const std::string log = player.log();
    if (auto at = log.find("asset sync done:"); at != std::string::npos)
      return log.substr(at, log.find('\n', at) - at);
    if (!player.running()) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Waits until this run's log has one of lines; false when the player ended or bound passed first.
bool wait_for_log(const Player& player, std::initializer_list<std::string_view> lines, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    const std::string log = player.log();
    for (std::string_view line : lines)
      if (log.find(line) != std::string::npos) return true;
    if (!player.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // A client that closes while an answer is written must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const int kills = argc > 1 ? std::atoi(argv[1]) : 100;
  const int messages = std::max(argc > 2 ? std::atoi(argv[2]) : 120, 4);
  const std::size_t bytes = std::max<std::size_t>(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 262'144, 64);
  const fs::path binary = argc > 4 ? fs::path(argv[4]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "orvanteel";
  if (!fs::exists(binary)) {
    fmt::print(stderr, "bench_powercut: no player at {}\n", binary.string());
    return 2;
  }
  // Orphans of a killed player (its web processes) come to us, so each cut can wait for them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::mt19937 rng(std::random_device{}());
  Content content(messages, bytes);
  fake_cms::FakeCms cms(content.initial());
  if (!cms.start()) {
    std::fputs("bench_powercut: the fake CMS cannot listen\n", stderr);
    return 1;
  }

  const fs::path home = fs::temp_directory_path() / fmt::format("bench-powercut-{}", getpid());
  Player player(binary, home);
  {
    std::ofstream env(player.data_dir() / ".env");
    env << fmt::format("BASE_URL='{0}'\nCMS_URL='{0}'\nQV_AUTOSTART=false\nPLAYLIST_CHECK_TIMEOUT=3600\n",
                       cms.root_url());
    // Paired and enabled already: the pass starts at once.
    auto db = db::open_database(player.database());
    if (!db) {
      fmt::print(stderr, "bench_powercut: {}\n", db.error());
      return 1;
    }
    records::Player record;
    record.Id = 1;
    record.ActivationCode = kCode;
    record.IsEnabled = true;
    record.Name = "Power cut";
    if (!db::store_activation_code(*db, kCode) || !db::upsert_player(*db, record)) {
      std::fputs("bench_powercut: cannot prepare the database\n", stderr);
      return 1;
    }
  }
  fmt::print("scenario: {} messages, {} files of about {} KiB; {} kills\n", messages, content.files(), bytes / 1024,
             kills);

  // One pass of a whole first sync and one of a round's changes, not killed, give the window
  // in which the kills fall.
  auto full_run = [&](const char* what) -> std::optional<double> {
    cms.clear_requests();
    if (!player.start() || !wait_for_pass(cms, 120s)) return std::nullopt;
    const auto begun = Clock::now();
    auto done = wait_for_assets_done(player, 600s);
    const double took = seconds(Clock::now() - begun);
    player.cut();
    if (!done) return std::nullopt;
    fmt::print("{}: {:.2f} s ({})\n", what, took, *done);
    return took;
  };
  if (!full_run("first pass")) {
    fmt::print(stderr, "bench_powercut: the first pass did not finish; see {}\n", home.string());
    return 1;
  }
  cms.edit([&](fake_cms::Scenario& s) { content.change(s, rng); });
  const auto window = full_run("a round's pass");
  if (!window) {
    fmt::print(stderr, "bench_powercut: a pass did not finish; see {}\n", home.string());
    return 1;
  }

  int survived = 0, mid_pass = 0;
  for (int k = 1; k <= kills; ++k) {
    cms.edit([&](fake_cms::Scenario& s) { content.change(s, rng); });
    cms.clear_requests();
    if (!player.start() || !wait_for_pass(cms, 120s)) {
      fmt::print("kill {}: the player did not start a pass; see {}\n", k, home.string());
      player.cut();
      continue;
    }
    std::uniform_real_distribution<double> at(0.0, *window * 1.2);
    const double delay = at(rng);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const bool finished = player.log().find("asset sync done:") != std::string::npos;
    player.cut();
    if (!finished) ++mid_pass;

    const Verdict v = inspect(player, content);
    if (v.ok()) ++survived;
    fmt::print("kill {:3}: {:5.2f} s into the pass{}; database {}; {} files whole, {} temporary{}\n", k, delay,
               finished ? " (after its asset stage)" : "", v.db_ok ? "ok" : v.db_text, v.whole, v.temporary,
               v.unknown ? fmt::format(", {} not ours", v.unknown) : "");
    for (const auto& p : v.partial) fmt::print("          partial under its own name: {}\n", p);
    std::fflush(stdout);
  }

  // Nothing lost: a last run, with one more round of changes, finishes its pass and every current
  // file is in place.
  cms.edit([&](fake_cms::Scenario& s) { content.change(s, rng); });
  cms.clear_requests();
  bool complete = false;
  if (player.start() && wait_for_pass(cms, 120s)) {
    auto done = wait_for_assets_done(player, 600s);
    // The stale files go once the pages are rendered again.
    if (done && !wait_for_log(player, {"render_queue done:", "render_queue: nothing to render"}, 900s))
      fmt::print("the last pass's render stage did not end\n");
    if (done) {
      std::size_t missing = 0;
      for (const auto& [path, md5] : content.current()) {
        auto digest = util::md5_file(player.slides() / path);
        if (!digest || *digest != md5) ++missing;
      }
      // Files of earlier rounds go after the pass's stages: count until only the current are left.
      auto whole_files = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(player.slides(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
          if (it->is_regular_file() && content.check(it->path()) == Content::Check::whole) ++n;
        return n;
      };
      std::size_t whole = whole_files();
      for (int i = 0; i < 60 && whole != content.files(); ++i) {
        std::this_thread::sleep_for(1s);
        whole = whole_files();
      }
      complete = missing == 0 && whole == content.files() && done->find("failed=0") != std::string::npos;
      fmt::print("after the last kill: {}; {} of {} current files not in place\n", *done, missing, content.files());
      fmt::print("whole files under \"slides\": {}; the CMS's current files: {}\n", whole, content.files());
    }
  }
  player.cut();

  fmt::print("kills before the asset stage of their pass ended: {} of {}\n", mid_pass, kills);
  fmt::print("kills survived: {} / {}{}\n", survived, kills, complete ? "" : " (the last pass did not complete)");
  cms.stop();
  if (survived == kills && complete) {
    std::error_code ec;
    fs::remove_all(home, ec);
  } else {
    fmt::print("the player's folder is kept: {}\n", home.string());
  }
  return survived == kills && complete ? 0 : 1;
}
