// SHA-256 (common/sha256.h), the verified cache's digest: the standard vectors, and any piece
// sizes through whichever block function the processor gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/sha256.h"
#include "tests/support/hex.h"

namespace {

std::string sha256_hex(const std::string &data) {
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(data.data(), data.size(), digest);
  return hex(digest, sizeof digest);
}

// FIPS 180-4's examples and the long message of the NIST test vectors.
TEST(Sha256, StandardVectors) {
  struct Vector {
    std::string message;
    const char *digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector &v : vectors) {
    EXPECT_EQ(sha256_hex(v.message), v.digest) << "message of " << v.message.size() << " bytes";
  }
}

// Fed in pieces of any size, through whichever block function the processor gets, the digest
// is the portable one's over the whole. Seeded; OMBRIX_SHA_SEED replays one case.
TEST(Sha256, PiecesAndBlockFunctionsAgreeOnRandomMessages) {
  const char *given = std::getenv("OMBRIX_SHA_SEED");
  const unsigned first = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 1;
  const unsigned count = given ? 1 : 200;
  for (unsigned seed = first; seed < first + count; ++seed) {
    std::mt19937 random(seed);
    std::string message(random() % 5000, '\0');
    for (char &byte : message) byte = static_cast<char>(random());
    // The portable function alone, with the padding done here.
    std::string padded = message + '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    const std::uint64_t bits = message.size() * 8;
    for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha256_portable_blocks(state, reinterpret_cast<const unsigned char *>(padded.data()), padded.size() / 64);
    unsigned char expected[32];
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) expected[4 * i + b] = static_cast<unsigned char>(state[i] >> (24 - 8 * b));

    Sha256 sha;
    sha256_begin(&sha);
    for (std::size_t at = 0; at < message.size();) {
      const std::size_t piece = std::min<std::size_t>(random() % 200, message.size() - at);
      sha256_add(&sha, message.data() + at, piece);
      at += piece;
    }
    unsigned char digest[32];
    sha256_end(&sha, digest);
    ASSERT_EQ(hex(digest, 32), hex(expected, 32)) << "OMBRIX_SHA_SEED=" << seed;
  }
}

}  // namespace
