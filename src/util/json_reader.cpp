#include "util/json_reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "util/utf8.h"

namespace util::json_reader {

using nlohmann::json;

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

constexpr std::string_view kExpectInteger = "a signed 64-bit integer";
constexpr std::string_view kExpectUnsigned64 = "an unsigned 64-bit integer";
constexpr std::string_view kExpectUnsigned32 = "an unsigned 32-bit integer";
constexpr std::string_view kExpectReal = "a number";
constexpr std::string_view kExpectBoolean = "a boolean";
constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectList = "an array";
constexpr std::size_t kMaxQuoted = 40;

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

bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One step of a JSON path.
struct Step {
  enum class Type : std::uint8_t { root, key, index } type = Type::root;
  std::string_view key;
  std::size_t index = 0;
  static Step of_key(std::string_view k) { return {Type::key, k, 0}; }
  static Step of_index(std::size_t i) { return {Type::index, {}, i}; }
};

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

constexpr int kNumberOverflow = 406;  // nlohmann's id for a number too large for a double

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

// The text with every overflowing number replaced by "0" and spaces (same length, so positions
// hold), and the ordinals of those numbers among all number tokens, in order.
struct Patched {
  std::string text;
  std::vector<std::size_t> ordinals;
  std::vector<std::string> tokens;  // cut, for the fault text
};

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

// ---------------------------------------------------------------------------------------------
// Text path: nlohmann's SAX events fill the records as they come, so repeated keys and number
// kinds are seen before a DOM would fold them.

using DomParser = nlohmann::detail::json_sax_dom_parser<json>;

class TextReader {
 public:
  TextReader(const SlotOps& ops, void* out, const Limits& limits)
      : root_ops_(ops), root_(out), limits_(limits) {
    frames_.reserve(16);
  }

  std::optional<std::string> finish(bool parsed) {
    if (fault_) return fault_;
    if (!parsed || !root_done_ || !frames_.empty()) return std::string("incomplete value at $");
    return std::nullopt;
  }

  // SAX interface.
  bool null() { return value(Event{Ev::null}); }
  bool boolean(bool b) {
    Event e{Ev::boolean};
    e.b = b;
    return value(e);
  }
  bool number_integer(std::int64_t i) {
    if (!number()) return false;
    Event e{Ev::integer};
    e.i = i;
    return value(e);
  }
  bool number_unsigned(std::uint64_t u) {
    if (!number()) return false;
    Event e{Ev::unsigned_integer};
    e.u = u;
    return value(e);
  }
  bool number_float(double d, const std::string& raw) {
    if (!number()) return false;
    Event e{Ev::real};
    e.d = d;
    e.raw = &raw;
    return value(e);
  }
  bool string(std::string& s) {
    Event e{Ev::string};
    e.s = &s;
    return value(e);
  }
  bool binary(json::binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (++depth_ > limits_.max_depth) return fail_here(depth_exceeded(limits_.max_depth));
    return value(Event{Ev::start_object});
  }
  bool start_array(std::size_t) {
    if (++depth_ > limits_.max_depth) return fail_here(depth_exceeded(limits_.max_depth));
    return value(Event{Ev::start_array});
  }
  bool key(std::string& k);
  bool end_object() { return end(false); }
  bool end_array() { return end(true); }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) {
    if (e.id == kNumberOverflow && !patched_) {
      overflow_ = true;  // read again over the patched text, which tells where it stands
      return false;
    }
    if (!fault_) fault_ = fmt::format("{} (in {})", syntax_fault(e, token), path(nullptr, true));
    return false;
  }

  // The first pass met an overflowing number: the caller reads again over the patched text.
  bool met_overflow() const { return overflow_; }
  void use_patch(const Patched* patched) { patched_ = patched; }

 private:
  enum class Ev : std::uint8_t {
    null, boolean, integer, unsigned_integer, real, string, start_object, start_array
  };
  struct Event {
    Ev ev;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    const std::string* raw = nullptr;
    std::string* s = nullptr;
    bool container() const { return ev == Ev::start_object || ev == Ev::start_array; }
  };

  enum class FrameType : std::uint8_t { object_record, array_record, list, skip, any };
  static constexpr int kNoKey = -1;
  static constexpr int kSkipKey = -2;

