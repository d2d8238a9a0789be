#pragma once
// Percent-encoding of values put into a request address: every byte of the UTF-8 text outside
// the unreserved set (letters, digits, "-", ".", "_", "~") becomes "%" and two upper-case hex
// digits, so a server that decodes the address gets the value back byte for byte.

#include <string>
#include <string_view>

namespace util {

// One query value or one path segment: "/" is encoded too.
std::string percent_encode(std::string_view text);

// A relative path of segments: each encoded on its own, joined with "/". "\" separates
// segments as "/" does, as it separates folders in a name joined to a folder on disk.
std::string percent_encode_path(std::string_view text);

}  // namespace util
