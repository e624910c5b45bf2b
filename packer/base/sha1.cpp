#include "packer/base/sha1.h"

#include <algorithm>
#include <cstring>

namespace ombrix {

namespace {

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

void Sha1::add(const void *data, std::size_t size) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  length_ += size;
  while (size > 0) {
    const std::size_t taken = std::min(size, sizeof block_ - block_used_);
    std::memcpy(block_ + block_used_, bytes, taken);
    block_used_ += taken, bytes += taken, size -= taken;
    if (block_used_ == sizeof block_) {
      sha1_block(state_, block_);
      block_used_ = 0;
    }
  }
}

// The 0x80 marker, zeros and the length in bits (big-endian) fill one or two last blocks.
Sha1Digest Sha1::finish() {
  const std::uint64_t bits = length_ * 8;
  const unsigned char marker = 0x80;
  add(&marker, 1);
  const unsigned char zeros[64] = {};
  add(zeros, (sizeof block_ + 56 - block_used_) % sizeof block_);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  add(length, sizeof length);
  Sha1Digest digest{};
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

Sha1Digest sha1_digest(std::string_view bytes) {
  Sha1 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.finish();
}

}  // namespace ombrix
