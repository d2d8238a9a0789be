/*
 * Splits the text into lines, reads each into a key and a value, and collects them until the first
 * line that fails. parse drives read_line once per line. read_line checks the bytes, drops an
 * optional export prefix and reads the key. It then hands everything after '=' to read_value,
 * which chooses the bare, single-quoted or double-quoted rules from the first non-blank character.
 */
#include "app/dotenv.h"

#include <expected>

#include <fmt/format.h>

#include "util/utf8.h"

namespace app::dotenv {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Keys start with a letter or underscore, and later characters may also be digits or dots, so
// "A.B_2" is one key and "2A" is refused.
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// After a closing quote only blanks or a comment may follow.
std::expected<void, std::string> only_comment(std::string_view rest) {
  rest = skip_blanks(rest);
  if (rest.empty() || rest.front() == '#') return {};
  return std::unexpected("unexpected text after the closing quote");
}

// s is the text after '='; after_eq keeps it with its leading blanks so the bare branch can tell
// whether blanks came before a '#'.
std::expected<std::string, std::string> read_value(std::string_view s) {
  std::string_view after_eq = s;
  s = skip_blanks(s);
  if (s.empty()) return std::string();
  // Single quotes are literal: 'a\n' gives a backslash and an n, and no quote can be escaped
  // inside them.
  if (s.front() == '\'') {
    auto end = s.find('\'', 1);
    if (end == std::string_view::npos) return std::unexpected("unterminated single quote");
    if (auto ok = only_comment(s.substr(end + 1)); !ok) return std::unexpected(ok.error());
    return std::string(s.substr(1, end - 1));
  }
  if (s.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        if (auto ok = only_comment(s.substr(i + 1)); !ok) return std::unexpected(ok.error());
        return out;
      }
      // A backslash as the last character is not an escape: it is copied, and the loop then ends
      // as an unterminated quote.
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '\\': case '"': case '$': out += e; break;
          // Unknown escapes keep their backslash, so \q stays as those two characters.
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    return std::unexpected("unterminated double quote");
  }
  // Bare value: "#" right after "=" belongs to the value, after a blank it starts a comment.
  if (s.front() == '#' && s.size() != after_eq.size()) return std::string();
  std::size_t end = s.size();
  // Example: "a#b c # note" ends at index 6, the '#' after a blank, and gives "a#b c" once the
  // trailing blank is trimmed.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && blank(s[i - 1])) {
      end = i;
      break;
    }
  }
  std::string_view v = s.substr(0, end);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Nothing for a blank or comment line, else the entry or the cause of the failure.
std::expected<std::optional<Entry>, std::string> read_line(std::string_view line) {
  // The NUL check runs first, so a line with both faults reports the NUL byte.
  if (line.find('\0') != std::string_view::npos) return std::unexpected("NUL byte");
  if (!util::valid_utf8(line)) return std::unexpected("not valid UTF-8");
  std::string_view s = skip_blanks(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  // export must be followed by a blank: "exportX=1" reads as the key exportX and "export=1" as the
  // key export.
  if (s.starts_with("export") && s.size() > 6 && blank(s[6])) s = skip_blanks(s.substr(6));
  std::size_t k = 0;
  if (s.empty() || !key_start(s[0])) return std::unexpected("expected a KEY=VALUE line");
  while (k < s.size() && key_char(s[k])) ++k;
  Entry entry{std::string(s.substr(0, k)), {}};
  s = skip_blanks(s.substr(k));
  // Blanks between the key and '=' are allowed, as skip_blanks ran first.
  if (s.empty() || s.front() != '=') return std::unexpected(fmt::format("missing '=' after {}", entry.key));
  auto value = read_value(s.substr(1));
  if (!value) return std::unexpected(value.error());
  entry.value = std::move(*value);
  return entry;
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed parsed;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    // A final newline leaves the text empty, so no extra empty line is read; a last line without
    // one runs to the end.
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Only one CR before the LF is dropped, so CRLF files read the same as LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto entry = read_line(line);
    if (!entry) {
      parsed.error = fmt::format("line {}: {}", number, entry.error());
      break;
    }
    // A key that appears twice is kept twice, in file order.
    if (*entry) parsed.entries.push_back(std::move(**entry));
  }
  return parsed;
}

}  // namespace app::dotenv
