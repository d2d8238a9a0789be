/*
 * Assembles the context compiled into the program. It parses the built-in version string into
 * three numbers and describes the main window. It then gathers identity, package details, icon,
 * updater endpoint and key, page permissions and the caller's page files into one AppContext.
 * parse_version feeds app_context, which throws if the built-in version does not parse.
 */
#include "bundle/app_context.h"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "app/config.h"
#include "bundle/permissions.h"
#include "bundle/window_icon.h"
#include "shell/page_bridge.h"
#include "util/identity.h"
#include "bundle/build_settings.h"

namespace bundle {

namespace {

std::expected<std::uint64_t, std::string> version_part(std::string_view part) {
  if (part.empty()) return std::unexpected(std::string("empty part"));
  // A single "0" is accepted, but "01" is rejected: only a part of one digit may start with zero.
  if (part.size() > 1 && part.front() == '0') return std::unexpected(fmt::format("leading zero in {}", part));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Overflow past 64 bits and trailing characters, such as the "a" of "1a", both count as not a
  // number.
  if (ec != std::errc() || end != part.data() + part.size()) return std::unexpected(fmt::format("not a number: {}", part));
  return value;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected(fmt::format("version {}: expected three parts", text));
    auto part = version_part(rest.substr(0, dot));
    if (!part) return std::unexpected(fmt::format("version {}: {}", text, part.error()));
    parts[i] = *part;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

shell::WindowSettings main_window_settings() {
  shell::WindowSettings s;
  s.label = std::string(shell::kMainWindow);
  s.url = fmt::format("{}/index.html", shell::kAppOrigin);
  s.title = std::string(util::kProductName);
  s.size = {1920, 1080};
  s.decorations = false;
  s.resizable = false;
  s.browser_args = std::string(shell::kBrowserArgs);
  return s;
}

AppContext app_context(shell::AssetSource assets) {
  AppContext context;
  context.identity = {std::string(util::kProductName), std::string(util::kVersion), std::string(util::kIdentifier)};
  auto version = parse_version(util::kVersion);
  // A bad built-in version literal is a programming error, so it throws rather than returning an
  // error.
  if (!version) throw std::logic_error(version.error());
  context.package = {.name = std::string(util::kProductName),
                     .version = *version,
                     .authors = "Orvanteel",
                     .description = "Orvanteel digital signage player",
                     .package_name = "vorlinax-app"};
  context.windows.push_back({main_window_settings(), true});
  context.default_window_icon = default_window_icon();
  context.updater = {{std::string(app::kReleaseManifestUrl)}, std::string(updater_pubkey())};
  context.permissions = page_permissions();
  context.assets = std::move(assets);
  return context;
}

}  // namespace bundle
