/*
 * Parses a Range header into a list of asked ranges, then answers it for a body of known size.
 * read_range picks whole, single, unsatisfiable or multipart, and plan_range turns that into a
 * status, offset, length and Content-Range. single_range writes a lone parsed range anew for
 * passing upstream, and read_content_range checks what the upstream sent back.
 */
#include "server/byte_ranges.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "util/quoted.h"

namespace server {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // At most 19 digits: the largest, 9999999999999999999, still fits in 64 bits, so the sum never
  // overflows.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range of a "bytes=" list: first and last (none: to the end), or a suffix length.
struct Asked {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;  // or the suffix length when first is none
};

// The ranges a Range header asks for; none when it does not parse.
std::optional<std::vector<Asked>> read_asked(std::string_view header) {
  header = trim_blanks(header);
  if (header.size() < 6 || util::ascii_lower(header.substr(0, 6)) != "bytes=") return std::nullopt;
  std::string_view list = header.substr(6);
  std::vector<Asked> out;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view part = trim_blanks(list.substr(0, comma));
    // Empty list items, as in "bytes=0-9,", are skipped; a list with none left does not parse.
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view a = trim_blanks(part.substr(0, dash)), b = trim_blanks(part.substr(dash + 1));
      Asked one;
      // "-n" is a suffix of n bytes, "a-" runs to the end, and "a-b" with b below a does not
      // parse.
      if (a.empty()) {
        one.last = parse_u64(b);
        if (!one.last) return std::nullopt;
      } else {
        one.first = parse_u64(a);
        if (!one.first) return std::nullopt;
        if (!b.empty()) {
          one.last = parse_u64(b);
          if (!one.last || *one.last < *one.first) return std::nullopt;
        }
      }
      out.push_back(one);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

RangeAnswer read_range(std::string_view header, std::uint64_t size) {
  const auto asked = read_asked(header);
  if (!asked) return {};
  if (asked->size() > 1) return {RangeAnswer::Kind::multipart, {}};
  const Asked& one = asked->front();
  if (!one.first) {
    // A suffix of zero, or any suffix of an empty body, is unsatisfiable; for size 1000, "-200"
    // gives 800-999 and "-5000" is cut to the whole body, 0-999.
    if (*one.last == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable, {}};
    return {RangeAnswer::Kind::single, {size - std::min(*one.last, size), size - 1}};
  }
  // A first at or past the end is 416; a last past the end is cut to size - 1, so with size 1000
  // "500-2000" gives 500-999.
  if (*one.first >= size) return {RangeAnswer::Kind::unsatisfiable, {}};
  return {RangeAnswer::Kind::single, {*one.first, std::min(one.last.value_or(size - 1), size - 1)}};
}

RangePlan plan_range(const std::optional<std::string>& range, std::uint64_t size) {
  const RangeAnswer answer = range ? read_range(*range, size) : RangeAnswer{};
  switch (answer.kind) {
    case RangeAnswer::Kind::whole:
      break;
    case RangeAnswer::Kind::multipart:
    case RangeAnswer::Kind::unsatisfiable:
      // Both kinds answer 416 with the size; the flag tells several ranges apart from one past the
      // end.
      return {416, 0, 0, fmt::format("bytes */{}", size), answer.kind == RangeAnswer::Kind::multipart};
    case RangeAnswer::Kind::single:
      // Bounds are inclusive: 500-999 is 500 bytes.
      return {206, answer.range.first, answer.range.last - answer.range.first + 1,
              fmt::format("bytes {}-{}/{}", answer.range.first, answer.range.last, size), false};
  }
  return {200, 0, size, {}, false};
}

std::optional<std::string> single_range(std::string_view header) {
  const auto asked = read_asked(header);
  if (!asked || asked->size() != 1) return std::nullopt;
  const Asked& one = asked->front();
  // Blanks and the prefix's case are dropped: "Bytes= 5 - 9" is passed on as "bytes=5-9".
  if (!one.first) return fmt::format("bytes=-{}", *one.last);
  if (!one.last) return fmt::format("bytes={}-", *one.first);
  return fmt::format("bytes={}-{}", *one.first, *one.last);
}

std::optional<ContentRange> read_content_range(std::string_view header) {
  header = trim_blanks(header);
  if (header.size() < 6 || util::ascii_lower(header.substr(0, 6)) != "bytes ") return std::nullopt;
  const std::string_view rest = trim_blanks(header.substr(6));
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  // The first dash must come before the slash that splits off the total; a total of "*" leaves
  // size unknown.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parse_u64(rest.substr(0, dash));
  const auto last = parse_u64(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{{*first, *last}, std::nullopt};
  const std::string_view total = rest.substr(slash + 1);
  if (total != "*") {
    out.size = parse_u64(total);
    // The range must lie inside a known total: "bytes 0-99/100" passes, "bytes 0-100/100" does
    // not.
    if (!out.size || *last >= *out.size) return std::nullopt;
  }
  return out;
}

}  // namespace server
