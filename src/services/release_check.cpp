/*
 * Checks releases before installation. It parses semantic versions and the JSON manifest, decodes
 * the signing tool's base64 key and signature files, and verifies Ed25519 signatures through
 * OpenSSL's EVP interface. verify_signature and signed_release both call read_key and then
 * read_signature. That step already rejects a different key id and a trusted comment whose
 * signature fails. Only after it does verify_signature check the file itself, or signed_release
 * read the version and length from the comment.
 */
#include "services/release_check.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "util/quoted.h"

namespace services {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::uint64_t, std::string> number(std::string_view s) {
  if (!all_digits(s)) return std::unexpected(std::string("not a number"));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string("leading zero"));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Every byte is already a digit, so the only failure left is a value too large for 64 bits.
  if (ec != std::errc{}) return std::unexpected(std::string("number too large"));
  return v;
}

// Always returns at least one part and keeps empty ones: "" gives one empty part, and "a..b" gives
// "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Two numeric identifiers compare by length, then byte by byte, so "2" < "10"; this equals numeric
// order only without leading zeros, which parse_semver rejects. A numeric identifier sorts below
// any alphanumeric one, and two alphanumeric ones compare byte by byte.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig) {
  // The raw key must be a 32-byte Ed25519 public key; any other size leaves pkey null and the
  // check returns false.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(key.data()), key.size()),
               EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 in EVP is one-shot: no digest is named, and the whole message goes to EVP_DigestVerify
  // at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b-512 unavailable"));
  return std::string(reinterpret_cast<char*>(out), len);
}

// The lines of a text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    // Strips a trailing CR, so CRLF files read the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kTrusted = "trusted comment: ";

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty, of letters, digits and hyphens.
bool identifiers_ok(std::string_view s) {
  for (auto id : split(s, '.'))
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
  return true;
}

struct PublicKey {
  std::string key_id;
  std::string raw;
};

std::expected<PublicKey, std::string> read_key(std::string_view pubkey) {
  // The public-key file: a comment, then base64 of "Ed", the key id and the key.
  auto key_file = base64_decode(pubkey);
  if (!key_file) return std::unexpected("public key: " + key_file.error());
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() != 2) return std::unexpected(std::string("public key: not a two-line key file"));
  auto key = base64_decode(key_lines[1]);
  // 42 bytes = 2 for the "Ed" tag + 8 for the key id + 32 for the key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return std::unexpected(std::string("public key: not an Ed25519 key"));
  return PublicKey{key->substr(2, 8), key->substr(10)};
}

struct SignatureFile {
  std::string algorithm;  // "Ed": over the file; "ED": over its BLAKE2b-512 digest
  std::string file_sig;
  std::string comment;
};

// The signature file, made with key and with a trusted comment that verifies.
std::expected<SignatureFile, std::string> read_signature(std::string_view signature, const PublicKey& key) {
  auto sig_file = base64_decode(signature);
  if (!sig_file) return std::unexpected("signature: " + sig_file.error());
  auto lines = lines_of(*sig_file);
  // Four lines: a comment, the signature, the trusted comment and the signature over it. The first
  // line is never read.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("signature: not a signature file"));
  auto sig = base64_decode(lines[1]);
  // 74 bytes = 2 algorithm bytes + 8 key-id bytes + 64 signature bytes.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("signature: bad signature line"));
  SignatureFile out;
  out.algorithm = sig->substr(0, 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED")
    return std::unexpected(fmt::format("signature: unknown algorithm {}", excerpt(out.algorithm)));
  if (sig->substr(2, 8) != key.key_id) return std::unexpected(std::string("signature: made with another key"));
  out.file_sig = sig->substr(10);
  out.comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("signature: bad trusted comment signature"));
  // The global signature covers the file signature followed by the comment, which binds the
  // comment to that file signature.
  if (!ed25519_verify(key.raw, out.file_sig + out.comment, *global))
    return std::unexpected(std::string("signature: trusted comment does not verify"));
  return out;
}

}  // namespace

