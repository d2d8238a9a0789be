#pragma once
// A home for the real player binary: its XDG folders inside a fresh temporary folder, the
// test's environment without the player's own settings, and what it writes to standard output
// and error kept in "player.out".

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace testing_support {

class PlayerHome {
 public:
  // XDG_ and QV_ variables are left out of the player's environment, and so are those that
  // start with one of also_drop.
  explicit PlayerHome(std::initializer_list<std::string_view> also_drop = {}) {
    env_ = environment_without({"XDG_", "QV_"});
    std::erase_if(env_, [&](const std::string& var) {
      for (std::string_view p : also_drop)
        if (var.starts_with(p)) return true;
      return false;
    });
    env_.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env_.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    // WebKit keeps its disk cache there: players running side by side must not share one.
    env_.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    std::filesystem::create_directories(dir_ / "run");
  }

  // Starts the player with args (after the program path); posix_spawn's result. inherit gives
  // it an open descriptor (first) under another number (second).
  int start(const std::vector<std::string>& args, pid_t& pid,
            std::optional<std::pair<int, int>> inherit = std::nullopt) const {
    SpawnOptions options{binary_, {binary_.string()}, env_, dir_ / "player.out", inherit};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return spawn(options, pid);
  }

  // Adds "NAME=value" to the player's environment.
  void add_env(std::string var) { env_.push_back(std::move(var)); }

  const std::filesystem::path& binary() const { return binary_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // The application-data folder.
  std::filesystem::path data_dir() const { return dir_ / "data" / "io.orvanteel.player"; }
  std::string log() const { return read_file(data_dir() / "logs" / "Orvanteel.log"); }
  std::string output() const { return read_file(dir_ / "player.out"); }

 private:
  TempDir dir_;
  std::filesystem::path binary_ = std::filesystem::canonical(ORV_BINARY);
  std::vector<std::string> env_;
};

}  // namespace testing_support