  struct Frame {
    FrameType type;
    Step step;                         // how the parent reached this value
    const RecordDesc* rec = nullptr;   // records
    const SlotOps* list = nullptr;     // lists
    void* target = nullptr;            // the record or the vector being filled
    std::uint64_t seen = 0;            // object_record: a bit per declared key met
    std::size_t next = 0;              // array_record: next field; list: next index; skip, any: open containers
    std::size_t extra = 0;             // array_record: elements past the last field
    int pending = kNoKey;              // object_record: the field the next value fills
    std::unique_ptr<DomParser> dom;    // any
  };

  std::string found(const Event& e) const {
    switch (e.ev) {
      case Ev::null:
        return "null";
      case Ev::boolean:
        return fmt::format("boolean `{}`", e.b);
      case Ev::integer:
        return fmt::format("integer `{}`", e.i);
      case Ev::unsigned_integer:
        return fmt::format("integer `{}`", e.u);
      case Ev::real:
        return fmt::format("floating point `{}`", cut(lossy_utf8(*e.raw)));
      case Ev::string:
        return fmt::format("string {}", shown(*e.s));
      case Ev::start_object:
        return "object";
      case Ev::start_array:
        return "array";
    }
    return {};
  }

  // The path of the value being read: every open frame, then `current` (or the pending key).
  std::string path(const Step* current, bool with_pending) const {
    std::string out = "$";
    for (const Frame& f : frames_) append_step(out, f.step);
    if (current) {
      append_step(out, *current);
    } else if (with_pending && !frames_.empty()) {
      const Frame& top = frames_.back();
      if (top.type == FrameType::object_record && top.pending >= 0) {
        append_step(out, Step::of_key(top.rec->fields[top.pending].key));
      } else if (top.type == FrameType::object_record && top.pending == kSkipKey) {
        append_step(out, Step::of_key(skip_key_));
      }
    }
    return out;
  }

  bool fail(std::string fault, const Step* current) {
    if (!fault_) fault_ = at(fault, path(current, false));
    return false;
  }
  bool fail_here(std::string fault) {
    if (!fault_) fault_ = at(fault, path(nullptr, true));
    return false;
  }

  void push(FrameType type, const Step& step) {
    frames_.emplace_back();
    frames_.back().type = type;
    frames_.back().step = step;
  }

  void push_skip(const Step& step) {
    push(FrameType::skip, step);
    frames_.back().next = 1;
  }

  // Counts number tokens; over a patched text, one that stood for an overflowing number passes
  // only where its value is skipped.
  bool number() {
    std::size_t ordinal = numbers_++;
    if (!patched_ || next_patch_ >= patched_->ordinals.size()) return true;
    if (patched_->ordinals[next_patch_] != ordinal) return true;
    const std::string& token = patched_->tokens[next_patch_++];
    if (skipping()) return true;
    return fail_here(fmt::format("number overflow parsing '{}'", token));
  }
  bool skipping() const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.back();
    return top.type == FrameType::skip ||
           (top.type == FrameType::object_record && top.pending == kSkipKey) ||
           (top.type == FrameType::array_record && top.next >= top.rec->fields.size());
  }

  bool value(const Event& e);
  bool put(const SlotOps& ops, void* slot, const Step& step, const Event& e);
  bool feed_dom(DomParser& dom, const Event& e);
  bool end(bool array);

  const SlotOps& root_ops_;
  void* root_;
  const Limits& limits_;
  bool root_done_ = false;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::string skip_key_;  // the undeclared key being skipped, for fault paths
  std::optional<std::string> fault_;
  const Patched* patched_ = nullptr;
  std::size_t numbers_ = 0;
  std::size_t next_patch_ = 0;
  bool overflow_ = false;
};

