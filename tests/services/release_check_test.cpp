/*
 * Checks the update checks: semantic version parsing and precedence, reading the update manifest
 * in a per-platform or a flat form, verifying a file against a base64 signature and public key,
 * reading the version and length signed into the trusted comment, and base64 itself. TestKey loads
 * a fixed secret key and key id from test files and derives the matching public key. Signatures
 * are therefore made at test time, and every tampering case starts from a signature that verifies.
 */
#include "services/release_check.h"

#include <gtest/gtest.h>

#include "signing.h"
#include "util/files.h"

namespace {

struct TestKey {
  std::string secret, key_id, pubkey;
  // Each read and each derivation is dereferenced without a check, so the fixture files must exist
  // under the source tree.
  TestKey() {
    secret = *util::read_file(ORV_SOURCE_DIR "/tests/keys/test_secret.pem");
    key_id = *util::read_file(ORV_SOURCE_DIR "/tests/keys/test_key_id.bin");
    pubkey = services::base64_encode(*signing::public_key_file(secret, key_id));
  }
};

TEST(SemVer, Ordering) {
  // Precedence follows semantic versioning: numeric parts compare as numbers (10 above 9), and a
  // pre-release sorts below its release. Alphanumeric identifiers sort above numeric ones, and
  // build metadata and a leading v are ignored.
  const struct {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {
      {"1.78.8", "1.78.9", -1},      {"1.78.9", "1.78.8", 1},        {"1.78.8", "1.78.8", 0},
      {"1.79.0", "1.78.99", 1},      {"2.0.0", "1.999.999", 1},      {"1.78.10", "1.78.9", 1},
      {"1.78.9-rc.1", "1.78.9", -1}, {"1.78.9-rc.1", "1.78.8", 1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.78.8+build.5", "1.78.8", 0}, {"1.78.8+build-5.x", "1.78.8", 0}, {"v1.78.9", "1.78.9", 0},
  };
  for (const auto& c : cases) {
    auto a = services::parse_semver(c.a);
    auto b = services::parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // The three-way result is reduced to -1, 0 or 1 to compare with the expected order.
    const auto o = *a <=> *b;
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

TEST(SemVer, RejectsWhatIsNoVersion) {
  // Refused: missing or extra parts, leading zeros in numbers and in numeric pre-release
  // identifiers, empty identifiers, and a trailing - or +. Also refused: a number too large, and
  // build metadata holding whitespace, non-ASCII bytes, a slash or a second plus.
  for (const char* text : {"", "1.78", "1.78.8.1", "01.2.3", "1.x.3", "1.2.3-", "1.2.3+", "1.2.3-a..b", "latest",
                           "1.2.3-01", "99999999999999999999.0.0", "1.2.3+a..b", "1.2.3+x\n", "1.2.3+a b",
                           "1.2.3+\xc3\xa9", "1.2.3+a/b", "1.2.3-r\tc", "1.2.3+a+b"})
    EXPECT_FALSE(services::parse_semver(text)) << text;
  // The text quoted in the error is escaped and cut short.
  const std::string forged = "1.2.3+x\n[2026-12-01][00:00:00][INFO][vorlinax_app_lib::telemetry] updater: up to date";
  // The newline in the input comes out as the two characters \n, and the quoted text ends with ...
  // after a fixed length, so the rest of the input never reaches the message.
  EXPECT_EQ(services::parse_semver(forged).error(),
            "version \"1.2.3+x\\n[2026-12-01][00:00:00][INFO][vor...\": bad build metadata");
}

// The nested form picks the entry under this build's platform key and ignores the others; the flat
// form takes url and signature from the top level. A manifest is refused if it has no version, if
// platforms is empty or not an object, or if a signature is missing.
TEST(Manifest, BothForms) {
  const std::string platform = services::platform_key();
  auto nested = services::parse_manifest(
      R"({"version":"1.78.9","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")" + platform +
          R"(":{"url":"https://h/p","signature":"c2ln"},"windows-x86_64":{"url":"x","signature":"y"}}})",
      platform);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->version, "1.78.9");
  EXPECT_EQ(nested->url, "https://h/p");
  EXPECT_EQ(nested->signature, "c2ln");
  auto flat = services::parse_manifest(R"({"version":"2.0.0","url":"https://h/q","signature":"s"})", platform);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->url, "https://h/q");

  for (const char* bad : {"", "[]", R"({"url":"u","signature":"s"})", R"({"version":"1","platforms":{}})",
                          R"({"version":"1","url":"u"})", R"({"version":"1","platforms":[]})"})
    EXPECT_FALSE(services::parse_manifest(bad, platform)) << bad;
  EXPECT_EQ(platform, "linux-x86_64");
}

TEST(Signature, GoodAndTampered) {
  const TestKey key;
  const std::string file = "#!/bin/sh\necho release 1.78.9\n";
  const auto other = signing::generate();
  const std::string other_pub = services::base64_encode(other.public_key);
  // Same secret, another key id: the ids no longer match.
  const std::string wrong_id_pub = services::base64_encode(*signing::public_key_file(key.secret, "ZZZZZZZZ"));

  // Signs the file with a trusted comment naming its version and size. prehash selects the
  // prehashed mode, and both modes must verify.
  auto signed_with = [&](bool prehash) {
    return services::base64_encode(
        *signing::sign(file, key.secret, key.key_id, services::trusted_comment("1.78.9", file.size(), "orvanteel"), prehash));
  };
  auto edit_comment = [&](std::string sig_b64) {
    std::string text = *services::base64_decode(sig_b64);
    // The replacement has the same length, 14 characters, so only the signed comment changes, and
    // verification must still fail.
    text.replace(text.find("version:1.78.9"), 14, "version:1.79.0");
    return services::base64_encode(text);
  };
  std::string flipped = file;
  // Flips the lowest bit of one byte, a change that keeps the length the same.
  flipped[3] ^= 1;

  const struct {
    const char* name;
    std::string bytes, signature, pubkey;
    bool ok;
  } cases[] = {
      {"Ed", file, signed_with(false), key.pubkey, true},
      {"ED (prehashed)", file, signed_with(true), key.pubkey, true},
      {"flipped byte, Ed", flipped, signed_with(false), key.pubkey, false},
      {"flipped byte, ED", flipped, signed_with(true), key.pubkey, false},
      {"cut file", file.substr(0, 10), signed_with(false), key.pubkey, false},
      {"another key", file, signed_with(false), other_pub, false},
      {"another key id", file, signed_with(false), wrong_id_pub, false},
      {"edited trusted comment", file, edit_comment(signed_with(false)), key.pubkey, false},
      {"not base64", file, "!!!!", key.pubkey, false},
      {"empty signature", file, "", key.pubkey, false},
  };
  for (const auto& c : cases) {
    auto r = services::verify_signature(c.bytes, c.signature, c.pubkey);
    // The error text is printed only when verification failed, to show why a case that should pass
    // did not.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
  }
}

TEST(Signature, TheTrustedCommentCarriesVersionAndLength) {
  const TestKey key;
  auto signature = [&](const std::string& comment) {
    return services::base64_encode(*signing::sign("bytes", key.secret, key.key_id, comment, false));
  };
  // signed_release checks the comment's signature with the public key and returns the version and
  // length it names, without needing the file bytes. trusted_comment cleans the file name, so a
  // newline becomes _.
  auto ok = services::signed_release(signature(services::trusted_comment("1.78.9", 5, "orvanteel 1.78.9")), key.pubkey);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "1.78.9");
  EXPECT_EQ(ok->length, 5u);
  EXPECT_EQ(services::trusted_comment("1.78.9", 5, "a\nb"), "version:1.78.9 length:5 file:a_b");

  const struct {
    const char* comment;
    const char* error;
  } refused[] = {
      {"timestamp:1 file:orvanteel", "signature: the trusted comment names no version and length (re-sign the release)"},
      {"version:1.78.9 file:orvanteel", "signature: the trusted comment names no version and length (re-sign the release)"},
      {"version:1.78.9 length:5 version:1.79.0", "signature: the trusted comment names a field twice"},
      {"version:latest length:5", "signature: version \"latest\": not MAJOR.MINOR.PATCH"},
      {"version:1.78.9 length:-5", "signature: length \"-5\": not a number"},
  };
  // Each malformed comment must be refused with its exact message; a field given twice is refused
  // rather than letting one copy win.
  for (const auto& c : refused) {
    auto r = services::signed_release(signature(c.comment), key.pubkey);
    ASSERT_FALSE(r) << c.comment;
    EXPECT_EQ(r.error(), c.error) << c.comment;
  }
  const auto other = signing::generate();
  EXPECT_EQ(services::signed_release(signature("version:1.78.9 length:5"), services::base64_encode(other.public_key)).error(),
            "signature: made with another key");
}

TEST(Signature, ReleaseKeyInTheContextHasTheKeyFileForm) {
  const TestKey key;
  // The encoded key-file length is fixed, so a key in any other form is caught here.
  EXPECT_EQ(key.pubkey.size(), 152u);
}

TEST(Base64, RoundTrip) {
  // Inputs of length 0 to 4 cover every padding remainder, and raw bytes such as NUL must survive
  // the round trip. A three-character input is refused, as is padding placed before data.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*services::base64_decode(services::base64_encode(s)), s);
  EXPECT_FALSE(services::base64_decode("abc"));
  EXPECT_FALSE(services::base64_decode("a=bc"));
}

}  // namespace
