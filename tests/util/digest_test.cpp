#include <gtest/gtest.h>

#include "util/digest.h"

TEST(Md5, KnownDigestsWholeAndInPieces) {
  // RFC 1321 test suite.
  EXPECT_EQ(util::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(util::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(util::md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

  util::Md5 md5;
  md5.update("mess");
  md5.update("");
  md5.update("age digest");
  EXPECT_EQ(md5.final(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(ToHex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(util::to_hex(std::string("\x01\xab\x00\xff", 4)), "01ab00ff");
  EXPECT_EQ(util::to_hex(""), "");
}
