#pragma once
// Message digests as lower-case hexadecimal text.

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

std::string md5_hex(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string to_hex(std::string_view bytes);

}  // namespace util
