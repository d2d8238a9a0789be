/*
 * Joins an outside name to a base folder one segment at a time, refusing the name before anything
 * is joined when a segment could escape or name the base. Either slash separates segments. Faults
 * quote at most the first 120 bytes of the name.
 */
#include "util/path_join.h"

#include <optional>

#include <fmt/format.h>

#include "util/quoted.h"

namespace util {

namespace {

constexpr std::size_t kMaxShown = 120;

std::string unsafe(std::string_view name, std::string_view why) {
  return fmt::format("unsafe name {}: {}", quoted(name.substr(0, kMaxShown)), why);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::optional<std::string> segment_fault(std::string_view segment) {
  if (segment.empty()) return "empty segment";
  if (segment == "." || segment == "..") return fmt::format("segment \"{}\"", segment);
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> join_checked(const std::filesystem::path& base,
                                                              std::string_view name) {
  // The NUL check runs first, so a name with both a NUL and a leading separator reports the NUL.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(unsafe(name, "NUL byte"));
  if (!name.empty() && is_separator(name.front())) return std::unexpected(unsafe(name, "absolute"));
  std::filesystem::path out = base;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view segment = name.substr(start, end - start);
    if (auto fault = segment_fault(segment)) return std::unexpected(unsafe(name, *fault));
    out /= std::string(segment);
    if (end == name.size()) break;
    start = end + 1;
  }
  return out;
}

std::expected<std::filesystem::path, std::string> join_segment(const std::filesystem::path& base,
                                                              std::string_view segment) {
  for (char c : segment)
    if (is_separator(c)) return std::unexpected(unsafe(segment, "separator in a single segment"));
  return join_checked(base, segment);
}

}  // namespace util
