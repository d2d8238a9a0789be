#pragma once
// Strict reading of JSON into plain records: one rule set for every record, from text or from an
// already parsed value.
//
// The rules:
// - A text is one JSON value with only space, tab, LF or CR around it (no byte order mark).
// - Record keys match exactly and case-sensitively; undeclared keys are skipped with whatever
//   value they hold. A declared key given twice fails in a text; a parsed value already holds the
//   last one given, and that one is read.
// - std::int64_t takes only a JSON integer in the signed 64-bit range (5.0, 1e3, "5" and
//   9223372036854775808 fail); std::uint64_t and std::uint32_t likewise in their unsigned
//   ranges (-1 fails); double takes any number; bool only true or false; std::string
//   only a string, unchanged; nlohmann::json any value, as it is.
// - std::optional<T> takes null (none) or a T; nothing else takes null.
// - std::vector<T> takes an array whose elements are read as T (a null record element fails).
// - A record takes an object or the array of its fields in declaration order. A missing key or a
//   short array gives the fields their defaults as their Presence allows; a long array fails.
// - The first fault ends the reading: no partial result. The fault text names the fault and its
//   place as a JSON path, e.g. "invalid type: null, expected a boolean at $[3].IsPinned", with
//   "struct <Name>" where a record was expected.
//
// Limits, so that a hostile or broken answer is refused rather than crashing the player:
// a text of at most 128 MiB and at most 128 levels of nested arrays and objects (skipped values
// included). The records nest five levels deep; a message list of a few thousand messages with
// their templates stays well below the size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <limits>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#endif

#include <nlohmann/json.hpp>

namespace util::json_reader {

struct Limits {
  std::size_t max_bytes = std::size_t{128} << 20;
  std::size_t max_depth = 128;
  // Values of every kind, containers included: bounds the memory of a parsed value, which for
  // many small containers is many times the text's.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// What a field does when its key is absent (object form) or its element is missing at the end of
// the array form.
enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; missing element: "invalid length"
  optional,   // absent: the member's initial value (none); the array form still needs the element
  defaulted,  // absent or missing element: the member's initial value (false, empty, none, null)
};

enum class Kind : std::uint8_t { integer, unsigned64, unsigned32, real, boolean, text, any, record, list, optional };

struct RecordDesc;

// How to fill one slot (a member, a list element, the whole result) of a given C++ type.
struct SlotOps {
  Kind kind;
  const RecordDesc& (*record)() = nullptr;  // Kind::record
  const SlotOps& (*inner)() = nullptr;      // Kind::list: the element; Kind::optional: the value
  void* (*emplace)(void* slot) = nullptr;   // Kind::list: appends an element; optional: engages
  void (*reset)(void* slot) = nullptr;      // Kind::optional: back to none
};

struct FieldDesc {
  std::string_view key;
  Presence presence;
  const SlotOps& (*ops)();
  void* (*member)(void* record);
};

struct RecordDesc {
  std::string expected;                // "struct Message"
  std::string expected_array;          // "struct Message with 20 elements"
  std::vector<FieldDesc> fields;       // declaration order, the element order of the array form
};

// The layout of record R; specialised beside the record (see records/records.h).
template <class R>
const RecordDesc& describe();

namespace detail {
template <class T>
struct optional_of : std::false_type {};
template <class T>
struct optional_of<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct vector_of : std::false_type {};
template <class T>
struct vector_of<std::vector<T>> : std::true_type {
  using type = T;
};
template <class M>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
  using record = R;
  using value = M;
};
}  // namespace detail

