#pragma once
// The wire between the player page and the core: the script that gives "main"'s page
// window.__ORVANTEEL__ (invoke, listen), the form of a call message and its answer, and the
// script that hands an event to the page's listeners.
//
// Page API:
//   window.__ORVANTEEL__.invoke(command, args?) -> Promise: resolves with the JSON answer,
//     rejects with the error text (a string). args: an object, or raw bytes (ArrayBuffer or a
//     typed array).
//   window.__ORVANTEEL__.listen(event, handler) -> Promise<unlisten()>: handler gets
//     {event, payload} for each event of that name.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kBridgeHandler = "orvanteel";

// True for an address on the app's own origin ("app://localhost/...").
bool is_app_url(std::string_view url);

// The bridge for one web view; nonce is the secret that its calls must carry, which frames of
// other origins cannot read.
std::string bridge_script(std::string_view nonce);
// A fresh random nonce.
std::string make_nonce();

// Reads one call message of the page. Errors: "ipc message: <cause>"; a wrong or missing nonce
// gives "ipc call refused: not the player page".
std::expected<IpcCall, std::string> parse_call_message(std::string_view text, std::string_view nonce);
// The text sent back for an answer.
std::string encode_answer(const IpcAnswer& answer);

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);
// The script that delivers one event to the page's listeners. Errors: "invalid event name: {}",
// "serialize event {}: {}".
std::expected<std::string, std::string> event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace shell
