// The texts of the reader's faults, the JSON path they end with, and the checks of the raw text.
#include "util/json_reader_detail.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.h"

namespace util::json_reader::detail {

namespace {

bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A number token that overflows a double. nlohmann refuses it wherever it stands, even under an
// undeclared key whose value is skipped anyway.
bool overflows(std::string_view token) {
  double d = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is also an underflow to zero; only a magnitude past the largest double counts.
  json parsed = json::parse(token, nullptr, false);
  return parsed.is_discarded();
}

}  // namespace

// Outside text shown in a fault: JSON-escaped (ASCII only, so no control bytes reach a log line)
// and cut short.
std::string shown(std::string_view text) {
  bool cut = text.size() > kMaxQuoted;
  std::string out = json(std::string(text.substr(0, kMaxQuoted)))
                        .dump(-1, ' ', true, json::error_handler_t::replace);
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

// Outside text quoted as it is (a number, a token): cut short at a character boundary.
std::string cut(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  std::size_t end = kMaxQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...", text.substr(0, end));
}

void append_step(std::string& out, const Step& step) {
  switch (step.type) {
    case Step::Type::root:
      break;
    case Step::Type::key:
      if (is_plain_key(step.key)) {
        out += '.';
        out += step.key;
      } else {
        out += '[';
        out += shown(step.key);
        out += ']';
      }
      break;
    case Step::Type::index:
      fmt::format_to(std::back_inserter(out), "[{}]", step.index);
      break;
  }
}

std::string at(std::string_view fault, const std::string& path) {
  return fmt::format("{} at {}", fault, path);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string expected_of(const SlotOps& ops) {
  switch (ops.kind) {
    case Kind::integer:
      return std::string(kExpectInteger);
    case Kind::unsigned64:
      return std::string(kExpectUnsigned64);
    case Kind::unsigned32:
      return std::string(kExpectUnsigned32);
    case Kind::real:
      return std::string(kExpectReal);
    case Kind::boolean:
      return std::string(kExpectBoolean);
    case Kind::text:
      return std::string(kExpectText);
    case Kind::list:
      return std::string(kExpectList);
    case Kind::record:
      return ops.record().expected;
    case Kind::optional:
      return expected_of(ops.inner());
    case Kind::any:
      return "any value";
  }
  return {};
}

std::string integer_out_of_range(std::uint64_t value) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, kExpectInteger);
}

// An integer into an unsigned slot of kind: false when it lies outside the slot's range.
bool put_unsigned(Kind kind, void* slot, bool negative, std::uint64_t magnitude) {
  if (negative) return false;
  if (kind == Kind::unsigned32) {
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return false;
    *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(magnitude);
  } else {
    *static_cast<std::uint64_t*>(slot) = magnitude;
  }
  return true;
}

std::string unsigned_out_of_range(Kind kind, std::string_view shown_value) {
  return fmt::format("invalid value: integer `{}`, expected {}", shown_value,
                     kind == Kind::unsigned32 ? kExpectUnsigned32 : kExpectUnsigned64);
}

std::string invalid_length(std::size_t length, const RecordDesc& rec) {
  return fmt::format("invalid length {}, expected {}", length, rec.expected_array);
}

std::string depth_exceeded(std::size_t max_depth) {
  return fmt::format("nesting deeper than {} levels", max_depth);
}

int find_field(const RecordDesc& rec, std::string_view key) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (rec.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what and where.
// They quote the whole last token, which may be megabytes long or not UTF-8: it is cut like the
// reader's own quotes, and the text kept valid UTF-8 for the log and the page.
std::string syntax_fault(const json::exception& e, std::string_view token) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string text(what);
  if (token.size() > kMaxQuoted) {
    std::string quoted = fmt::format("'{}'", token);
    if (auto at = text.rfind(quoted); at != std::string::npos) {
      text.replace(at, quoted.size(), fmt::format("'{}'", cut(token)));
    } else {
      text = cut(text);  // not where expected: keep the head only
    }
  }
  return lossy_utf8(text);
}

Patched patch_overflows(std::string_view text) {
  Patched out{std::string(text), {}};
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      while (i < text.size() && (std::strchr("0123456789+-.eE", text[i]) && text[i] != '\0')) ++i;
      if (overflows(text.substr(start, i - start))) {
        out.ordinals.push_back(ordinal);
        out.tokens.push_back(cut(text.substr(start, i - start)));
        out.text.replace(start, i - start, i - start, ' ');
        out.text[start] = '0';
      }
      ++ordinal;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> check_source(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return fmt::format("text of {} bytes is larger than the limit of {} bytes", text.size(),
                       limits.max_bytes);
  }
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return "syntax error at byte 1: byte order mark before the value at $";
  }
  // nlohmann's lexer takes a raw NUL outside a string for the end of the input, which would let
  // anything after it through; a raw NUL is never valid JSON.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    auto offset = static_cast<const char*>(nul) - text.data();
    return fmt::format("syntax error at byte {}: NUL byte at $", offset + 1);
  }
  return std::nullopt;
}

}  // namespace util::json_reader::detail