std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return util::quoted(text);
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out = util::quoted(text.substr(0, end));
  out.insert(out.size() - 1, "...");
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When the shared identifiers are equal, the list with more identifiers ranks higher: 1.0.0-rc.1
  // < 1.0.0-rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("version {}: {}", excerpt(text), cause));
  };
  std::string_view s = text;
  if (s.empty()) return fail("empty");
  if (s.front() == 'v') s.remove_prefix(1);
  // Build metadata is split off first because it may contain hyphens; it is checked and then
  // dropped.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(s.substr(plus + 1))) return fail("bad build metadata");
    s = s.substr(0, plus);
  }
  std::string_view pre;
  // The first hyphen starts the pre-release and later ones stay in it, so "1.2.3-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return fail("empty pre-release");
  }
  auto core = split(s, '.');
  if (core.size() != 3) return fail("not MAJOR.MINOR.PATCH");
  SemVer v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
  }
  if (!pre.empty()) {
    if (!identifiers_ok(pre)) return fail("bad pre-release");
    for (auto id : split(pre, '.')) {
      // Numeric pre-release identifiers follow the same no-leading-zero rule as the core numbers;
      // "0" alone passes.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return fail("leading zero in the pre-release");
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Chosen at compile time from the target's processor macros; a processor not listed gives
// "linux-unknown".
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  // The non-throwing parse: bad JSON gives a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("manifest: not a JSON object"));
  auto string_of = [](const nlohmann::json& o, const char* key) -> std::expected<std::string, std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::unexpected(fmt::format("manifest: no text {}", key));
    return it->get<std::string>();
  };
  Release r;
  auto version = string_of(j, "version");
  if (!version) return std::unexpected(version.error());
  // The version always comes from the top level, even when a platforms object exists, and it is
  // not parsed as a version here.
  r.version = *version;
  const nlohmann::json* entry = &j;
  // When "platforms" exists, the top-level url and signature are ignored, and a missing platform
  // entry is an error rather than a fallback.
  if (auto it = j.find("platforms"); it != j.end()) {
    if (!it->is_object()) return std::unexpected(std::string("manifest: platforms is not an object"));
    auto p = it->find(std::string(platform));
    if (p == it->end() || !p->is_object())
      return std::unexpected(fmt::format("manifest: no entry for platform {}", platform));
    entry = &*p;
  }
  auto url = string_of(*entry, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = string_of(*entry, "signature");
  if (!signature) return std::unexpected(signature.error());
  r.url = *url;
  r.signature = *signature;
  return r;
}

std::expected<void, std::string> verify_signature(std::string_view bytes, std::string_view signature,
                                                  std::string_view pubkey) {
  auto key = read_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature, *key);
  if (!sig) return std::unexpected(sig.error());
  std::string digest;
  std::string_view message = bytes;
  // For "ED" the signature covers the 64-byte BLAKE2b-512 digest, so the file is hashed and the
  // digest is verified in its place.
  if (sig->algorithm == "ED") {
    auto d = blake2b512(bytes);
    if (!d) return std::unexpected("signature: " + d.error());
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key->raw, message, sig->file_sig))
    return std::unexpected(std::string("signature: does not match the file"));
  return {};
}

std::string trusted_comment(std::string_view version, std::uint64_t length, std::string_view file_name) {
  std::string name(file_name);
  // Control bytes and DEL become '_', so a file name "a\nb" is written as "a_b".
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';  // the comment is one line
  return fmt::format("version:{} length:{} file:{}", version, length, name);
}

std::expected<SignedRelease, std::string> signed_release(std::string_view signature, std::string_view pubkey) {
  auto key = read_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature, *key);
  if (!sig) return std::unexpected(sig.error());
  std::optional<std::string_view> version, length;
  // Words are split on single spaces and matched by prefix; other words, such as the file field,
  // are skipped.
  for (auto word : split(sig->comment, ' ')) {
    auto take = [&](std::string_view name, std::optional<std::string_view>& slot) {
      // take returns false only when a second word has the same prefix.
      if (!word.starts_with(name)) return true;
      if (slot) return false;
      slot = word.substr(name.size());
      return true;
    };
    if (!take("version:", version) || !take("length:", length))
      return std::unexpected(std::string("signature: the trusted comment names a field twice"));
  }
  if (!version || !length)
    return std::unexpected(std::string("signature: the trusted comment names no version and length (re-sign the release)"));
  // The version must parse, but it is returned as written, including any leading "v".
  if (auto v = parse_semver(*version); !v) return std::unexpected("signature: " + v.error());
  // The length follows the same rule as the core version numbers: decimal digits, no leading zero,
  // at most 2^64-1.
  auto n = number(*length);
  if (!n) return std::unexpected(fmt::format("signature: length {}: {}", excerpt(*length), n.error()));
  return SignedRelease{std::string(*version), *n};
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, so 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::unexpected(std::string("bad base64 length"));
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // '=' is accepted only in the last two positions.
    const bool pad_ok = c == '=' && i + 2 >= clean.size();
    if (!alnum && c != '+' && c != '/' && !pad_ok) return std::unexpected(std::string("bad base64 character"));
  }
  // A '=' in the second-to-last position must be followed by another '='.
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=' && clean.back() != '=')
    return std::unexpected(std::string("bad base64 padding"));
  // EVP_DecodeBlock writes three bytes per four characters, padding included, so this buffer is
  // exactly the right size.
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected(std::string("bad base64"));
  std::size_t len = static_cast<std::size_t>(n);
  // Each '=' stands for one byte that EVP_DecodeBlock still counted: 8 characters ending in "=="
  // give 6 bytes, trimmed to 4.
  if (!clean.empty() && clean.back() == '=') --len;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace services
