// orv_sign: the release signing tool.
//   orv_sign keygen DIR
//     writes DIR/secret.pem (keep it private), DIR/key_id.bin, DIR/release.pub and
//     DIR/pubkey.b64 (the text for ORV_UPDATER_PUBKEY).
//   orv_sign sign SECRET.pem KEY_ID.bin FILE --version VERSION [--prehash]
//     writes FILE.sig, whose trusted comment holds the version and the file's length, and
//     prints its base64 (the manifest's "signature"). The updater installs the file only
//     under that version.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "services/release_check.h"
#include "signing.h"
#include "util/files.h"

namespace {

// A malformed command line exits with 2, apart from 1 for a step that failed.
int usage() {
  std::fputs("usage: orv_sign keygen DIR\n       orv_sign sign SECRET.pem KEY_ID.bin FILE --version VERSION [--prehash]\n",
             stderr);
  return 2;
}

// Writes through replace_file with path.tmp as the temporary, so a failed write leaves any old
// file in place. On failure it prints the step's text and returns false.
bool write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto r = util::replace_file(path, bytes, tmp, mode); !r) {
    fmt::print(stderr, "orv_sign: {}\n", r.error().text);
    return false;
  }
  return true;
}

// Gives the file's bytes, or prints the errno text and returns nullopt.
std::optional<std::string> read(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) {
    fmt::print(stderr, "orv_sign: read {}: {}\n", path.string(), std::strerror(bytes.error()));
    return std::nullopt;
  }
  return *bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "keygen" && argc == 3) {
    const std::filesystem::path dir = argv[2];
    std::error_code ec;
    // The error_code form keeps create_directories from throwing; if the folder is still missing,
    // the first write reports it.
    std::filesystem::create_directories(dir, ec);
    // Only an existing secret key stops keygen; the other three files would be replaced.
    if (std::filesystem::exists(dir / "secret.pem")) {
      fmt::print(stderr, "orv_sign: {} exists; not overwritten\n", (dir / "secret.pem").string());
      return 1;
    }
    const signing::KeyPair pair = signing::generate();
    // The || chain stops at the first failed write, so later files are not written. Only the
    // secret gets 0600.
    if (!write(dir / "secret.pem", pair.secret_pem, 0600) || !write(dir / "key_id.bin", pair.key_id, 0644) ||
        !write(dir / "release.pub", pair.public_key, 0644) ||
        !write(dir / "pubkey.b64", services::base64_encode(pair.public_key), 0644))
      return 1;
    // The same base64 text written to pubkey.b64 is printed to stdout.
    fmt::print("{}\n", services::base64_encode(pair.public_key));
    return 0;
  }
  // argv[2] to argv[4] are the secret, the key id and the file, so options start at index 5.
  if (cmd == "sign" && argc >= 5) {
    bool prehash = false;
    std::optional<std::string> version;
    // --version consumes the next argument. An unknown option, or --version as the last argument,
    // ends in usage.
    for (int i = 5; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--prehash") prehash = true;
      else if (a == "--version" && i + 1 < argc) version = argv[++i];
      else return usage();
    }
    // A version is required and must parse as semver before any file is read.
    if (!version) return usage();
    if (auto v = services::parse_semver(*version); !v) {
      fmt::print(stderr, "orv_sign: {}\n", v.error());
      return 1;
    }
    auto secret = read(argv[2]);
    auto key_id = read(argv[3]);
    auto file = read(argv[4]);
    if (!secret || !key_id || !file) return 1;
    // The trusted comment is built from the version, the file's byte length and its name without
    // folders.
    const std::string comment = services::trusted_comment(
        *version, file->size(), std::filesystem::path(argv[4]).filename().string());
    auto sig = signing::sign(*file, *secret, *key_id, comment, prehash);
    if (!sig) {
      fmt::print(stderr, "orv_sign: {}\n", sig.error());
      return 1;
    }
    // The signature is written beside the file as FILE.sig, then its base64 goes to stdout.
    if (!write(std::string(argv[4]) + ".sig", *sig, 0644)) return 1;
    fmt::print("{}\n", services::base64_encode(*sig));
    return 0;
  }
  return usage();
}
