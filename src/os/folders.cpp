/*
 * Resolves the player's folders from XDG environment variables, falling back to paths under $HOME.
 * Each function returns an expected whose error names the folder it could not find. The derived
 * folders pass their base's error up unchanged and otherwise only append components.
 */
#include "os/folders.h"

#include <cstdlib>

#include "util/identity.h"

namespace os {

namespace {

// An unset, empty or relative value counts as absent (relative XDG paths are invalid).
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Only the leading slash is checked; for example, "rel/dir" or an empty value yields nullptr.
  return v && v[0] == '/' ? v : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_home() {
  if (const char* xdg = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(xdg);
  if (const char* home = absolute_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  return std::unexpected(std::string("data folder: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto home = data_home();
  if (!home) return home;
  return *home / util::kIdentifier;
}

std::expected<std::filesystem::path, std::string> local_data_dir() { return app_data_dir(); }

std::expected<std::filesystem::path, std::string> log_dir() {
  auto dir = local_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

std::expected<std::filesystem::path, std::string> web_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / "webkit";
}

std::expected<std::filesystem::path, std::string> web_cache_dir() {
  std::filesystem::path home;
  if (const char* xdg = absolute_env("XDG_CACHE_HOME")) home = xdg;
  else if (const char* user = absolute_env("HOME")) home = std::filesystem::path(user) / ".cache";
  else return std::unexpected(std::string("cache folder: neither XDG_CACHE_HOME nor HOME is an absolute path"));
  // For example, XDG_CACHE_HOME=/var/c gives /var/c, then util::kIdentifier, then webkit; unlike
  // web_data_dir, this does not go through app_data_dir.
  return home / util::kIdentifier / "webkit";
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  // There is no fallback to HOME: without this variable the caller gets an error.
  if (const char* dir = absolute_env("XDG_RUNTIME_DIR")) return std::filesystem::path(dir);
  return std::unexpected(std::string("runtime folder: XDG_RUNTIME_DIR is not an absolute path"));
}

}  // namespace os
