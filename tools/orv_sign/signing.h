#pragma once
// Release signing: the key pair and the signature files that the updater checks. Only the
// signing tool and the tests use this; the player itself only verifies.

#include <expected>
#include <string>
#include <string_view>

namespace signing {

struct KeyPair {
  std::string secret_pem;  // PKCS#8 PEM of the Ed25519 secret key
  std::string key_id;      // 8 random bytes
  std::string public_key;  // the two-line public-key file
};

KeyPair generate();

// The public-key file for a secret key and key id.
std::expected<std::string, std::string> public_key_file(std::string_view secret_pem, std::string_view key_id);

// The signature file of bytes: "Ed" signs the bytes, prehash ("ED") their BLAKE2b-512 digest.
std::expected<std::string, std::string> sign(std::string_view bytes, std::string_view secret_pem,
                                             std::string_view key_id, std::string_view trusted_comment,
                                             bool prehash);

}  // namespace signing
