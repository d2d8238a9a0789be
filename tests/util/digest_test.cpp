/*
 * Checks the MD5 and SHA-256 helpers against published digests, both in a single call and through
 * the incremental update/final objects. It also checks to_hex and md5_file, which reads a file and
 * reports a failure as its errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"
#include "util/digest.h"

TEST(Md5, KnownDigestsWholeAndInPieces) {
  // RFC 1321 test suite.
  EXPECT_EQ(util::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(util::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(util::md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

  util::Md5 md5;
  // Splitting the message, with an empty update between the pieces, must give the same digest as
  // hashing it whole.
  md5.update("mess");
  md5.update("");
  md5.update("age digest");
  EXPECT_EQ(md5.final(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(ToHex, TwoLowerCaseDigitsPerByte) {
  // The explicit length of 4 keeps the NUL byte and the bytes after it in the input.
  EXPECT_EQ(util::to_hex(std::string("\x01\xab\x00\xff", 4)), "01ab00ff");
  EXPECT_EQ(util::to_hex(""), "");
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  // FIPS 180-4 examples.
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  util::Sha256 sha;
  sha.update("a");
  sha.update("bc");
  EXPECT_EQ(sha.final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Md5File, DigestOfTheBytesOrTheErrno) {
  testing_support::TempDir dir;
  const std::string big(200'000, 'x');  // several read pieces
  std::ofstream(dir / "f", std::ios::binary) << big;
  // The digest of the file read in pieces must equal the in-memory digest of the same bytes.
  EXPECT_EQ(util::md5_file(dir / "f"), util::md5_hex(big));
  auto missing = util::md5_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}
