/*
 * Checks the fixed application context that bundle::app_context builds: identity and package
 * metadata, the single main window, the embedded icon, the updater endpoint and key, and the page
 * permissions. Most tests read one shared context built with a null asset source. The asset test
 * builds its own context with a lambda that echoes the requested path. The updater key is unpacked
 * through two base64 layers, and its inner bytes are checked with OpenSSL.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/config.h"
#include "app/external_webview.h"
#include "bundle/app_context.h"
#include "cms/http.h"

namespace {

// EVP_DecodeBlock writes three bytes for every four input characters, padding included. The result
// is then shortened by the number of '=' among the last two characters. For example, a single
// block ending in "==" yields 3 bytes, of which 1 is kept. A negative return means a decode error
// and gives an empty string.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// A function-local static, so the context is built once on first use and shared by every test that
// only reads it.
const bundle::AppContext& context() {
  static const bundle::AppContext c = bundle::app_context(nullptr);
  return c;
}

}  // namespace

// One version string must show up in three places: in the identity, in parsed form in the package,
// and after "QVPlayer/" in the HTTP user agent.
TEST(AppContext, IdentityPackageAndUserAgentShareOneVersion) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Orvanteel");
  EXPECT_EQ(c.identity.version, "1.78.8");
  EXPECT_EQ(c.identity.identifier, "io.orvanteel.player");
  EXPECT_EQ(c.package.name, "Orvanteel");
  EXPECT_EQ(c.package.version, (bundle::Version{1, 78, 8}));
  EXPECT_EQ(c.package.authors, "Orvanteel");
  EXPECT_EQ(c.package.description, "Orvanteel digital signage player");
  EXPECT_EQ(c.package.package_name, "vorlinax-app");
  EXPECT_EQ(cms::user_agent(), "QVPlayer/" + c.identity.version);
}

// Each case pairs a text with its exact error message; an empty message means the text must parse.
TEST(AppContext, VersionText) {
  struct Case {
    const char* text;
    const char* error;  // empty: valid
  } cases[] = {
      {"1.78.8", ""},
      {"0.0.0", ""},
      {"1.78", "version 1.78: expected three parts"},
      {"1.78.8.1", "version 1.78.8.1: not a number: 8.1"},
      {"01.2.3", "version 01.2.3: leading zero in 01"},
      {"1..3", "version 1..3: empty part"},
      {"1.x.3", "version 1.x.3: not a number: x"},
      {"-1.2.3", "version -1.2.3: not a number: -1"},
      {"", "version : expected three parts"},
  };
  for (const auto& c : cases) {
    auto v = bundle::parse_version(c.text);
    if (*c.error) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error);
    } else {
      EXPECT_TRUE(v) << c.text << ": " << v.error();
    }
  }
  // These two checks pin the upper bound: 2^64−1 parses to UINT64_MAX, and one more must fail
  // rather than wrap.
  EXPECT_EQ(bundle::parse_version("18446744073709551615.0.1"), (bundle::Version{UINT64_MAX, 0, 1}));
  EXPECT_FALSE(bundle::parse_version("18446744073709551616.0.1"));
}

TEST(AppContext, MainIsTheOneWindowBorderlessAndSizedForTheScreen) {
  const auto& windows = context().windows;
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].create);
  const shell::WindowSettings& s = windows[0].settings;
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.url, "app://localhost/index.html");
  EXPECT_EQ(s.title, "Orvanteel");
  EXPECT_EQ(s.size.width, 1920);
  EXPECT_EQ(s.size.height, 1080);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.position);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focus);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.offscreen);
  EXPECT_EQ(s.browser_args, "--autoplay-policy=no-user-gesture-required --disable-features=AutoplayIgnoreWebAudio");
  EXPECT_EQ(s.browser_args.size(), 84u);
  // The overlay window's browser arguments must equal the main window's.
  EXPECT_EQ(s.browser_args, app::overlay_window_settings().browser_args);
  EXPECT_TRUE(shell::allows_autoplay(s.browser_args));
}

TEST(AppContext, WindowIconIsAnOpaquePictureOf32By32) {
  const shell::WindowIcon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_FALSE(icon.empty());
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    // Every pixel's alpha must be 255. Red, green and blue are packed into one 24-bit value so
    // that distinct colours can be counted.
    colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  EXPECT_GE(colours.size(), 3u);  // a picture, not a flat square
}

// The pubkey is base64 of a 114-byte, two-line key file (152 characters = 114 / 3 × 4). The first
// line is a 57-byte comment; the second holds 56 base64 characters plus a newline. Those 56
// characters decode to 42 bytes: a 2-byte tag, an 8-byte key id at bytes 2 to 9, and the 32-byte
// Ed25519 public key from byte 10 on, which OpenSSL must accept.
TEST(AppContext, UpdaterKeyIsAnEd25519KeyFileOfTheSigningTool) {
  const auto& updater = context().updater;
  EXPECT_EQ(updater.endpoints, std::vector<std::string>{std::string(app::kReleaseManifestUrl)});
  EXPECT_TRUE(updater.endpoints[0].ends_with("/tools/players/vorlinax-app/release/latest.json"));

  ASSERT_EQ(updater.pubkey.size(), 152u);
  const std::string file = base64_decode(updater.pubkey);
  ASSERT_EQ(file.size(), 114u) << file;
  const std::string comment = file.substr(0, 57), key_line = file.substr(57);
  ASSERT_EQ(comment.back(), '\n');
  ASSERT_EQ(key_line.size(), 57u);
  ASSERT_EQ(key_line.back(), '\n');
  const std::string key = base64_decode(key_line.substr(0, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id (little-endian, in hex).
  std::string id_hex;
  // Walking bytes 9 down to 2 prints the key id with its last byte first, which is how the comment
  // line spells it.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
  EXPECT_TRUE(comment.ends_with(id_hex + "\n")) << comment;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data() + 10), 32);
  EXPECT_NE(pkey, nullptr);
  EVP_PKEY_free(pkey);
}

// The asset function passed in is stored and called as given, and the 100 permission keys match
// the count checked in the permissions test.
TEST(AppContext, CarriesThePageFilesItWasGiven) {
  auto c = bundle::app_context(
      [](std::string_view path) -> std::optional<shell::ServedAsset> { return shell::ServedAsset{std::string(path), "text/plain"}; });
  ASSERT_TRUE(c.assets);
  EXPECT_EQ(c.assets("/index.html")->body, "/index.html");
  EXPECT_EQ(c.permissions.size(), 100u);
}
