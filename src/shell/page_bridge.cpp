/*
 * Builds the bridge script for the app's page and reads and writes the messages that cross it.
 * bridge_script fills the handler name and one view's nonce into the template. The page's invoke
 * posts JSON {nonce, cmd, args or bytes}, and parse_call_message checks that nonce before it
 * yields an IpcCall. encode_answer returns {ok} or {error}, which the script resolves or rejects.
 * event_script calls the bridge's dispatch, after valid_event_name has vetted the name it quotes.
 */
#include "shell/page_bridge.h"

#include <random>

#include <fmt/format.h>

namespace shell {

namespace {

// Defines window.__ORVANTEEL__ in the top frame of the app's own page only. Frames of other
// origins cannot read the nonce, so a call they post straight to the handler is refused.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@HANDLER@'];
  if (!channel) return;
  var nonce = '@NONCE@';
  var listeners = Object.create(null);
  function text(e) { return typeof e === 'string' ? e : String(e && e.message ? e.message : e); }
  function invoke(cmd, args) {
    var msg = { nonce: nonce, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      msg.bytes = Array.prototype.slice.call(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      msg.args = args === undefined ? {} : args;
    }
    var body;
    try { body = JSON.stringify(msg); } catch (e) { return Promise.reject(text(e)); }
    return channel.postMessage(body).then(function (reply) {
      var answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    }, function (e) { throw text(e); });
  }
  // A subscription is a built-in command of the core, so the page's grant decides it.
  function listen(event, handler) {
    event = String(event);
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      var set = listeners[event] || (listeners[event] = new Map());
      set.set(id, handler);
      return function unlisten() {
        if (!set.delete(id)) return;
        invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    });
  }
  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Array.from(set.values()).forEach(function (h) {
      try { h({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__ORVANTEEL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again: replacing "@NONCE@" with "x@NONCE@" in "@NONCE@" makes one replacement and stops.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

bool is_app_url(std::string_view url) {
  std::string prefix = fmt::format("{}/", kAppOrigin);
  return url.starts_with(prefix);
}

// The nonce goes into a single-quoted script literal as it is, so it must hold no quote, backslash
// or line break; make_nonce's hex digits meet that.
std::string bridge_script(std::string_view nonce) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@HANDLER@", kBridgeHandler);
  replace_all(script, "@NONCE@", nonce);
  return script;
}

std::string make_nonce() {
  std::random_device rd;
  std::string out;
  // Four 32-bit draws, each printed as 8 zero-padded hex digits, give 32 characters: a draw of
  // 0x1f gives "0000001f".
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  return out;
}

std::expected<IpcCall, std::string> parse_call_message(std::string_view text, std::string_view nonce) {
  // Parsing without exceptions yields a discarded value on bad text, which the next line turns
  // into an error.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return std::unexpected(std::string("ipc message: not a JSON object"));
  auto n = msg.find("nonce");
  // The nonce is checked before the command and the arguments, so any message without the secret
  // gets the refusal. An empty expected nonce refuses every call.
  if (nonce.empty() || n == msg.end() || !n->is_string() || n->get_ref<const std::string&>() != nonce)
    return std::unexpected(std::string("ipc call refused: not the player page"));
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return std::unexpected(std::string("ipc message: no command name"));
  IpcCall call;
  call.command = cmd->get<std::string>();
  // "bytes" wins over "args" when both are present; with neither, call.args is left as IpcCall
  // sets it.
  if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
    if (!bytes->is_array()) return std::unexpected(std::string("ipc message: bytes is not an array"));
    std::vector<std::uint8_t> raw;
    raw.reserve(bytes->size());
    for (const auto& b : *bytes) {
      // Only non-negative integers count as unsigned, so -1, 1.5, "7" and 256 are all refused; the
      // page's Uint8Array copy only sends 0 to 255.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return std::unexpected(std::string("ipc message: bytes holds a value that is not a byte"));
      raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    // Stored as a JSON binary value, so the dispatcher can tell raw bytes from an array of
    // numbers.
    call.args = nlohmann::json::binary(std::move(raw));
  } else if (auto args = msg.find("args"); args != msg.end()) {
    call.args = std::move(*args);
  }
  return call;
}

std::string encode_answer(const IpcAnswer& answer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (answer)
    out["ok"] = *answer;
  else
    out["error"] = answer.error();
  // Invalid UTF-8 in an answer must not throw on the main thread.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// These characters need no escaping inside the double-quoted string that event_script writes:
// "slide:shown/1" passes, while "a b" and "a\"b" fail.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return std::unexpected(fmt::format("invalid event name: {}", event));
  std::string body;
  try {
    // ASCII only: the text is embedded in a script.
    body = payload.dump(-1, ' ', true);
  } catch (const nlohmann::json::exception& e) {
    // With ASCII escaping, dump uses the strict handler, so a payload string with invalid UTF-8
    // throws and ends up here.
    return std::unexpected(fmt::format("serialize event {}: {}", event, e.what()));
  }
  // The && guard does nothing when the page has no bridge. The trailing void 0 makes the script's
  // result undefined rather than dispatch's.
  return fmt::format("window.__ORVANTEEL__&&window.__ORVANTEEL__.dispatch(\"{}\",{});void 0;", event, body);
}

}  // namespace shell
