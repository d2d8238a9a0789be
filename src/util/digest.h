#pragma once
// Message digests as lower-case hexadecimal text.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace util {

// MD5 (RFC 1321) fed in pieces; final() gives 32 lower-case hex digits.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view bytes);
  std::string final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 (FIPS 180-4) fed in pieces; final() gives 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::string final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The MD5 of a file's bytes, read piece by piece (never whole), or the errno of the failure.
std::expected<std::string, int> md5_file(const std::filesystem::path& path);

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string to_hex(std::string_view bytes);

}  // namespace util
