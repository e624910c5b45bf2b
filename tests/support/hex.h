#pragma once
// Bytes as lower-case hexadecimal text, for comparing digests in the tests.
#include <cstddef>
#include <cstdio>
#include <string>

inline std::string hex(const unsigned char *bytes, std::size_t size) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}
