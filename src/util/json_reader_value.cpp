// Value path: the same rules over a parsed value, whose objects hold each key once, in
// ascending byte order.
#include "util/json_reader_detail.h"

#include <limits>

#include <fmt/format.h>

namespace util::json_reader::detail {

namespace {

// Writes one parsed JSON value into typed slots described by SlotOps. It recurses through records
// and lists while keeping a stack of the keys and indexes entered, so the first fault is stored
// once with the path where it happened. Every failing step returns false at once, so no later
// fault overwrites it.
class ValueReader {
 public:
  // When take is true, strings and any-values are moved out of the parsed value instead of copied,
  // which leaves those parts of the caller's value in a moved-from state.
  explicit ValueReader(bool take) : take_(take) {}

  // Returns nothing on success, otherwise the fault text with its path. The value is non-const so
  // that take can move from it.
  std::optional<std::string> run(const SlotOps& ops, void* out, json& v) {
    put(ops, out, v);
    return fault_;
  }

 private:
  static std::string found(const json& v) { return found_text(v); }

  // The path is built only when a fault is recorded: "$" followed by each step still on the stack,
  // in the order the steps were entered.
  std::string path() const {
    std::string out = "$";
    for (const Step& s : path_) append_step(out, s);
    return out;
  }

  // Returns false so that callers can write `return fail(...)`. The caller that gets false stops
  // at once, so the stored text is always the first fault.
  bool fail(std::string fault) {
    fault_ = at(fault, path());
    return false;
  }

  // A value parsed elsewhere may nest without limit; recursive records follow it on the stack.
  bool deeper() {
    // Depth is measured as the number of keys and indexes currently entered, so the root record or
    // list is checked at size 0.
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

// Chooses by the slot's kind. A kind whose JSON type does not match breaks out of the switch to
// the single invalid_type fault at the end.
bool ValueReader::put(const SlotOps& ops, void* slot, json& v) {
  switch (ops.kind) {
    case Kind::optional:
      // A JSON null clears the optional. Any other value emplaces the optional and is read into it
      // with the inner kind.
      if (v.is_null()) {
        ops.reset(slot);
        return true;
      }
      return put(ops.inner(), ops.emplace(slot), v);
    case Kind::integer:
      // Both signed and unsigned JSON integers are accepted. A float such as 1.0 is not an integer
      // here and ends in invalid_type.
      if (v.type() == json::value_t::number_integer) {
        *static_cast<std::int64_t*>(slot) = v.get<std::int64_t>();
        return true;
      }
      if (v.type() == json::value_t::number_unsigned) {
        auto u = v.get<std::uint64_t>();
        // For example, 9223372036854775808 is parsed as unsigned and is one past the int64
        // maximum, so it is rejected rather than wrapped.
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
        // A negative value is passed with its sign flag beside the cast bits, and the fault then
        // shows the signed text, such as "-1".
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
      // Any JSON number fits a real, so an integer 3 becomes 3.0.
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
      // A record reads either an object, matched by key, or an array, matched by field position.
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
        // Each element's index is pushed before it is read, so a fault names that element. The
        // index is popped only on success, because a failure ends the whole read.
        for (std::size_t i = 0; i < items.size(); ++i) {
          path_.push_back(Step::of_index(i));
          // ops.emplace(slot) gives the place for each element in turn. Elements are read in array
          // order.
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
    // One bit per field index records which fields appeared. Keys are unique in the parsed object,
    // so each field is written at most once.
    std::uint64_t seen = 0;
    for (auto& [k, item] : v.get_ref<json::object_t&>()) {
      int idx = find_field(rec, k);
      // Keys that name no field are skipped silently.
      if (idx < 0) continue;
      seen |= std::uint64_t{1} << idx;
      const FieldDesc& f = fields[idx];
      path_.push_back(Step::of_key(f.key));
      if (!put(f.ops(), f.member(target), item)) return false;
      path_.pop_back();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Only required fields are checked here. The first one missing in declaration order is
      // reported.
      if (fields[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i))) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return true;
  }
  // The array form is positional: item i goes to field i.
  auto& items = v.get_ref<json::array_t&>();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items.size()) {
      // For example, 3 fields and 2 items: field 2 may be absent only when it is defaulted,
      // otherwise the fault is invalid_length(2).
      if (fields[i].presence != Presence::defaulted) return fail(invalid_length(i, rec));
      continue;
    }
    path_.push_back(Step::of_index(i));
    if (!put(fields[i].ops(), fields[i].member(target), items[i])) return false;
    path_.pop_back();
  }
  // Extra items fail after the fields are filled, reporting the real count, for example 4 items
  // for 3 fields.
  if (items.size() > fields.size()) return fail(invalid_length(items.size(), rec));
  return true;
}

}  // namespace

// A new reader per call starts with an empty path and no fault.
std::optional<std::string> read_value(json& value, bool take, const SlotOps& ops, void* out) {
  return ValueReader(take).run(ops, out, value);
}

}  // namespace util::json_reader::detail
