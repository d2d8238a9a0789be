/*
 * Rewrites proxied text with PCRE2 so that links stay inside the local proxy. replace_all is the
 * shared engine: it walks the non-overlapping matches of a compiled pattern and lets a callback
 * append each replacement, reading groups through Match. Four fixed patterns are compiled once on
 * first use; wildcard host patterns are compiled on every rewrite_absolute_urls call. Matching
 * skips PCRE2's UTF check, so both public rewrites check that the text is valid UTF-8 before any
 * pattern runs. For HTML, base tags are removed first, then link attributes and then srcset lists
 * are rewritten, each pass working on the result of the one before.
 */
#include "server/proxy_rewrite.h"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <pcre2.h>

#include "logging/log.h"
#include "server/local_server.h"
#include "shell/panic.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace server {

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

// Deleter so Code frees the compiled pattern with pcre2_code_free.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Perl syntax with Unicode-aware \b, \s and case folding. The JIT, where the machine has one,
// only makes matching faster.
std::expected<Code, std::string> compile(std::string_view pattern) {
  // On failure PCRE2 reports an error code and the offset in the pattern where compiling stopped,
  // and both go into the returned message.
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr));
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// One match: its groups as views into the subject (an unset group is empty).
class Match {
 public:
  // ovector points into match data that the next pcre2_match call overwrites, so a Match is valid
  // only inside the replace call it was made for; count is the match's return code, and groups at
  // or past it read as empty.
  Match(std::string_view subject, const PCRE2_SIZE* ovector, int count)
      : subject_(subject), ovector_(ovector), count_(count) {}
  std::string_view group(int i) const {
    if (i >= count_ || ovector_[2 * i] == PCRE2_UNSET) return {};
    return subject_.substr(ovector_[2 * i], ovector_[2 * i + 1] - ovector_[2 * i]);
  }
  std::size_t start() const { return ovector_[0]; }

 private:
  std::string_view subject_;
  const PCRE2_SIZE* ovector_;
  int count_;
};

// Every match of code in text, left to right and not overlapping, replaced by what replace
// appends to the output. text must be valid UTF-8. PCRE2's default match limits hold; a match
// that runs into one leaves the rest of the text as it is.
template <class Replace>
std::string replace_all(const pcre2_code* code, std::string_view text, Replace&& replace) {
  // Match data sized for the pattern's groups; if it cannot be allocated, the text comes back
  // unchanged.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  // Using <= lets a match be tried at the very end of the text; a negative rc means either no
  // further match or a PCRE2 error, and either way the loop stops and the tail is copied as it is.
  while (from <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK,
                               data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t start = ovector[0], end = ovector[1];
    // Copies the text between the previous match's end and this match's start.
    out.append(text.substr(copied, start - copied));
    replace(Match(text, ovector, rc), out);
    copied = end;
    if (end > start) {
      from = end;
    } else {
      // An empty match (none of our patterns has one): step over one character.
      from = end + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// Compiled patterns for HTML link attributes, srcset attributes, CSS url() and <base> tags.
struct FixedPatterns {
  Code html_attr, srcset, css_url, base_tag;
};

// These patterns are constants, so a compile failure ends the program through shell::panic and is
// never returned to a caller.
Code compile_fixed(std::string_view pattern, std::string_view name) {
  auto code = compile(pattern);
  if (!code) shell::panic(fmt::format("{}: {}", name, code.error()));
  return std::move(*code);
}

// Compiled once, on first use, and shared read-only by every thread.
const FixedPatterns& fixed_patterns() {
  // In html_attr, group 4 must not be "/", so protocol-relative "//cdn/x" stays as it is. css_url
  // has no (?i), so only lower-case "url(" matches, and its quote is optional.
  static const FixedPatterns patterns{
      compile_fixed(R"((?i)\b(href|src|action|formaction|poster|cite|background|data-src|data-href|data-file|data-url)(\s*=\s*)(["'])/([^/]))",
                    "html_attr regex"),
      compile_fixed(R"((?i)\bsrcset(\s*=\s*)(["'])([^"']*)(["']))", "srcset regex"),
      compile_fixed(R"(url\(\s*(["']?)/([^/]))", "css_url regex"),
      compile_fixed(R"((?i)<base\b[^>]*>)", "base_tag regex"),
  };
  return patterns;
}

// Every ASCII character but letters and digits escaped, so the text matches only itself.
std::string escape_pattern(std::string_view text) {
  // Non-ASCII bytes stay as they are, so a UTF-8 suffix survives; control bytes become \x{..} and
  // other punctuation gets a backslash, so "example.com" becomes "example\.com".
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{{{:x}}}", c);
    } else {
      out += '\\';
      out += ch;
    }
  }
  return out;
}

// The byte length of the Unicode white-space character at text[i], 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  // Recognises the Unicode White_Space characters byte by byte; each multibyte case checks bounds
  // first, so a sequence cut off at the end reads as 0. The caller must pass an i inside text.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && i + 1 < text.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < text.size() && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < text.size()) {
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;  // U+2000 to U+200A, U+2028, U+2029, U+202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < text.size() && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Occurrences are non-overlapping because the search resumes after the needle; one preceded by "="
// is skipped but still consumed.
std::string replace_exact(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    if (pos > 0 && text[pos - 1] == '=') continue;
    out.append(text.substr(copied, pos - copied)).append(replacement);
    copied = pos + needle.size();
  }
  out.append(text.substr(copied));
  return out;
}

// Splits at every comma, rewrites each piece and puts the commas back in place.
std::string rewrite_srcset_list(std::string_view list, std::string_view prefix) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    out += rewrite_srcset_candidate(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), prefix);
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Uses kLocalPort.
std::string proxy_url_prefix() { return fmt::format("http://127.0.0.1:{}/_proxy/", kLocalPort); }

