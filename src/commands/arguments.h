#pragma once
// Reading one call's parameters, in the order a command lists them: core values from the
// application's registry and JSON arguments by key, each decoded by its type. The first
// parameter that fails ends the reading; its error is the call's answer and later parameters
// are not looked at.
//
// Types: std::string, bool, std::uint32_t, std::int64_t, std::uint64_t, double (JSON numbers of
// their range only, never text), nlohmann::json (any value, null included, but present),
// std::optional<T> (absent, null or a T), std::vector<T>, the records of commands/records.h and
// the slide list of load_playlist.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/managed_state.h"
#include "commands/records.h"
#include "shell/app.h"
#include "util/json_reader.h"

namespace commands {

// The fixed pre-body texts.
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string state_not_managed(std::string_view field, std::string_view command);
std::string bytes_payload(std::string_view command, std::string_view key);

// One argument's value decoded as T; the cause of a mismatch otherwise.
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& value);
template <>
std::expected<std::vector<app::Slide>, std::string> decode(const nlohmann::json& value);
template <>
std::expected<SaveHoursRequest, std::string> decode(const nlohmann::json& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// The reader's fault without the path when it points at the argument itself.
std::string cause_of(std::string fault);
}  // namespace detail

template <class T>
std::expected<T, std::string> decode(const nlohmann::json& value) {
  auto out = util::json_reader::from_value<T>(value);
  if (!out) return std::unexpected(detail::cause_of(std::move(out.error())));
  return out;
}

class CallReader {
 public:
  CallReader(shell::App app, std::string_view command, const nlohmann::json& args)
      : app_(std::move(app)), command_(command), args_(args) {}

  const shell::App& app() const { return app_; }

  // A managed value named field in error texts; null once something has failed.
  template <class T>
  T* state(std::string_view field) {
    if (error_) return nullptr;
    T* value = app_.try_state<T>();
    if (!value) error_ = state_not_managed(field, command_);
    return value;
  }

  // The argument key decoded as T; none once something has failed.
  template <class T>
  std::optional<T> arg(std::string_view key) {
    if (error_) return std::nullopt;
    if (args_.is_binary()) {
      error_ = bytes_payload(command_, key);
      return std::nullopt;
    }
    const nlohmann::json* member = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) member = &*it;
    }
    if (!member) {
      if constexpr (detail::is_optional<T>::value) return T{};
      error_ = missing_key(command_, key);
      return std::nullopt;
    }
    auto value = decode<T>(*member);
    if (!value) {
      error_ = invalid_args(key, command_, value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  shell::App app_;
  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

}  // namespace commands
