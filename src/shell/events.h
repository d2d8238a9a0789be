#pragma once
// Named events with a JSON payload, sent from the core to the player page.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends event to the page's listeners; never blocks on the page and never throws.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Like emit, keeping the payload's key order and reporting a refused name, a payload that
  // cannot be serialised or a failed delivery.
  virtual std::expected<void, std::string> try_emit(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(event, nlohmann::json(payload));
    return {};
  }
};

// The sink used until the page host exists, and in tests that need none: drops everything.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace shell