bool TextReader::key(std::string& k) {
  Frame& top = frames_.back();
  switch (top.type) {
    case FrameType::skip:
      return true;
    case FrameType::any:
      return top.dom->key(k);
    case FrameType::object_record: {
      int idx = find_field(*top.rec, k);
      if (idx < 0) {
        top.pending = kSkipKey;
        skip_key_.assign(k);
        return true;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (top.seen & bit) {
        Step step = Step::of_key(top.rec->fields[idx].key);
        return fail(fmt::format("duplicate field `{}`", k), &step);
      }
      top.seen |= bit;
      top.pending = idx;
      return true;
    }
    case FrameType::array_record:
    case FrameType::list:
      break;
  }
  return fail_here("key outside an object");
}

bool TextReader::value(const Event& e) {
  if (frames_.empty()) {
    root_done_ = true;
    return put(root_ops_, root_, Step{}, e);
  }
  Frame& top = frames_.back();
  switch (top.type) {
    case FrameType::skip:
      if (e.container()) ++top.next;
      return true;
    case FrameType::any:
      if (e.container()) ++top.next;
      return feed_dom(*top.dom, e);
    case FrameType::object_record: {
      int idx = top.pending;
      top.pending = kNoKey;
      if (idx == kSkipKey) {
        if (e.container()) push_skip(Step::of_key(skip_key_));
        return true;
      }
      const FieldDesc& f = top.rec->fields[idx];
      return put(f.ops(), f.member(top.target), Step::of_key(f.key), e);
    }
    case FrameType::array_record: {
      Step step = Step::of_index(top.next);
      if (top.next < top.rec->fields.size()) {
        const FieldDesc& f = top.rec->fields[top.next++];
        return put(f.ops(), f.member(top.target), step, e);
      }
      // Counted so the fault can tell the array's whole length.
      step.index = top.next + top.extra++;
      if (e.container()) push_skip(step);
      return true;
    }
    case FrameType::list: {
      Step step = Step::of_index(top.next++);
      const SlotOps& elem = top.list->inner();
      void* slot = top.list->emplace(top.target);
      return put(elem, slot, step, e);
    }
  }
  return false;
}

bool TextReader::put(const SlotOps& ops, void* slot, const Step& step, const Event& e) {
  switch (ops.kind) {
    case Kind::optional:
      if (e.ev == Ev::null) {
        ops.reset(slot);
        return true;
      }
      return put(ops.inner(), ops.emplace(slot), step, e);
    case Kind::integer:
      if (e.ev == Ev::integer) {
        *static_cast<std::int64_t*>(slot) = e.i;
        return true;
      }
      if (e.ev == Ev::unsigned_integer) {
        if (e.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(integer_out_of_range(e.u), &step);
        }
        *static_cast<std::int64_t*>(slot) = static_cast<std::int64_t>(e.u);
        return true;
      }
      break;
    case Kind::unsigned64:
    case Kind::unsigned32:
      if (e.ev == Ev::integer) {
        if (put_unsigned(ops.kind, slot, e.i < 0, static_cast<std::uint64_t>(e.i))) return true;
        return fail(unsigned_out_of_range(ops.kind, std::to_string(e.i)), &step);
      }
      if (e.ev == Ev::unsigned_integer) {
        if (put_unsigned(ops.kind, slot, false, e.u)) return true;
        return fail(unsigned_out_of_range(ops.kind, std::to_string(e.u)), &step);
      }
      break;
    case Kind::real:
      if (e.ev == Ev::integer) {
        *static_cast<double*>(slot) = static_cast<double>(e.i);
        return true;
      }
      if (e.ev == Ev::unsigned_integer) {
        *static_cast<double*>(slot) = static_cast<double>(e.u);
        return true;
      }
      if (e.ev == Ev::real) {
        *static_cast<double*>(slot) = e.d;
        return true;
      }
      break;
    case Kind::boolean:
      if (e.ev == Ev::boolean) {
        *static_cast<bool*>(slot) = e.b;
        return true;
      }
      break;
    case Kind::text:
      if (e.ev == Ev::string) {
        *static_cast<std::string*>(slot) = std::move(*e.s);
        return true;
      }
      break;
    case Kind::any: {
      auto& target = *static_cast<json*>(slot);
      if (!e.container()) {
        target = json();
        DomParser dom(target, false);
        return feed_dom(dom, e);
      }
      push(FrameType::any, step);
      frames_.back().next = 1;
      frames_.back().dom = std::make_unique<DomParser>(target, false);
      return feed_dom(*frames_.back().dom, e);
    }
    case Kind::record:
      if (e.ev == Ev::start_object || e.ev == Ev::start_array) {
        push(e.ev == Ev::start_object ? FrameType::object_record : FrameType::array_record, step);
        frames_.back().rec = &ops.record();
        frames_.back().target = slot;
        return true;
      }
      break;
    case Kind::list:
      if (e.ev == Ev::start_array) {
        push(FrameType::list, step);
        frames_.back().list = &ops;
        frames_.back().target = slot;
        return true;
      }
      break;
  }
  return fail(invalid_type(found(e), expected_of(ops)), &step);
}

bool TextReader::feed_dom(DomParser& dom, const Event& e) {
  switch (e.ev) {
    case Ev::null:
      return dom.null();
    case Ev::boolean:
      return dom.boolean(e.b);
    case Ev::integer:
      return dom.number_integer(e.i);
    case Ev::unsigned_integer:
      return dom.number_unsigned(e.u);
    case Ev::real:
      return dom.number_float(e.d, *e.raw);
    case Ev::string:
      return dom.string(*e.s);
    case Ev::start_object:
      return dom.start_object(static_cast<std::size_t>(-1));
    case Ev::start_array:
      return dom.start_array(static_cast<std::size_t>(-1));
  }
  return false;
}

bool TextReader::end(bool array) {
  --depth_;
  Frame& top = frames_.back();
  switch (top.type) {
    case FrameType::skip:
      if (--top.next == 0) frames_.pop_back();
      return true;
    case FrameType::any: {
      bool ok = array ? top.dom->end_array() : top.dom->end_object();
      if (--top.next == 0) frames_.pop_back();
      return ok;
    }
    case FrameType::object_record: {
      const auto& fields = top.rec->fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == Presence::required && !(top.seen & (std::uint64_t{1} << i))) {
          return fail(fmt::format("missing field `{}`", fields[i].key), nullptr);
        }
      }
      frames_.pop_back();
      return true;
    }
    case FrameType::array_record: {
      const auto& fields = top.rec->fields;
      if (top.extra > 0) return fail(invalid_length(top.next + top.extra, *top.rec), nullptr);
      for (std::size_t i = top.next; i < fields.size(); ++i) {
        if (fields[i].presence != Presence::defaulted) {
          return fail(invalid_length(i, *top.rec), nullptr);
        }
      }
      frames_.pop_back();
      return true;
    }
    case FrameType::list:
      frames_.pop_back();
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Value path: the same rules over a parsed value, whose objects hold each key once, in
// ascending byte order.

class ValueReader {
 public:
  explicit ValueReader(bool take) : take_(take) {}

  std::optional<std::string> run(const SlotOps& ops, void* out, json& v) {
    put(ops, out, v);
    return fault_;
  }

 private:
  static std::string found(const json& v) { return found_text(v); }

  std::string path() const {
    std::string out = "$";
    for (const Step& s : path_) append_step(out, s);
    return out;
  }

  bool fail(std::string fault) {
    fault_ = at(fault, path());
    return false;
  }

  // A value parsed elsewhere may nest without limit; recursive records follow it on the stack.
  bool deeper() {
    if (path_.size() < max_depth_) return true;
    return fail(depth_exceeded(max_depth_));
  }

  bool put(const SlotOps& ops, void* slot, json& v);
  bool put_record(const RecordDesc& rec, void* target, json& v);

  bool take_;
  std::size_t max_depth_ = Limits{}.max_depth;
  std::vector<Step> path_;
  std::optional<std::string> fault_;
};

bool ValueReader::put(const SlotOps& ops, void* slot, json& v) {
  switch (ops.kind) {
    case Kind::optional:
      if (v.is_null()) {
        ops.reset(slot);
        return true;
      }
      return put(ops.inner(), ops.emplace(slot), v);
    case Kind::integer:
      if (v.type() == json::value_t::number_integer) {
        *static_cast<std::int64_t*>(slot) = v.get<std::int64_t>();
        return true;
      }
      if (v.type() == json::value_t::number_unsigned) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(integer_out_of_range(u));
        }
        *static_cast<std::int64_t*>(slot) = static_cast<std::int64_t>(u);
        return true;
      }
      break;
    case Kind::unsigned64:
    case Kind::unsigned32:
      if (v.type() == json::value_t::number_integer) {
        auto i = v.get<std::int64_t>();
        if (put_unsigned(ops.kind, slot, i < 0, static_cast<std::uint64_t>(i))) return true;
        return fail(unsigned_out_of_range(ops.kind, std::to_string(i)));
      }
      if (v.type() == json::value_t::number_unsigned) {
        auto u = v.get<std::uint64_t>();
        if (put_unsigned(ops.kind, slot, false, u)) return true;
        return fail(unsigned_out_of_range(ops.kind, std::to_string(u)));
      }
      break;
    case Kind::real:
      if (v.is_number()) {
        *static_cast<double*>(slot) = v.get<double>();
        return true;
      }
      break;
    case Kind::boolean:
      if (v.is_boolean()) {
        *static_cast<bool*>(slot) = v.get<bool>();
        return true;
      }
      break;
    case Kind::text:
      if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        *static_cast<std::string*>(slot) = take_ ? std::move(s) : s;
        return true;
      }
      break;
    case Kind::any:
      *static_cast<json*>(slot) = take_ ? std::move(v) : v;
      return true;
    case Kind::record:
      if (v.is_object() || v.is_array()) {
        if (!deeper()) return false;
        return put_record(ops.record(), slot, v);
      }
      break;
    case Kind::list:
      if (v.is_array()) {
        if (!deeper()) return false;
        const SlotOps& elem = ops.inner();
        auto& items = v.get_ref<json::array_t&>();
        for (std::size_t i = 0; i < items.size(); ++i) {
          path_.push_back(Step::of_index(i));
          if (!put(elem, ops.emplace(slot), items[i])) return false;
          path_.pop_back();
        }
        return true;
      }
      break;
  }
  return fail(invalid_type(found(v), expected_of(ops)));
}

