#pragma once
// The self-updater: fetches a release manifest, compares its version with the running one and
// installs a newer release of the program. On Linux the release file is the program itself:
// it is downloaded beside the program, its signature checked against the compiled-in key and
// the release renamed to "<program>.next", where it runs its trial (update_trial.h); the
// caller then restarts into it. The program file is not touched.
//
// Only https is spoken, for endpoints, installer URLs and every redirect; plain http is
// accepted only to a loopback host (127.0.0.1, [::1], localhost).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cms/http.h"
#include "services/release_check.h"
#include "shell/runtime.h"

namespace services {

inline constexpr std::size_t kManifestCap = 1 << 20;  // a manifest is a few hundred bytes
// No release is larger; the signed length caps each download further.
inline constexpr std::uint64_t kMaxDownload = std::uint64_t{256} << 20;
// A download slower than this is given up (a trickling server would hold the loop for ever).
inline constexpr cms::LowSpeed kDownloadFloor{1024, std::chrono::seconds{60}};
inline constexpr std::size_t kMaxUrlLength = 2048;

// Why url may not be fetched by the updater; none when it may.
std::optional<std::string> updater_url_problem(std::string_view url);

// The bytes of the program this process runs, even after its file was replaced.
inline constexpr std::string_view kRunningProgram = "/proc/self/exe";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of the public-key file
  std::string current_version;  // the running version
  std::filesystem::path target; // the program path; the release goes beside it
  std::filesystem::path running{kRunningProgram};  // the program this process runs
  cms::HttpClient http;         // first handle: manifest; second: download
  std::string platform = platform_key();
  cms::LowSpeed low_speed = kDownloadFloor;
};

// A newer release found by check, its version the signed one.
struct Update {
  std::string version;
  std::string current_version;
  Release release;
  std::uint64_t length = 0;  // the signed length of the file
};

class Updater {
 public:
  using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using FinishFn = std::function<void()>;
  // Called with the release's SHA-256 once it is verified, before it is put in place as
  // "<program>.next"; an error stops the install.
  using BeforeSwapFn = std::function<std::expected<void, std::string>(const std::string& sha256)>;

  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // Nothing when the first endpoint's manifest offers no newer version; errors are texts. A
  // newer one must carry a signature whose trusted comment names the same version.
  shell::Task<std::expected<std::optional<Update>, std::string>> check(shell::Runtime& rt) const;

  // Downloads the release into a temporary file beside the target (no more than its signed
  // length), verifies it from a mapping of that file, refuses the bytes of the running program,
  // gives it the target's mode, calls before_swap and renames the release to the target's
  // ".next" (replacing any there). Every failure removes the temporary file; the target itself
  // is never changed. Result: the release's SHA-256.
  shell::Task<std::expected<std::string, std::string>> download_and_install(shell::Runtime& rt, const Update& update,
                                                                            ChunkFn on_chunk, FinishFn on_finish,
                                                                            BeforeSwapFn before_swap) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::vector<std::string> endpoints, std::string pubkey, std::string current_version)
      : endpoints_(std::move(endpoints)), pubkey_(std::move(pubkey)), current_(std::move(current_version)) {}

  // Replaces the endpoint list; refuses a URL that is not https (or loopback http).
  std::expected<void, std::string> set_endpoints(std::vector<std::string> urls);

  std::expected<Updater, std::string> build(cms::HttpClient http, std::filesystem::path target,
                                            cms::LowSpeed low_speed = kDownloadFloor,
                                            std::filesystem::path running = kRunningProgram) const;

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string current_;
};

// Removes what an interrupted install left beside target.
void remove_install_leftovers(const std::filesystem::path& target);

}  // namespace services
