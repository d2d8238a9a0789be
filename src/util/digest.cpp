/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface and writes them as lower-case
 * hex. Md5 and Sha256 each own one EVP context behind a private Ctx. The context is initialised on
 * construction, fed by update and read out by final, and any OpenSSL failure throws
 * std::runtime_error. md5_file feeds a file's pieces into one Md5 and passes a read failure on as
 * its errno.
 */
#include "util/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "util/files.h"

namespace util {

namespace {

// One OpenSSL digest context. Failing here means the crypto library itself is broken:
// nothing to carry on with.
struct EvpCtx {
  EVP_MD_CTX* md = nullptr;
  const char* name;

  EvpCtx(const EVP_MD* type, const char* n) : md(EVP_MD_CTX_new()), name(n) {
    if (!md || EVP_DigestInit_ex(md, type, nullptr) != 1)
      throw std::runtime_error(std::string(name) + ": digest init failed");
  }
  ~EvpCtx() { EVP_MD_CTX_free(md); }
  EvpCtx(const EvpCtx&) = delete;
  EvpCtx& operator=(const EvpCtx&) = delete;

  void update(std::string_view bytes) {
    // Empty input is skipped before OpenSSL is called, so an update with no bytes cannot throw.
    if (!bytes.empty() && EVP_DigestUpdate(md, bytes.data(), bytes.size()) != 1)
      throw std::runtime_error(std::string(name) + ": digest update failed");
  }

  std::string final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, out, &len) != 1)
      throw std::runtime_error(std::string(name) + ": digest final failed");
    // len is the digest's size, 16 bytes for MD5 and 32 for SHA-256, which gives 32 or 64 hex
    // digits.
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
  }
};

}  // namespace

struct Md5::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_md5(), "md5") {}
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {}
Md5::~Md5() = default;
void Md5::update(std::string_view bytes) { ctx_->update(bytes); }
std::string Md5::final() { return ctx_->final(); }

struct Sha256::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_sha256(), "sha256") {}
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::string_view bytes) { ctx_->update(bytes); }
std::string Sha256::final() { return ctx_->final(); }

std::string md5_hex(std::string_view bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.final();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.final();
}

std::expected<std::string, int> md5_file(const std::filesystem::path& path) {
  Md5 md5;
  if (auto read = read_file_pieces(path, [&](std::string_view piece) { md5.update(piece); }); !read)
    return std::unexpected(read.error());
  return md5.final();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa5 gives "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

}  // namespace util
