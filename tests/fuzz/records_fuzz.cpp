// libFuzzer target for the strict record reader. Any input must give a record or a fault, never a
// crash or a sanitizer report; and since reading a text is the stricter road (repeated keys), a
// text that reads must read to the same record from its parsed value. Every fault text is valid
// UTF-8 and small, whatever the input: it goes to the log and to the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "util/utf8.h"

namespace {

namespace jr = util::json_reader;

constexpr std::size_t kMaxFault = 1024;

void check_fault(const std::optional<std::string>& fault) {
  if (fault && (fault->size() > kMaxFault || !util::valid_utf8(*fault))) __builtin_trap();
}

template <class T>
void both_roads(std::string_view text, const nlohmann::json* parsed, bool overflow) {
  T from_text{};
  auto text_fault = jr::read_text(text, from_text);
  check_fault(text_fault);
  bool text_reads = !text_fault;
  if (!parsed) {
    // Both roads share the source rules: what does not parse cannot read, but for a number
    // too large for a double, which a record skips under an undeclared key.
    if (text_reads && !overflow) __builtin_trap();
    return;
  }
  T from_value{};
  auto value_fault = jr::read_value(*parsed, from_value);
  check_fault(value_fault);
  bool value_reads = !value_fault;
  if (text_reads && (!value_reads || !(from_text == from_value))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json parsed;
  auto fault = jr::parse_text(text, parsed);
  check_fault(fault);
  const nlohmann::json* value = fault ? nullptr : &parsed;
  const bool overflow = fault && fault->starts_with("number overflow");
  both_roads<records::Player>(text, value, overflow);
  both_roads<records::PlaylistResponse>(text, value, overflow);
  both_roads<std::vector<records::Message>>(text, value, overflow);
  both_roads<std::vector<records::Field>>(text, value, overflow);
  return 0;
}
