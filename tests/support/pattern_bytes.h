#pragma once
// Letters in a known pattern, so that a body cut, shifted or mixed with another shows in a plain
// comparison; another seed letter gives another body.

#include <cstddef>
#include <string>

namespace testing_support {

inline std::string pattern_bytes(std::size_t size, char seed = 'a') {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 26);
  return bytes;
}

}  // namespace testing_support
