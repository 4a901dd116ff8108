/*
 * Checks the SHA-256 and SHA-512 functions of ostrel::content against standard test messages, then
 * checks the file versions against hashing the same bytes in memory. The in-memory functions
 * return a digest that the _hex helpers turn into lowercase hex text for comparison. The file
 * functions return a value that tests false on failure and dereferences to the digest on success.
 * They report through an error string that they clear on success and fill on failure with a
 * message naming the algorithm and the path. A fixture gives each file test its own temporary
 * file.
 */
#include "ostrel/content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ostrel::content::sha256;
using ostrel::content::sha256_hex;
using ostrel::content::sha512;
using ostrel::content::sha512_hex;

// One test message with the expected hex digest of each algorithm.
struct Vector {
  std::string message;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-4 example messages plus the padding boundaries of both algorithms
// (55/56 bytes for SHA-256, 111/112 for SHA-512).
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
     "b0220c772cbf6c1822e2cb38a437d0e1d58772417a4bbb21c961364f8b6143e05aa6316dca8d1d7b19e16448419076395f6086cb55101fbd6d5497b148e1745f"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
     "962b64aae357d2a4fee3ded8b539bdc9d325081822b0bfc55583133aab44f18bafe11d72a7ae16c79ce2ba620ae2242d5144809161945f1367f41b3972e26e04"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
     "01d35c10c6c38c2dcf48f7eebb3235fb5ad74a65ec4cd016e2354c637a8fb49b695ef3c1d6f7ae4cd74d78cc9c9bcac9d4f23a73019998a7f73038a5c9b2dbde"},
    {std::string(111, 'a'), "6374f73208854473827f6f6a3f43b1f53eaa3b82c21c1a6d69a2110b2a79baad",
     "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
    {std::string(112, 'a'), "f54353008a2553262ecdc4a34749563ba0950e8b0fc8652780b0a614b99683c1",
     "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
    {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e",
     "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Digest, StandardVectors) {
  for (const auto& v : kVectors) {
    // The message size is streamed on failure because the long repeated messages are not readable
    // when printed.
    EXPECT_EQ(sha256_hex(sha256(v.message)), v.sha256) << v.message.size() << " bytes";
    EXPECT_EQ(sha512_hex(sha512(v.message)), v.sha512) << v.message.size() << " bytes";
  }
}

// Makes a per-test temporary file path and deletes the file after each test.
class DigestFile : public ::testing::Test {
 protected:
  // Named per test: ctest runs the cases as parallel processes.
  std::string path_ = ::testing::TempDir() + "ostrel_digest_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
  void write(const std::string& bytes) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // any digest reads the file.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // The Failures test never creates the file, so the remove there finds nothing to delete and its
  // result is ignored.
  void TearDown() override { std::remove(path_.c_str()); }
};

TEST_F(DigestFile, MatchesTheSpanDigest) {
  // Longer than one 64 KiB read piece, and not a multiple of it.
  std::string bytes(200000, '\0');
  // The byte depends on the index, so a piece read twice, skipped or out of order would change the
  // digest: i = 0 gives 7, i = 1 gives 138, i = 2 gives 269, which wraps to 13 in a char.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  write(bytes);
  // Starts non-empty so the check below proves that a success clears the error.
  std::string error = "stale";
  auto d256 = ostrel::content::sha256_file(path_, error);
  ASSERT_TRUE(d256);
  EXPECT_EQ(error, "");
  EXPECT_EQ(*d256, sha256(bytes));
  auto d512 = ostrel::content::sha512_file(path_, error);
  ASSERT_TRUE(d512);
  EXPECT_EQ(*d512, sha512(bytes));
}

TEST_F(DigestFile, EmptyFileGivesTheEmptyDigest) {
  write("");
  std::string error;
  auto d = ostrel::content::sha256_file(path_, error);
  ASSERT_TRUE(d);
  // An empty file must give the same digest as the empty message, the first vector.
  EXPECT_EQ(sha256_hex(*d), kVectors[0].sha256);
}

TEST_F(DigestFile, Failures) {
  std::string error;
  // Built from the fixture path, so the name is unique to this test and is surely absent.
  const std::string missing = path_ + ".missing";
  EXPECT_FALSE(ostrel::content::sha256_file(missing, error));
  EXPECT_EQ(error, "cannot open file for SHA-256: " + missing);
  EXPECT_FALSE(ostrel::content::sha512_file(missing, error));
  EXPECT_EQ(error, "cannot open file for SHA-512: " + missing);
  // A directory opens but cannot be read.
  const std::string dir = ::testing::TempDir();
  // The temporary directory opens, but reading it fails, which checks the read-error message apart
  // from the open-error one.
  EXPECT_FALSE(ostrel::content::sha256_file(dir, error));
  EXPECT_EQ(error, "cannot read file for SHA-256: " + dir);
}

}  // namespace
