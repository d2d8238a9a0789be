/*
 * Derives the names of slide asset files from mirror-row fields: the atlas name from a composition
 * file name, the attachment names from id, Hash and Path, and a test for the variant paths. The
 * Unicode letter-and-digit test uses a PCRE2 pattern compiled once. The other helpers are byte
 * scans or code-point scans. The two attachment name functions share the extension rule and differ
 * only in how the Hash is used: filtered and cut for the local file, whole for the CMS request.
 */
#include "db/asset_names.h"

#include <memory>

#include <fmt/format.h>
#include <pcre2.h>

#include "util/quoted.h"

namespace db {

namespace {

// Letters and digits as Unicode counts them (Alphabetic or Numeric).
bool letters_and_digits(std::string_view text) {
  // Holds the compiled pattern so that it is freed when the static is destroyed at exit.
  struct Code {
    pcre2_code* code;
    ~Code() { pcre2_code_free(code); }
  };
  // Compiled on the first call only. PCRE2_UTF reads the subject as UTF-8, and PCRE2_UCP makes the
  // property classes apply to code points.
  static const Code compiled = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code{pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(^[\p{Alphabetic}\p{N}]*$)"), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr)};
  }();
  // If compilation fails, every text fails the test, so every extension becomes "bin".
  if (!compiled.code) return false;
  // The match data is created on each call, so concurrent callers do not share one block.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(compiled.code, nullptr), &pcre2_match_data_free);
  // Invalid UTF-8 does not match: such an extension becomes "bin".
  return pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(),
                     nullptr) >= 0;
}

// The first n code points of text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    // Advances one lead byte, then skips the continuation bytes of the form 10xxxxxx. For example,
    // with "é1" (C3 A9 31) and n = 1, pos ends at 2 and the result is "é".
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

std::string ascii_alnum_only(std::string_view text) {
  std::string out;
  // Multi-byte characters are dropped whole. For example, the prefix "9f3a-77c" becomes "9f3a77c".
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  return out;
}

}  // namespace

std::optional<std::string> atlas_file_name(std::string_view file_name) {
  // For example, "a/b/Main.tpl" gives "Main_atlas_1.png", "a.b.c" gives "a.b_atlas_1.png", and
  // ".hidden" keeps its dot.
  const auto sep = file_name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
  // A name that ends with a separator has no last segment.
  if (last.empty()) return std::nullopt;
  const auto dot = last.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
  return fmt::format("{}_atlas_1.png", stem);
}

bool is_variant_path(std::string_view path) {
  // Full Unicode lower-casing gives the same answer: no other character lower-cases to one of
  // the ASCII letters of the three suffixes alone, and none becomes or stops being a ".".
  const std::string lower = util::ascii_lower(path);
  // For example, "IMG-Thumb.JPG" lower-cases to "img-thumb.jpg", its stem ends with "-thumb", and
  // it is therefore a variant.
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view stem = std::string_view(lower).substr(0, dot);
  return stem.ends_with("-thumb") || stem.ends_with("-origin") || stem.ends_with("-original");
}

std::string attachment_extension(const std::optional<std::string>& path) {
  if (!path) return "bin";
  const auto dot = path->rfind('.');
  // The last "." is searched across the whole Path, directories included. For example, "a.b/c"
  // gives "b/c", which fails the test and becomes "bin".
  const std::string_view ext = dot == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(dot + 1);
  // The limit counts bytes, so a two-byte letter uses two of the five.
  if (ext.size() <= 5 && letters_and_digits(ext)) return std::string(ext);
  return "bin";
}

std::string attachment_file_name(std::int64_t id, const std::optional<std::string>& hash,
                                 const std::optional<std::string>& path) {
  const std::string ext = attachment_extension(path);
  if (!hash) return fmt::format("{}.{}", id, ext);
  // For example, id 42, Hash "9f3a-77c2e1" and Path "x.JPG" give "42-9f3a77c.JPG".
  return fmt::format("{}-{}.{}", id, ascii_alnum_only(first_chars(*hash, 8)), ext);
}

std::string attachment_file_name(const db::AttachmentRow& row) {
  return attachment_file_name(row.id, row.hash, row.path);
}

std::string attachment_image_name(std::int64_t id, const std::optional<std::string>& hash,
                                  const std::optional<std::string>& path) {
  const std::string ext = attachment_extension(path);
  if (!hash) return fmt::format("{}.{}", id, ext);
  // The Hash goes in unchanged, so this name matches attachment_file_name's only when the Hash is
  // at most eight ASCII letters and digits.
  return fmt::format("{}-{}.{}", id, *hash, ext);
}

}  // namespace db
