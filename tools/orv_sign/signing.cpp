/*
 * Makes Ed25519 key pairs and writes minisign-style public-key and signature text files using
 * OpenSSL. generate creates the key and a random 8-byte id, then builds its public-key file
 * through public_key_file. sign reloads the PEM key for each call, signs either the bytes or their
 * BLAKE2b-512 digest, then signs that signature together with the trusted comment. Each base64
 * payload is a two-letter algorithm tag, then the key id, then the key or signature bytes.
 */
#include "signing.h"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "services/release_check.h"

namespace signing {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr load(std::string_view pem) {
  // The BIO reads the view's memory directly, so pem must stay alive while the key is parsed; a
  // failed BIO or parse yields a null key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
}

std::expected<std::string, std::string> ed_sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signatures are always 64 bytes, so any other reported length is treated as failure.
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return std::unexpected(std::string("sign: Ed25519 signing failed"));
  return sig;
}

std::string hex_id(std::string_view key_id) {
  std::string out;
  // The bytes are printed last to first, so id 01 02 03 04 05 06 07 08 shows as 0807060504030201.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
  return out;
}

}  // namespace

KeyPair generate() {
  // key is declared outside the block so it outlives the keygen context.
  PkeyPtr key(nullptr, EVP_PKEY_free);
  {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("keygen: Ed25519 unavailable");
    key.reset(raw);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Written with no cipher, so the PEM holds the secret key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.secret_pem.assign(data, static_cast<std::size_t>(n));
  pair.key_id.resize(8);
  // The id is random and not derived from the key itself.
  RAND_bytes(reinterpret_cast<unsigned char*>(pair.key_id.data()), 8);
  // Deriving the file from the PEM just written gives the same output as a later call with that
  // PEM and id.
  pair.public_key = *public_key_file(pair.secret_pem, pair.key_id);
  return pair;
}

std::expected<std::string, std::string> public_key_file(std::string_view secret_pem, std::string_view key_id) {
  PkeyPtr key = load(secret_pem);
  if (!key) return std::unexpected(std::string("key: not a PEM secret key"));
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32)
    return std::unexpected(std::string("key: not an Ed25519 key"));
  // The payload is "Ed", the 8-byte id and the 32-byte key, 42 bytes in all.
  return fmt::format("untrusted comment: minisign public key: {}\n{}\n", hex_id(key_id),
                     services::base64_encode("Ed" + std::string(key_id) + raw));
}

std::expected<std::string, std::string> sign(std::string_view bytes, std::string_view secret_pem,
                                             std::string_view key_id, std::string_view trusted_comment,
                                             bool prehash) {
  PkeyPtr key = load(secret_pem);
  if (!key) return std::unexpected(std::string("key: not a PEM secret key"));
  // The id fills a fixed slot, so the signature payload is 2 + 8 + 64 = 74 bytes.
  if (key_id.size() != 8) return std::unexpected(std::string("key: the key id is not 8 bytes"));
  std::string message(bytes);
  if (prehash) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_blake2b512(), nullptr) != 1)
      return std::unexpected(std::string("sign: BLAKE2b-512 unavailable"));
    // BLAKE2b-512 gives n = 64, and this digest replaces the message.
    message.assign(reinterpret_cast<char*>(out), n);
  }
  auto sig = ed_sign(key.get(), message);
  if (!sig) return sig;
  // The global signature covers the first signature followed by the trusted comment, which binds
  // the comment to it.
  auto global = ed_sign(key.get(), *sig + std::string(trusted_comment));
  if (!global) return global;
  return fmt::format("untrusted comment: signature from orv_sign secret key\n{}\ntrusted comment: {}\n{}\n",
                     services::base64_encode((prehash ? "ED" : "Ed") + std::string(key_id) + *sig), trusted_comment,
                     services::base64_encode(*global));
}

}  // namespace signing
