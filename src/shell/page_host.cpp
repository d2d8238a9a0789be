/*
 * Routes the player page's calls and events. The constructor makes handle_call the window
 * manager's page-call handler, and the destructor clears it. handle_call answers built-ins inline
 * through run_builtin. Other calls take a copy of the dispatcher under the mutex and are posted to
 * a strand over the blocking pool, where dispatch_call runs them. try_emit goes the other way: it
 * builds the script, queues it to the main thread and evaluates it in "main" only while that
 * window shows an app-origin address.
 */
#include "shell/page_host.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "shell/page_bridge.h"
#include "shell/panic.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::ipc";
constexpr std::string_view kListenCommand = "plugin:event|listen";
constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// A null dispatcher, or one that returns false for the command, rejects with "not found". An
// exception escaping a command panics with the command's name and the exception's text.
void dispatch_call(const std::shared_ptr<IpcDispatcher>& dispatcher, const IpcCall& call, const IpcResponder& responder) {
  try {
    bool known = dispatcher && dispatcher->invoke(call, responder);
    if (!known) responder.reject(command_not_found(call.command));
  } catch (const std::exception& e) {
    panic(fmt::format("ipc {}: {}", call.command, e.what()));
  } catch (...) {
    panic(fmt::format("ipc {}: unknown exception", call.command));
  }
}

}  // namespace

PageHost::PageHost(std::shared_ptr<WindowManager> windows, Runtime& runtime, PermissionSet permissions)
    : windows_(std::move(windows)),
      runtime_(runtime),
      permissions_(std::move(permissions)),
      lane_(asio::make_strand(runtime.blocking_executor())) {
  // Captures this; the destructor sets the handler back to null.
  windows_->set_page_call_handler(
      [this](IpcCall call, std::function<void(IpcAnswer)> reply) { handle_call(std::move(call), std::move(reply)); });
}

PageHost::~PageHost() { windows_->set_page_call_handler(nullptr); }

void PageHost::set_dispatcher(std::shared_ptr<IpcDispatcher> dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = std::move(dispatcher);
}

void PageHost::handle_call(IpcCall call, std::function<void(IpcAnswer)> reply) {
  if (is_builtin_command(call.command)) {
    reply(run_builtin(call));
    return;
  }
  std::shared_ptr<IpcDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so set_dispatcher may swap it while calls are queued; each queued
    // call keeps the dispatcher in place when it arrived.
    dispatcher = dispatcher_;
  }
  IpcResponder responder(call.command, std::move(reply));
  // Commands may block (database, main-thread calls), so the lane runs on the blocking pool; one
  // lane, so a rotation step never crosses another.
  asio::post(lane_, [dispatcher = std::move(dispatcher), call = std::move(call), responder = std::move(responder)] {
    dispatch_call(dispatcher, call, responder);
  });
}

// lane_ is a strand, so fn runs after every task posted to it before.
void PageHost::after_calls(std::function<void()> fn) { asio::post(lane_, std::move(fn)); }

IpcAnswer PageHost::run_builtin(const IpcCall& call) {
  // The grant is checked before the name is matched, so an ungranted, unknown "plugin:" command
  // gets "not allowed" rather than "not found".
  if (!permissions_.allows(call.window, call.command)) {
    logging::get(kTarget)->debug("page call {} from window {} refused: not granted", call.command, call.window);
    return std::unexpected(command_not_allowed(call.command));
  }
  // Subscriptions live in the page's bridge; the core only vouches for them.
  if (call.command == kListenCommand) {
    const auto& args = call.args;
    auto event = args.is_object() ? args.find("event") : args.end();
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>()))
      return std::unexpected(fmt::format("{}: invalid event name", call.command));
    // fetch_add returns the value before the increment, so ids start at 1 and each listen gets a
    // fresh one: 1, then 2. Unlisten accepts any id and answers null.
    return nlohmann::ordered_json(next_listener_.fetch_add(1));
  }
  if (call.command == kUnlistenCommand) return nlohmann::ordered_json(nullptr);
  return std::unexpected(command_not_found(call.command));
}

std::expected<void, std::string> PageHost::try_emit(std::string_view event, const nlohmann::ordered_json& payload) {
  auto script = event_script(event, payload);
  if (!script) return std::unexpected(script.error());
  // Captures a copy of the shared windows_, not this, so the queued task does not reach into the
  // host.
  bool queued = windows_->post([windows = windows_, script = std::move(*script), event = std::string(event)] {
    auto main = windows->get(kMainWindow);
    if (!main) return;
    auto url = main->url();
    // No address, or one off the app origin, drops the event.
    if (!url || !is_app_url(*url)) {
      // Another page in "main" must never see the events.
      logging::get(kTarget)->debug("event {} not delivered: main shows no player page", event);
      return;
    }
    if (auto r = main->eval(script); !r) logging::get(kTarget)->debug("event {} not delivered: {}", event, r.error());
  });
  if (!queued) return std::unexpected(fmt::format("emit {}: main loop unavailable", event));
  return {};
}

void PageHost::emit(std::string_view event, const nlohmann::json& payload) {
  (void)try_emit(event, nlohmann::ordered_json(payload));
}

EventSink& event_sink(const App& app) {
  if (auto* host = app.try_state<PageHost>()) return *host;
  // One shared instance, built on first use.
  static NullEventSink none;  // stateless
  return none;
}

}  // namespace shell
