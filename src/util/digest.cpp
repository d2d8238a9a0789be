#include "util/digest.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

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
    if (!bytes.empty() && EVP_DigestUpdate(md, bytes.data(), bytes.size()) != 1)
      throw std::runtime_error(std::string(name) + ": digest update failed");
  }

  std::string final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, out, &len) != 1)
      throw std::runtime_error(std::string(name) + ": digest final failed");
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Md5 md5;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    md5.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return md5.final();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

}  // namespace util