bool ValueReader::put_record(const RecordDesc& rec, void* target, json& v) {
  const auto& fields = rec.fields;
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (auto& [k, item] : v.get_ref<json::object_t&>()) {
      int idx = find_field(rec, k);
      if (idx < 0) continue;
      seen |= std::uint64_t{1} << idx;
      const FieldDesc& f = fields[idx];
      path_.push_back(Step::of_key(f.key));
      if (!put(f.ops(), f.member(target), item)) return false;
      path_.pop_back();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i))) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return true;
  }
  auto& items = v.get_ref<json::array_t&>();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items.size()) {
      if (fields[i].presence != Presence::defaulted) return fail(invalid_length(i, rec));
      continue;
    }
    path_.push_back(Step::of_index(i));
    if (!put(fields[i].ops(), fields[i].member(target), items[i])) return false;
    path_.pop_back();
  }
  if (items.size() > fields.size()) return fail(invalid_length(items.size(), rec));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Generic parse: nlohmann's DOM builder behind a depth count.

class CappedDom {
 public:
  CappedDom(json& out, const Limits& limits) : dom_(out, false), limits_(limits) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(std::int64_t i) { return dom_.number_integer(i); }
  bool number_unsigned(std::uint64_t u) { return dom_.number_unsigned(u); }
  bool number_float(double d, const std::string& raw) { return dom_.number_float(d, raw); }
  bool string(std::string& s) { return dom_.string(s); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) {
    return fail(syntax_fault(e, token));
  }

