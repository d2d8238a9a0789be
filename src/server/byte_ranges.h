#pragma once
// Single byte ranges, as the static files and the content proxy serve them: the request's Range
// header read against a body of known size, and an upstream's Content-Range read back. A Range
// that does not parse is ignored (the whole body); a well-formed one past the end is answered 416
// with "bytes */<size>"; several ranges at once are refused 416 too (no multipart answers).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

struct RangeAnswer {
  enum class Kind { whole, single, unsatisfiable, multipart } kind = Kind::whole;
  ByteRange range{};
  bool operator==(const RangeAnswer&) const = default;
};

RangeAnswer read_range(std::string_view header, std::uint64_t size);

// What to send of a body of size bytes: status 200 (the whole), 206 (offset and length, with
// content_range "bytes a-b/size") or 416 (nothing, content_range "bytes */size").
struct RangePlan {
  unsigned status = 200;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string content_range;  // empty with 200
  bool multipart = false;     // a 416 for asking several ranges at once
};

// range: the request's Range header, none when it has none (or its If-Range does not hold).
RangePlan plan_range(const std::optional<std::string>& range, std::uint64_t size);

// The Range header as it may be passed on: one range of "bytes=", written anew ("bytes=a-b",
// "bytes=a-", "bytes=-n"); none for anything else.
std::optional<std::string> single_range(std::string_view header);

// A Content-Range of a 206 ("bytes a-b/size" or "bytes a-b/*"); none unless it reads so, with
// a <= b < size.
struct ContentRange {
  ByteRange range;
  std::optional<std::uint64_t> size;
};
std::optional<ContentRange> read_content_range(std::string_view header);

}  // namespace server
