#pragma once
// SHA-1 (FIPS 180-4), for what others chose it for: the SBOM's name-based serial number (RFC 9562
// version 5) and Authenticode signatures whose digest is SHA-1, which the packer checks against
// their files. Nothing of the packer's own relies on it for protection; the cache uses SHA-256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrix {

using Sha1Digest = std::array<unsigned char, 20>;

// A digest taken in pieces: add any number of times, then finish once.
class Sha1 {
 public:
  void add(const void *data, std::size_t size);
  Sha1Digest finish();

 private:
  std::uint32_t state_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint64_t length_ = 0;      // bytes taken in so far
  unsigned char block_[64] = {};  // a block not yet complete
  std::size_t block_used_ = 0;
};

// One call for bytes held whole.
Sha1Digest sha1_digest(std::string_view bytes);

}  // namespace ombrix
