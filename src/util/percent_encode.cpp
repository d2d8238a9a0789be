/*
 * Percent-encodes bytes outside the unreserved set. The path form encodes each segment separately
 * and emits "/" between them, so "a b\c/d" becomes "a%20b/c/d".
 */
#include "util/percent_encode.h"

namespace util {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble and low nibble index the hex table, so byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto cut = text.find_first_of("/\\");
    out += percent_encode(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    out += '/';
    text.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace util
