// Text path: nlohmann's SAX events fill the records as they come, so repeated keys and number
// kinds are seen before a DOM would fold them.
#include "util/json_reader_detail.h"

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "util/utf8.h"

namespace util::json_reader::detail {

namespace {

// SAX handler for nlohmann's sax_parse that fills the result while the text is read. It keeps a
// stack of frames, one per open container; every event goes to the top frame, which decides what
// it fills or skips. Only the first fault is kept in fault_. Any handler that returns false makes
// nlohmann stop at once.
class TextReader {
 public:
  // Only references to ops and limits are held, so both must outlive the reader. Sixteen frames
  // cover the usual nesting before the stack has to grow.
  TextReader(const SlotOps& ops, void* out, const Limits& limits)
      : root_ops_(ops), root_(out), limits_(limits) {
    frames_.reserve(16);
  }

  // A fault recorded by a handler comes first. A parse that stopped without one, that never saw a
  // root value or that left containers open gets the generic fault.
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
  // The JSON input format does not produce binary events, but the SAX interface asks for the
  // method.
  bool binary(json::binary_t&) { return fail_here("binary values are not JSON"); }
  // depth_ counts every open container, skipped ones and those under a json member included; end()
  // lowers it again.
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
  // On the first pass, an overflowing number only sets overflow_ and stops without a fault, so
  // read_text can decide to read again. Any other syntax fault names the value being read, e.g.
  // "... (in $.Items[2])".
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
  // Must be called before parsing starts. The Patched must outlive the reader, since its ordinals
  // and tokens are read while parsing.
  void use_patch(const Patched* patched) { patched_ = patched; }

 private:
  enum class Ev : std::uint8_t {
    null, boolean, integer, unsigned_integer, real, string, start_object, start_array
  };
  // One shape for every value event. raw and s point at strings the parser owns, which live only
  // for the current callback; s may be moved from by put().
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

  // object_record and array_record fill a record from its object or array form, list fills a
  // vector, skip walks over a value that is discarded, and any builds a json member through its
  // own DomParser.
  enum class FrameType : std::uint8_t { object_record, array_record, list, skip, any };
  // Values of Frame::pending besides a field index (0 or more): no key met yet, or an undeclared
  // key whose value is skipped.
  static constexpr int kNoKey = -1;
  static constexpr int kSkipKey = -2;

  struct Frame {
    FrameType type;
    Step step;                         // how the parent reached this value
    const RecordDesc* rec = nullptr;   // records
    const SlotOps* list = nullptr;     // lists
    void* target = nullptr;            // the record or the vector being filled
    // Bit i stands for field i, so a record can be tracked this way for at most 64 fields.
    std::uint64_t seen = 0;            // object_record: a bit per declared key met
    std::size_t next = 0;              // array_record: next field; list: next index; skip, any: open containers
    std::size_t extra = 0;             // array_record: elements past the last field
    int pending = kNoKey;              // object_record: the field the next value fills
    std::unique_ptr<DomParser> dom;    // any
  };

  // The fault wording for an unexpected value. A real number is shown as written in the text, so
  // 1e3 stays "1e3".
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

  // fail names the step of the value just met, or with nullptr the innermost open frame, e.g.
  // "missing field `Id` at $[3]". fail_here names the pending key instead.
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

  // The count starts at 1 because the container that opened the frame is itself open.
  void push_skip(const Step& step) {
    push(FrameType::skip, step);
    frames_.back().next = 1;
  }

