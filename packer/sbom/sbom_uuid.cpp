/*
 * Hashes the name space bytes followed by the name with SHA-1 and writes the first 16 digest bytes
 * as lower-case UUID text, so equal inputs give equal text.
 */
#include "packer/sbom/sbom_uuid.h"

#include "packer/base/sha1.h"

namespace ombrix {

std::string name_based_uuid(const std::array<unsigned char, 16> &name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char *>(name_space.data()), name_space.size());
  input.append(name.data(), name.size());
  Sha1Digest digest = sha1_digest(input);
  // Only the high nibble changes: 0xA7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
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
