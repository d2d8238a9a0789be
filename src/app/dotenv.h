#pragma once
// The ".env" reader. One KEY=VALUE per line; blank lines and lines starting with "#" are
// skipped; an optional "export " prefix; values bare (an inline comment starts at a blank
// followed by "#"), in single quotes (literal) or in double quotes (\\ \" \n \r \t \$ escapes),
// each on one line. A leading UTF-8 byte-order mark is skipped. Reading stops at the first line
// that does not parse, keeping the entries before it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::dotenv {

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

struct Parsed {
  std::vector<Entry> entries;        // in file order, up to the first bad line
  std::optional<std::string> error;  // "line {n}: {cause}" for that line
};

Parsed parse(std::string_view text);

}  // namespace app::dotenv
