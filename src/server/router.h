#pragma once
// The route table of the local server. Paths are matched exactly on the request path as it
// arrived (still percent-encoded); in a pattern ":name" stands for one non-empty segment and
// "*name" for the rest of the path, at least one character, slashes included. Parameters reach
// the handler percent-decoded; one that does not decode to UTF-8 text is answered 400 "Invalid
// URL: ..." and the handler does not run. A GET route answers HEAD too; another method on a
// routed path gets 405 with Allow. Paths that no route matches go to the fallback.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/message.h"
#include "util/percent_decode.h"

namespace server {

using RouteParams = std::map<std::string, std::string, std::less<>>;
using Handler = std::function<Task<Response>(Request&, const RouteParams&)>;

class Router {
 public:
  Router& route(http::verb method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route(http::verb::get, pattern, std::move(handler)); }
  Router& post(std::string_view pattern, Handler handler) { return route(http::verb::post, pattern, std::move(handler)); }
  Router& fallback(Service service);

  Task<Response> handle(Request& request) const;

 private:
  struct Token {
    enum class Kind { literal, segment, rest } kind;
    std::string text;  // the literal text, or the parameter's name
  };
  struct Route {
    http::verb method;
    std::vector<Token> tokens;
    Handler handler;
  };

  static std::vector<Token> parse_pattern(std::string_view pattern);
  static std::optional<std::map<std::string, std::string, std::less<>>> match(const std::vector<Token>& tokens,
                                                                              std::string_view path);

  std::vector<Route> routes_;
  Service fallback_;
};

using util::percent_decode;

}  // namespace server