template <class T>
const SlotOps& ops_for() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    static constexpr SlotOps ops{Kind::integer};
    return ops;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    static constexpr SlotOps ops{Kind::unsigned64};
    return ops;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    static constexpr SlotOps ops{Kind::unsigned32};
    return ops;
  } else if constexpr (std::is_same_v<T, double>) {
    static constexpr SlotOps ops{Kind::real};
    return ops;
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr SlotOps ops{Kind::boolean};
    return ops;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static constexpr SlotOps ops{Kind::text};
    return ops;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    static constexpr SlotOps ops{Kind::any};
    return ops;
  } else if constexpr (detail::optional_of<T>::value) {
    using V = typename detail::optional_of<T>::type;
    static constexpr SlotOps ops{
        Kind::optional, nullptr, &ops_for<V>,
        [](void* slot) -> void* { return &static_cast<T*>(slot)->emplace(); },
        [](void* slot) { static_cast<T*>(slot)->reset(); }};
    return ops;
  } else if constexpr (detail::vector_of<T>::value) {
    using V = typename detail::vector_of<T>::type;
    static constexpr SlotOps ops{
        Kind::list, nullptr, &ops_for<V>,
        [](void* slot) -> void* { return &static_cast<T*>(slot)->emplace_back(); }};
    return ops;
  } else {
    static_assert(std::is_class_v<T> && std::is_default_constructible_v<T>,
                  "a record type with a describe<> specialisation");
    static constexpr SlotOps ops{Kind::record, &describe<T>};
    return ops;
  }
}

// One field of a record's layout: field<&Message::Id>("Id", Presence::required).
template <auto Member>
FieldDesc field(std::string_view key, Presence presence) {
  using M = detail::member_of<decltype(Member)>;
  return FieldDesc{key, presence, &ops_for<typename M::value>, [](void* record) -> void* {
                     return &(static_cast<typename M::record*>(record)->*Member);
                   }};
}

// A record's layout; name is the record's name as the fault texts show it.
RecordDesc record(std::string_view name, std::vector<FieldDesc> fields);

namespace detail {
// clear: gives `out` its initial value again, for the rare second pass.
std::optional<std::string> read_text(std::string_view text, const SlotOps& ops, void* out,
                                     const Limits& limits, void (*clear)(void*));
std::optional<std::string> read_value(nlohmann::json& value, bool take, const SlotOps& ops,
                                      void* out);
}  // namespace detail

// Reads `out` from a text; the fault, if any. `out` must hold its initial value, T{}. Fault texts
// are valid UTF-8 and quote outside input cut short, so they stay small whatever the input.
template <class T>
std::optional<std::string> read_text(std::string_view text, T& out, const Limits& limits = {}) {
  return detail::read_text(text, ops_for<T>(), &out, limits,
                           [](void* slot) { *static_cast<T*>(slot) = T{}; });
}

// Reads `out` from a parsed value: the copying form and the one that moves texts and values out.
template <class T>
std::optional<std::string> read_value(const nlohmann::json& value, T& out) {
  return detail::read_value(const_cast<nlohmann::json&>(value), false, ops_for<T>(), &out);
}
template <class T>
std::optional<std::string> read_value(nlohmann::json&& value, T& out) {
  return detail::read_value(value, true, ops_for<T>(), &out);
}

// How a fault text names a value it did not expect ("string \"ab...\"", "integer `3`"):
// outside text escaped and cut short.
std::string found_text(const nlohmann::json& v);

// Parses a text into a generic value under the same source rules and limits; the fault, if any.
std::optional<std::string> parse_text(std::string_view text, nlohmann::json& out,
                                      const Limits& limits = {});

#if defined(__cpp_lib_expected)  // clang 14 on libstdc++ 12 (the fuzz build) has none
template <class T>
std::expected<T, std::string> from_text(std::string_view text, const Limits& limits = {}) {
  T out{};
  if (auto fault = read_text(text, out, limits)) return std::unexpected(std::move(*fault));
  return out;
}

template <class T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
  T out{};
  if (auto fault = read_value(value, out)) return std::unexpected(std::move(*fault));
  return out;
}

template <class T>
std::expected<T, std::string> from_value(nlohmann::json&& value) {
  T out{};
  if (auto fault = read_value(std::move(value), out)) return std::unexpected(std::move(*fault));
  return out;
}

inline std::expected<nlohmann::json, std::string> parse(std::string_view text,
                                                        const Limits& limits = {}) {
  nlohmann::json out;
  if (auto fault = parse_text(text, out, limits)) return std::unexpected(std::move(*fault));
  return out;
}
#endif

}  // namespace util::json_reader
