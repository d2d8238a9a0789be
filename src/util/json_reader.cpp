// The record layouts' check and the generic parse; the two readers of records are
// json_reader_text.cpp and json_reader_value.cpp.
#include "util/json_reader.h"

#include <stdexcept>

#include <fmt/format.h>

#include "util/json_reader_detail.h"

namespace util::json_reader {

// Builds a record layout along with the type texts its error messages use: name "Point" with two
// fields gives "struct Point" and "struct Point with 2 elements".
RecordDesc record(std::string_view name, std::vector<FieldDesc> fields) {
  // The readers keep one bit per field for the keys they have met.
  if (fields.size() > 64) throw std::length_error(fmt::format("struct {}: more than 64 fields", name));
  RecordDesc desc;
  desc.expected = fmt::format("struct {}", name);
  desc.expected_array = fmt::format("struct {} with {} elements", name, fields.size());
  desc.fields = std::move(fields);
  return desc;
}

namespace detail {
namespace {

// Generic parse: nlohmann's DOM builder behind a depth count.

class CappedDom {
 public:
  // Passes each parse event on to the DOM builder after counting it; the first fault is kept in
  // fault, and returning false stops the parse.
  CappedDom(json& out, const Limits& limits) : dom_(out, false), limits_(limits) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool b) { return counted() && dom_.boolean(b); }
  bool number_integer(std::int64_t i) { return counted() && dom_.number_integer(i); }
  bool number_unsigned(std::uint64_t u) { return counted() && dom_.number_unsigned(u); }
  bool number_float(double d, const std::string& raw) { return counted() && dom_.number_float(d, raw); }
  bool string(std::string& s) { return counted() && dom_.string(s); }
  // A binary value always ends the parse with a fault.
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  // A container counts as one value and also as one level deeper, and both limits are checked
  // before the builder opens it.
  bool start_object(std::size_t n) { return counted() && deeper() && dom_.start_object(n); }
  // Keys are not counted, so only scalars and containers count toward max_values.
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    // Undoes the depth step of the matching start; a failed start stops the parse, so a close is
    // never reached after one.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return counted() && deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) {
    return fail(syntax_fault(e, token));
  }

  std::optional<std::string> fault;

 private:
  bool counted() {
    // {"a":[1,2]} is four values: the object, the array, 1 and 2.
    if (++values_ > limits_.max_values) return fail(fmt::format("more than {} values", limits_.max_values));
    return true;
  }
  bool deeper() {
    if (++depth_ > limits_.max_depth) return fail(depth_exceeded(limits_.max_depth));
    return true;
  }
  bool fail(std::string text) {
    // Keeps only the first fault, so a later failure cannot overwrite the cause.
    if (!fault) fault = std::move(text);
    return false;
  }

  DomParser dom_;
  const Limits& limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

}  // namespace detail

std::optional<std::string> parse_text(std::string_view text, json& out, const Limits& limits) {
  if (auto fault = detail::check_source(text, limits)) return fault;
  json parsed;
  detail::CappedDom dom(parsed, limits);
  // strict makes text after the one value an error, and comments are rejected.
  bool ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  // A failed parse with no recorded fault is reported as "incomplete value"; out is assigned only
  // on success, so on failure it keeps its earlier content.
  if (!ok || dom.fault) return dom.fault ? *dom.fault : std::string("incomplete value");
  out = std::move(parsed);
  return std::nullopt;
}

std::string found_text(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      // Signed and unsigned integers are both named "integer", and floats are shown through
      // dump().
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", detail::shown(v.get_ref<const std::string&>()));
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      break;
  }
  return "discarded value";
}

}  // namespace util::json_reader
