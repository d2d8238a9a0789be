/*
 * Keeps routes in the order they were added, each pattern parsed once into literal, segment and
 * rest tokens, and sends a request to the first route whose tokens cover its whole path and whose
 * method fits. Routes that match the path but not the method are collected so the answer can be
 * 405 with their Allow list; only when no route matches the path does the fallback run, or 404
 * without one.
 */
#include "server/router.h"

#include <stdexcept>

#include "util/utf8.h"

namespace server {

namespace {

std::string allow_header(const std::vector<http::verb>& methods) {
  std::string allow;
  auto add = [&](std::string_view m) {
    // Skips a name already present, so two routes for one path list it once; routes for GET and
    // POST give "GET,HEAD,POST".
    if (allow.find(m) != std::string::npos) return;
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  for (http::verb m : methods) {
    add(http::to_string(m));
    if (m == http::verb::get) add("HEAD");
  }
  return allow;
}

}  // namespace

std::vector<Router::Token> Router::parse_pattern(std::string_view pattern) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // ':' and '*' start a parameter only right after a '/': "/a/:id/x" gives literal "/a/",
    // segment "id", literal "/x", while "/a:b" is all literal.
    if ((c == ':' || c == '*') && i > 0 && pattern[i - 1] == '/') {
      std::size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      // A rest token must be last because it consumes everything left; the error surfaces when the
      // route is added.
      if (c == '*' && end != pattern.size()) throw std::logic_error("router: a rest parameter ends its pattern");
      tokens.push_back({c == ':' ? Token::Kind::segment : Token::Kind::rest, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end;
      continue;
    }
    std::size_t end = i;
    while (end < pattern.size() && !((pattern[end] == ':' || pattern[end] == '*') && end > 0 && pattern[end - 1] == '/')) ++end;
    tokens.push_back({Token::Kind::literal, std::string(pattern.substr(i, end - i))});
    i = end;
  }
  return tokens;
}

std::optional<RouteParams> Router::match(const std::vector<Token>& tokens, std::string_view path) {
  RouteParams params;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::literal:
        if (!path.starts_with(t.text)) return std::nullopt;
        path.remove_prefix(t.text.size());
        break;
      case Token::Kind::segment: {
        std::size_t end = path.find('/');
        if (end == std::string_view::npos) end = path.size();
        // An empty segment fails, so "/a//x" does not match "/a/:id/x".
        if (end == 0) return std::nullopt;
        params.emplace(t.text, std::string(path.substr(0, end)));
        path.remove_prefix(end);
        break;
      }
      case Token::Kind::rest:
        if (path.empty()) return std::nullopt;
        params.emplace(t.text, std::string(path));
        path = {};
        break;
    }
  }
  // Leftover path means no match: "/a/7/x/y" does not match "/a/:id/x".
  if (!path.empty()) return std::nullopt;
  return params;
}

Router& Router::route(http::verb method, std::string_view pattern, Handler handler) {
  routes_.push_back({method, parse_pattern(pattern), std::move(handler)});
  return *this;
}

Router& Router::fallback(Service service) {
  fallback_ = std::move(service);
  return *this;
}

Task<Response> Router::handle(Request& request) const {
  // Matching runs on the still-encoded path, so "%2F" inside a segment stays in one parameter and
  // is only decoded afterwards.
  const std::string_view path = request_path(request.target());
  const http::verb method = request.method();
  std::vector<http::verb> offered;
  for (const Route& r : routes_) {
    auto params = match(r.tokens, path);
    if (!params) continue;
    // HEAD is served by a GET route; any other mismatch records the route's method for Allow and
    // keeps looking.
    if (r.method != method && !(r.method == http::verb::get && method == http::verb::head)) {
      offered.push_back(r.method);
      continue;
    }
    for (auto& [name, value] : *params) {
      // Decodes in the matched copy; the 400 answer names the first parameter, in name order, that
      // is not UTF-8 once decoded.
      std::string decoded = percent_decode(value);
      if (!util::valid_utf8(decoded))
        co_return text_response(http::status::bad_request,
                                "Invalid URL: the parameter \"" + name + "\" is not UTF-8 text once decoded",
                                "text/plain; charset=utf-8");
      value = std::move(decoded);
    }
    // The first route that fits wins; later routes are not tried.
    co_return co_await r.handler(request, *params);
  }
  if (!offered.empty()) {
    Response r = empty_response(http::status::method_not_allowed);
    r.head.set(http::field::allow, allow_header(offered));
    co_return r;
  }
  if (fallback_) co_return co_await fallback_(request);
  co_return empty_response(http::status::not_found);
}

}  // namespace server
