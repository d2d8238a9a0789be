#pragma once
// The host of the player page in "main": delivers the page's calls to the command dispatcher
// off the main thread, one at a time in arrival order, and sends the answers back; delivers
// named events to the page's listeners. Only "main"'s own top-frame page on the app origin calls or hears anything: the
// overlay, pre-render windows and slide frames get neither (events carry the activation code).
// Built-in commands ("plugin:...") are checked against the permission set and answered here;
// they never reach the dispatcher. The built-ins: "plugin:event|listen" and
// "plugin:event|unlisten", the page bridge's subscriptions.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/strand.hpp>

#include "shell/app.h"
#include "shell/events.h"
#include "shell/ipc.h"
#include "shell/permissions.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace shell {

class PageHost final : public EventSink {
 public:
  // Becomes windows' page-call handler. Without permissions every built-in is refused.
  PageHost(std::shared_ptr<WindowManager> windows, Runtime& runtime, PermissionSet permissions = {});
  ~PageHost() override;
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Registers the command dispatcher; without one every call is answered "Command {} not found".
  void set_dispatcher(std::shared_ptr<IpcDispatcher> dispatcher);

  // One call of the page, answered through reply. Calls reach the dispatcher one at a time, in
  // the order they arrived, on one serial lane over the runtime's blocking pool: a command that
  // runs inline holds back the next call until it has answered; a command that answers later
  // from a task of its own does not. A built-in is answered at once: "command {} not allowed"
  // without a grant for the calling window, "Command {} not found" for a granted one this shell
  // does not have.
  void handle_call(IpcCall call, std::function<void(IpcAnswer)> reply);

  // Runs fn on the calls' lane, after every call that has reached the host: what the page told
  // before an event of its window (its web process died) is taken in before the event is, and
  // the calls of the page loaded again after it.
  void after_calls(std::function<void()> fn);

  // Queued to the main thread, so it never waits for the page. Errors: "invalid event name: {}",
  // "serialize event {}: {}", "emit {}: main loop unavailable".
  std::expected<void, std::string> try_emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  IpcAnswer run_builtin(const IpcCall& call);

  std::shared_ptr<WindowManager> windows_;
  Runtime& runtime_;
  const PermissionSet permissions_;
  std::atomic<std::uint64_t> next_listener_{1};
  asio::strand<asio::any_io_executor> lane_;
  std::mutex mutex_;
  std::shared_ptr<IpcDispatcher> dispatcher_;
};

// Where app's events go: its page host, or a sink that drops them while there is none (before the
// window shell starts, and in tests without windows).
EventSink& event_sink(const App& app);

}  // namespace shell
