#pragma once
// JSON documents fetched whole for a page: the answer's status checked first, its body read into
// memory up to a cap and parsed under the JSON reader's limits, so that an address the page
// chooses can neither exhaust memory nor nest a document deep enough to overflow the stack.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "cms/http.h"
#include "shell/runtime.h"

namespace commands {

inline constexpr std::size_t kMaxJsonAnswerBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxJsonAnswerDepth = 128;

// The body as a JSON value, or a body error "error decoding response body for url (…): <fault>".
cms::HttpResult<nlohmann::json> decode_json_body(std::string_view url, std::string_view body);

// Sends request on client and reads its answer as one JSON value. Errors keep the client's
// stages and texts: Send, Status (the body is then not read), Body for a body that broke off,
// passed kMaxJsonAnswerBytes (the transfer stops there) or is not JSON within the limits.
shell::Task<cms::HttpResult<nlohmann::json>> fetch_json(shell::Runtime& rt, cms::Client client,
                                                        cms::Request request);

}  // namespace commands
