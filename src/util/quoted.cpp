#include "util/quoted.h"

#include <array>

#include <fmt/format.h>

namespace util {
namespace {

// The white-space characters other than ASCII's, as UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.front())) return 1;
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

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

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
