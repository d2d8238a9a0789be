#pragma once
// Page calls: the player page in "main" calls a core command by name with a JSON argument
// object and gets one JSON answer or one error text. The shell delivers each call to the
// registered dispatcher off the main thread; the commands subsystem implements the dispatcher.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct IpcCall {
  std::string command;
  // The argument object as the page sent it; a binary value when the page passed raw bytes.
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // label of the calling window
};

// A JSON value (keys kept in the order they were written) or an error text.
using IpcAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Sends the answer of one call. Copies share one call: the first answer counts, later ones are
// dropped; when the last copy goes away unanswered, the page gets an error instead of waiting
// forever. Thread-safe.
class IpcResponder {
 public:
  using Send = std::function<void(IpcAnswer)>;
  IpcResponder(std::string command, Send send);

  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string error) const;
  void answer(IpcAnswer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class IpcDispatcher {
 public:
  virtual ~IpcDispatcher() = default;
  // False for a command name it does not know (and then it sends nothing); otherwise it answers
  // through responder exactly once, before returning or later.
  virtual bool invoke(const IpcCall& call, IpcResponder responder) = 0;
};

// The shell's answer for a name no dispatcher knows.
std::string command_not_found(std::string_view command);

}  // namespace shell
