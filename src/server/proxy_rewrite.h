#pragma once
// The content proxy's two text rewrites, pure apart from one warn line (log target
// "vorlinax_app_lib::proxy"). Patterns are Perl-style, leftmost-first, with Unicode-aware \b, \s
// and case folding; matches never overlap.
//  - rewrite_absolute_paths_in_body keeps the root-relative references of a proxied HTML, XHTML
//    or CSS answer inside the proxy: "/x" becomes "/_proxy/<host>/x".
//  - rewrite_absolute_urls points the absolute http(s) URLs of listed hosts at the proxy:
//    "https://a.b/x" becomes "http://127.0.0.1:9443/_proxy/a.b/x".

#include <span>
#include <string>
#include <string_view>

namespace server {

// "http://127.0.0.1:9443/_proxy/".
std::string proxy_url_prefix();

// Each host of hosts in turn, on the result of the one before. An exact host replaces
// "https://<host>/" and then "http://<host>/" byte for byte; "*.<suffix>" replaces URLs whose
// host is dot-separated labels, a dot and the suffix (scheme in lower case, suffix byte for
// byte), keeping the matched host. An occurrence right after "=" stays as it is (a query
// parameter or an unquoted attribute). A wildcard whose pattern does not compile is skipped
// with the warn line "proxy rewrite: bad wildcard host `{}`: {}".
std::string rewrite_absolute_urls(std::string_view text, std::span<const std::string> hosts);

// The body to serve for an upstream answer of host: HTML and XHTML ("text/html...",
// "application/xhtml...", any letter case) lose their <base> tags and get their link attributes
// and srcset lists rewritten; CSS ("text/css...") its url() references. Anything else, and a
// body that is not UTF-8, comes back unchanged.
std::string rewrite_absolute_paths_in_body(std::string_view body, std::string_view content_type, std::string_view host);

// Whether rewrite_absolute_paths_in_body rewrites bodies of this type (HTML, XHTML, CSS).
bool is_rewritten_type(std::string_view content_type);

// One srcset candidate: a root-relative URL (one leading "/") gets prefix in front; leading
// white space is kept and the URL and its descriptor are joined by one space.
std::string rewrite_srcset_candidate(std::string_view candidate, std::string_view prefix);

}  // namespace server
