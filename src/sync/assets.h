#pragma once
// Asset downloads: one file of a message or module brought to its place under "slides" with
// the second HTTP handle. A present file (matching its digest when it has one) costs no request;
// otherwise the body is streamed to a temporary name while its MD5 is computed, the CMS's
// placeholder image is refused, a digest mismatch rejects an attachment and is accepted with a
// warning for every other kind, and only then is the file moved into place: every error leaves
// a previous file as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cms/http.h"

namespace content_sync {

// MD5 of the CMS's placeholder PNG, served in place of missing images.
inline constexpr std::string_view kPlaceholderMd5 = "A297670BC0CBACEB5AE27EF1C37B7124";

enum class AssetOutcome : std::uint8_t {
  Downloaded = 0,       // fetched, checked and now in place
  AlreadyPresent = 1,   // present (and matching); no request was made
  OptionalMissing = 2,  // an optional file answered 404; nothing written
};

// The payload of "qv:asset-status": {"phase":"running","done","total","what"} after each result,
// {"phase":"done","downloaded","skipped","failed"} at the end, keys in that order.
struct AssetStatus {
  struct Running {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string what;
  };
  struct Done {
    std::uint64_t downloaded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
  };
  std::variant<Running, Done> phase;

  nlohmann::ordered_json to_json() const;
};

// Blocking: brings url to dest. label ("template:12/index.html", "attachment:12/40", ...) names
// the file in texts and decides the digest policy; expected_md5 is hex in any letter case;
// optional turns a 404 into OptionalMissing. Errors: "mkdir {}: {}", "GET {}: {}",
// "create {}: {}", "stream {}: {}", "write {}: {}", the flush's system text, the placeholder
// and mismatch texts, "rename: {}". placeholder_md5 is only ever changed by tests.
std::expected<AssetOutcome, std::string> fetch_asset(const cms::Client& client, const std::string& url,
                                                     const std::filesystem::path& dest, const std::string& label,
                                                     const std::optional<std::string>& expected_md5, bool optional,
                                                     std::string_view placeholder_md5 = kPlaceholderMd5);

}  // namespace content_sync
