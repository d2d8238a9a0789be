// libFuzzer target for the strict record reader. Any input must give a record or a fault, never a
// crash or a sanitizer report; and since reading a text is the stricter road (repeated keys), a
// text that reads must read to the same record from its parsed value.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cms/records.h"

namespace {

namespace jr = util::json_reader;

template <class T>
void both_roads(std::string_view text, const nlohmann::json* parsed) {
  T from_text{};
  bool text_reads = !jr::read_text(text, from_text);
  if (!parsed) {
    // Both roads share the source rules: what does not parse cannot read.
    if (text_reads) __builtin_trap();
    return;
  }
  T from_value{};
  bool value_reads = !jr::read_value(*parsed, from_value);
  if (text_reads && (!value_reads || !(from_text == from_value))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json parsed;
  const nlohmann::json* value = jr::parse_text(text, parsed) ? nullptr : &parsed;
  both_roads<cms::Player>(text, value);
  both_roads<cms::PlaylistResponse>(text, value);
  both_roads<std::vector<cms::Message>>(text, value);
  both_roads<std::vector<cms::Field>>(text, value);
  return 0;
}