  // Counts number tokens; over a patched text, one that stood for an overflowing number passes
  // only where its value is skipped.
  bool number() {
    // numbers_ numbers every number token in text order, the same ordinals patch_overflows
    // records. Example: for "[1, 1e999]" the ordinals are {1}. The second number event, a 0 in the
    // patched text, fails with "number overflow parsing '1e999'" unless its value is being
    // skipped.
    std::size_t ordinal = numbers_++;
    if (!patched_ || next_patch_ >= patched_->ordinals.size()) return true;
    if (patched_->ordinals[next_patch_] != ordinal) return true;
    const std::string& token = patched_->tokens[next_patch_++];
    if (skipping()) return true;
    return fail_here(fmt::format("number overflow parsing '{}'", token));
  }
  // The elements past the last field of an array-form record count as skipped too.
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

// Keys inside a skipped value are ignored. Undeclared keys are not tracked, so they may repeat. A
// declared key met twice fails at the path of that key.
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

// With no open frame the event is the root value itself, read straight into the caller's object.
bool TextReader::value(const Event& e) {
  if (frames_.empty()) {
    root_done_ = true;
    return put(root_ops_, root_, Step{}, e);
  }
  Frame& top = frames_.back();
  switch (top.type) {
    // Scalars need no action here; only the containers are counted, so that end() knows when the
    // skipped value closes.
    case FrameType::skip:
      if (e.container()) ++top.next;
      return true;
    case FrameType::any:
      if (e.container()) ++top.next;
      return feed_dom(*top.dom, e);
    case FrameType::object_record: {
      // pending is cleared before the value is read, so each value uses up its key.
      int idx = top.pending;
      top.pending = kNoKey;
      if (idx == kSkipKey) {
        if (e.container()) push_skip(Step::of_key(skip_key_));
        return true;
      }
      const FieldDesc& f = top.rec->fields[idx];
      return put(f.ops(), f.member(top.target), Step::of_key(f.key), e);
    }
    // Elements up to the field count fill the fields in declaration order. Later ones are counted
    // and skipped, so that end() can report the whole length.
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
    // A default element is appended before its value is read, and the value is then read into it
    // in place.
    case FrameType::list: {
      Step step = Step::of_index(top.next++);
      const SlotOps& elem = top.list->inner();
      void* slot = top.list->emplace(top.target);
      return put(elem, slot, step, e);
    }
  }
  return false;
}

// Example: 9223372036854775808 comes as an unsigned event above the int64 maximum and fails as out
// of range. 5.0 comes as a real event and falls through to the type fault, and -1 into an unsigned
// slot fails through put_unsigned.
bool TextReader::put(const SlotOps& ops, void* slot, const Step& step, const Event& e) {
  switch (ops.kind) {
    case Kind::optional:
      // null gives none. Any other value engages the optional and is read as its inner type.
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
    // Here and below, an event of another type falls through to the type fault after the switch,
    // e.g. "invalid type: null, expected a boolean".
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
    // A scalar is written at once through a temporary DomParser. A container opens an any frame
    // whose DomParser receives every event until its count returns to zero.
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

// Every closing bracket lowers the depth, whatever the frame. skip and any frames are popped only
// when their outermost container closes.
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
    // Absent optional and defaulted fields keep their initial values; only a required one fails.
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
    // Example: for a record of 20 fields, 22 elements give "invalid length 22, ...". With 18
    // elements and field 18 not defaulted, the fault is "invalid length 18, ...", because optional
    // fields still need their element.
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

}  // namespace

// The size, byte order mark and NUL checks come first, because nlohmann would not report those
// faults itself.
std::optional<std::string> read_text(std::string_view text, const SlotOps& ops, void* out,
                                     const Limits& limits, void (*clear)(void*)) {
  if (auto fault = check_source(text, limits)) return fault;
  std::optional<std::string> fault;
  bool again = false;
  {
    TextReader reader(ops, out, limits);
    // strict makes anything after the value a fault, and comments are refused.
    bool parsed = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    // Without a clear function there is no second pass. The first reader is left in a scope of its
    // own so that it is gone before out is cleared.
    again = reader.met_overflow() && clear;
    if (!again) return reader.finish(parsed);
  }
  // Rare: an overflowing number. Read once more from a fresh value over the patched text.
  clear(out);
  // The patched text keeps the original's length, so byte positions in syntax faults still match
  // the caller's text.
  Patched patched = patch_overflows(text);
  TextReader reader(ops, out, limits);
  reader.use_patch(&patched);
  bool parsed = json::sax_parse(patched.text.begin(), patched.text.end(), &reader,
                                json::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
  return reader.finish(parsed);
}

}  // namespace util::json_reader::detail
