/*
 * Escapes text for display in log lines, trims Unicode white space and clips long text. quoted
 * first handles the common escapes, then decodes UTF-8 itself so that ill-formed bytes and
 * invisible code points are shown as escapes instead of raw.
 */
#include "util/quoted.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace util {
namespace {

// The white-space characters other than ASCII's, as UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
constexpr std::string_view kIdeographicSpace = "\u3000";

// Tab through carriage return, plus space.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.front())) return 1;
  // The ideographic space is tested on its own, ahead of the other wide spaces.
  if (t.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (auto s : kWideSpaces)
    if (t.starts_with(s)) return s.size();
  return 0;
}

std::size_t trailing_space(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.back())) return 1;
  if (t.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (auto s : kWideSpaces)
    if (t.ends_with(s)) return s.size();
  return 0;
}

// One well-formed UTF-8 sequence at the start of t: its code point and length (0: ill-formed).
std::pair<char32_t, std::size_t> decode(std::string_view t) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0x80 to 0xC1 get length 0: continuation bytes, and leads that could only form
  // overlong 2-byte forms.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || t.size() < len) return {0, 0};
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2 to 4. For example, C3
  // A9 gives 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = c & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// What a log line must not show raw: controls (C0, DEL, C1), line and paragraph separators,
// invisible format characters (zero-width, direction marks and overrides, soft hyphen, BOM),
// private use, and non-characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;  // private use planes
  // Masking with 0xFFFE catches U+xFFFE and U+xFFFF on every plane.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    auto [cp, len] = decode(text.substr(i));
    // Only the single bad byte is consumed, so the bytes after it are decoded afresh.
    if (len == 0) {
      out += fmt::format("\\x{{{:02x}}}", c);  // not UTF-8: the byte itself
      ++i;
    } else if (!printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

// White space is removed one character at a time from each end until none is left.
std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace util

namespace util {

std::string clipped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace util
