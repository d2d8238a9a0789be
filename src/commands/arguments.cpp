/*
 * Builds the fixed error texts that CallReader uses when a call fails, and the two decode
 * specializations whose checks go beyond the plain JSON reader: the slide list, read through the
 * playlist reader, and the opening-hours request, which must hold exactly seven days. Both trim a
 * trailing root path from the reader's fault so that the cause reads as the argument's own.
 */
#include "commands/arguments.h"

#include <fmt/format.h>

#include "playback/playlist.h"

namespace commands {

namespace {

constexpr std::size_t kWeekDays = 7;
constexpr std::string_view kAtRoot = " at $";

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

namespace detail {

// Only a fault ending in " at $", one at the argument itself, loses its path: "bad at $" becomes
// "bad", while "bad at $.days[2]" is kept whole.
std::string cause_of(std::string fault) {
  if (fault.ends_with(kAtRoot)) fault.resize(fault.size() - kAtRoot.size());
  return fault;
}

}  // namespace detail

template <>
std::expected<std::vector<app::Slide>, std::string> decode(const nlohmann::json& value) {
  auto slides = playback::slides_from_json(value);
  if (!slides) return std::unexpected(detail::cause_of(std::move(slides.error())));
  return slides;
}

template <>
std::expected<SaveHoursRequest, std::string> decode(const nlohmann::json& value) {
  auto out = util::json_reader::from_value<SaveHoursRequest>(value);
  if (!out) return std::unexpected(detail::cause_of(std::move(out.error())));
  // Checked only after a successful read, so a shape fault is reported first; six days gives
  // "invalid length 6, expected 7 days at $.days".
  if (out->days.size() != kWeekDays)
    return std::unexpected(fmt::format("invalid length {}, expected {} days at $.days", out->days.size(), kWeekDays));
  return out;
}

}  // namespace commands