std::string rewrite_absolute_urls(std::string_view text, std::span<const std::string> hosts) {
  const std::string prefix = proxy_url_prefix();
  std::string current(text);
  // Matching needs UTF-8: in a text that is not, only exact hosts are rewritten (the
  // replacements are ASCII and keep the text as valid as it was).
  const bool utf8 = util::valid_utf8(text);
  for (const std::string& host : hosts) {
    if (host.size() >= 2 && host.starts_with("*.")) {
      const std::string pattern = fmt::format(
          R"((https?://)([A-Za-z0-9](?:[A-Za-z0-9\-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9\-]*[A-Za-z0-9])?)*\.{})/)",
          escape_pattern(std::string_view(host).substr(2)));
      // Compiling comes before the UTF-8 test, so a bad wildcard is warned about even when the
      // text is not UTF-8.
      auto code = compile(pattern);
      if (!code) {
        logger()->warn("proxy rewrite: bad wildcard host `{}`: {}", host, code.error());
        continue;
      }
      if (!utf8) continue;
      // The view reads the old current, which stays alive until replace_all returns and its result
      // is assigned.
      const std::string_view subject = current;
      current = replace_all(code->get(), subject, [&](const Match& m, std::string& out) {
        if (m.start() > 0 && subject[m.start() - 1] == '=') {
          out.append(m.group(0));
          return;
        }
        out.append(prefix).append(m.group(2)).append("/");
      });
      continue;
    }
    // An exact host matches byte for byte, https first; the replacement drops the scheme and puts
    // the proxy prefix in its place.
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
      current = replace_exact(current, fmt::format("{}{}/", scheme, host), fmt::format("{}{}/", prefix, host));
    }
  }
  return current;
}

// With prefix "/_proxy/h", " /img.png 2x" becomes " /_proxy/h/img.png 2x". The URL ends at its
// first white-space character. A candidate with only trailing white space after the URL loses it,
// because the descriptor is empty.
std::string rewrite_srcset_candidate(std::string_view candidate, std::string_view prefix) {
  std::size_t lead = 0;
  while (lead < candidate.size()) {
    const std::size_t n = white_space_at(candidate, lead);
    if (n == 0) break;
    lead += n;
  }
  std::string out(candidate.substr(0, lead));
  std::string_view rest = candidate.substr(lead);
  std::string_view url = rest, descriptor;
  bool split = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (const std::size_t n = white_space_at(rest, i)) {
      url = rest.substr(0, i);
      descriptor = rest.substr(i + n);
      split = true;
      break;
    }
  }
  if (url.starts_with('/') && !url.starts_with("//")) out.append(prefix);
  out.append(url);
  if (split && !descriptor.empty()) out.append(" ").append(descriptor);
  return out;
}

// "TEXT/HTML; charset=utf-8" is lower-cased before the prefix test and counts.
bool is_rewritten_type(std::string_view content_type) {
  const std::string type = util::ascii_lower(content_type);
  return starts_with(type, "text/html") || starts_with(type, "application/xhtml") || starts_with(type, "text/css");
}

// prefix has no trailing slash, and each callback puts back the "/" the match consumed:
// `href="/a"` becomes `href="/_proxy/h/a"`, and in CSS `url( '/x.png')` becomes
// `url('/_proxy/h/x.png')`, losing the spaces after "(".
std::string rewrite_absolute_paths_in_body(std::string_view body, std::string_view content_type, std::string_view host) {
  if (!is_rewritten_type(content_type) || !util::valid_utf8(body)) return std::string(body);
  const bool css = starts_with(util::ascii_lower(content_type), "text/css");

  const FixedPatterns& p = fixed_patterns();
  const std::string prefix = fmt::format("/_proxy/{}", host);
  if (css) {
    return replace_all(p.css_url.get(), body, [&](const Match& m, std::string& out) {
      out.append("url(").append(m.group(1)).append(prefix).append("/").append(m.group(2));
    });
  }
  // A callback that appends nothing deletes each <base> tag before the attributes are rewritten.
  std::string text = replace_all(p.base_tag.get(), body, [](const Match&, std::string&) {});
  text = replace_all(p.html_attr.get(), text, [&](const Match& m, std::string& out) {
    out.append(m.group(1)).append(m.group(2)).append(m.group(3)).append(prefix).append("/").append(m.group(4));
  });
  return replace_all(p.srcset.get(), text, [&](const Match& m, std::string& out) {
    out.append("srcset").append(m.group(1)).append(m.group(2)).append(rewrite_srcset_list(m.group(3), prefix))
        .append(m.group(4));
  });
}

}  // namespace server
