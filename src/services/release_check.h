#pragma once
// What the updater checks before it installs anything: release versions, the release manifest
// and the signing tool's signatures (Ed25519 with the compiled-in public key).

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace services {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release ("-rc.1") and ignored build
// metadata ("+abc"); identifiers of letters, digits and hyphens only.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release

  // Precedence: a pre-release sorts below its release; build metadata plays no part.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// A leading "v" is allowed. Error: "version \"{text, cut}\": {cause}".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The manifest's entry for this platform.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the signature file
};

// "linux-" and the processor family this program was built for ("x86_64", "aarch64", ...).
std::string platform_key();

// The manifest's version and this platform's entry: platforms[platform] when the manifest has
// "platforms", else its top-level url and signature.
std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view platform);

// Checks that signature (base64 of the signature file) was made over bytes with the key that
// pubkey (base64 of the public-key file) holds: the key ids match, the signature over the
// file ("Ed") or its BLAKE2b-512 digest ("ED") verifies, and so does the one over the
// signature and the trusted comment.
std::expected<void, std::string> verify_signature(std::string_view bytes, std::string_view signature,
                                                  std::string_view pubkey);

// What the signature's trusted comment vouches for: the release's version and its length.
struct SignedRelease {
  std::string version;
  std::uint64_t length = 0;
};

// The trusted comment the signing tool writes: "version:{} length:{} file:{}".
std::string trusted_comment(std::string_view version, std::uint64_t length, std::string_view file_name);

// Checks the signature's key id and the signature over its trusted comment (the file itself
// is not needed) and reads the version and length from the comment; both must be there once.
std::expected<SignedRelease, std::string> signed_release(std::string_view signature, std::string_view pubkey);

// Outside text as error texts show it: quoted with controls escaped, cut after 40 bytes.
std::string excerpt(std::string_view text);

// Base64 (standard alphabet, padded); decoding ignores line ends and fails on anything else.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace services
