/*
 * Copies of an IpcResponder share one State through a shared_ptr. The first of resolve, reject or
 * answer sets done and sends, and later calls do nothing. If no answer was given, the State's
 * destructor sends an error such as "command play ended without an answer".
 */
#include "shell/ipc.h"

#include <atomic>

#include <fmt/format.h>

namespace shell {

struct IpcResponder::State {
  std::string command;
  Send send;
  std::atomic<bool> done{false};

  void deliver(IpcAnswer answer) {
    // exchange lets exactly one caller win even across threads; with an empty send the answer is
    // dropped.
    if (done.exchange(true)) return;
    if (send) send(std::move(answer));
  }
  ~State() {
    // A dispatcher that lost its responder must not leave the page waiting.
    deliver(std::unexpected(fmt::format("command {} ended without an answer", command)));
  }
};

IpcResponder::IpcResponder(std::string command, Send send)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->send = std::move(send);
}

void IpcResponder::resolve(nlohmann::ordered_json value) const { state_->deliver(std::move(value)); }
void IpcResponder::reject(std::string error) const { state_->deliver(std::unexpected(std::move(error))); }
void IpcResponder::answer(IpcAnswer answer) const { state_->deliver(std::move(answer)); }
bool IpcResponder::answered() const { return state_->done.load(); }

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace shell
