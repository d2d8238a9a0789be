/*
 * Turns the channel word stored in the application-data folder into a one-element manifest URL
 * list, or nothing when the default channel applies; the overload without arguments resolves the
 * folder and then delegates.
 */
#include "app/update_channel.h"

#include "app/config.h"
#include "logging/log.h"
#include "os/folders.h"
#include "util/files.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace app {

std::optional<std::vector<std::string>> updater_manifest_url(const std::filesystem::path& app_data_dir) {
  auto text = util::read_file(app_data_dir / "updater_channel");
  if (!text || !util::valid_utf8(*text)) return std::nullopt;

  std::string word = util::ascii_lower(util::trim(*text));
  // Empty, "release", "latest" and "stable" all mean the default channel.
  if (word.empty() || word == "release" || word == "latest" || word == "stable") return std::nullopt;
  for (char c : word) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) {
      logging::get("vorlinax_app_lib")
          ->warn("updater: rejecting suspicious channel value {}", util::quoted(word));
      return std::nullopt;
    }
  }
  std::string url(kReleaseManifestUrl);
  // Replaces the first release path segment with the channel, so the word "beta" turns
  // ".../release/..." into ".../beta/...".
  url.replace(url.find("/release/"), std::string_view("/release/").size(), "/" + word + "/");
  return std::vector<std::string>{std::move(url)};
}

std::optional<std::vector<std::string>> updater_manifest_url() {
  auto dir = os::app_data_dir();
  if (!dir) return std::nullopt;
  return updater_manifest_url(*dir);
}

}  // namespace app
