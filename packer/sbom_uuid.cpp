/*
 * Builds a name-based UUID with its own SHA-1: the name space bytes and the name are joined,
 * hashed block by block into a five-word state, and the first 16 digest bytes become the text. The
 * same input gives the same text on every host, since bytes are assembled by shifts and not by the
 * host's byte order.
 */
#include "packer/sbom_uuid.h"

#include <cstdint>
#include <cstring>

namespace ombrix {

namespace {

// bits must be 1 to 31, since 0 would shift by the full 32 bits, which is undefined; the calls
// here pass 1, 5 and 30.
std::uint32_t rotate_left(std::uint32_t value, int bits) { return value << bits | value >> (32 - bits); }

void sha1_block(std::uint32_t state[5], const unsigned char *block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    const std::uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rotate_left(b, 30), b = a, a = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

}  // namespace

std::array<unsigned char, 20> sha1_digest(std::string_view bytes) {
  std::uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) {
    sha1_block(state, reinterpret_cast<const unsigned char *>(bytes.data()) + at);
  }
  // The rest, the 0x80 marker, zeros and the length in bits (big-endian) in one or two blocks.
  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() - whole;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest) std::memcpy(tail, bytes.data() + whole, rest);
  tail[rest] = 0x80;
  // The marker and the length take 9 bytes: a rest of 55 fills one block exactly (55 + 1 + 8 =
  // 64), a rest of 56 needs a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_size; at += 64) sha1_block(state, tail + at);
  std::array<unsigned char, 20> digest{};
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

std::string name_based_uuid(const std::array<unsigned char, 16> &name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char *>(name_space.data()), name_space.size());
  input.append(name.data(), name.size());
  std::array<unsigned char, 20> digest = sha1_digest(input);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  // Forces the top two bits to 10, so 0xFF becomes 0xBF and this digit is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

}  // namespace ombrix