  std::optional<std::string> fault;

 private:
  bool deeper() {
    if (++depth_ > limits_.max_depth) return fail(depth_exceeded(limits_.max_depth));
    return true;
  }
  bool fail(std::string text) {
    if (!fault) fault = std::move(text);
    return false;
  }

  DomParser dom_;
  const Limits& limits_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<std::string> read_text(std::string_view text, const SlotOps& ops, void* out,
                                     const Limits& limits, void (*clear)(void*)) {
  if (auto fault = check_source(text, limits)) return fault;
  std::optional<std::string> fault;
  bool again = false;
  {
    TextReader reader(ops, out, limits);
    bool parsed = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    again = reader.met_overflow() && clear;
    if (!again) return reader.finish(parsed);
  }
  // Rare: an overflowing number. Read once more from a fresh value over the patched text.
  clear(out);
  Patched patched = patch_overflows(text);
  TextReader reader(ops, out, limits);
  reader.use_patch(&patched);
  bool parsed = json::sax_parse(patched.text.begin(), patched.text.end(), &reader,
                                json::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
  return reader.finish(parsed);
}

std::optional<std::string> read_value(json& value, bool take, const SlotOps& ops, void* out) {
  return ValueReader(take).run(ops, out, value);
}

}  // namespace detail

std::optional<std::string> parse_text(std::string_view text, json& out, const Limits& limits) {
  if (auto fault = detail::check_source(text, limits)) return fault;
  json parsed;
  detail::CappedDom dom(parsed, limits);
  bool ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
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
