#pragma once
// Little-endian fields in byte strings, as every PE and resource structure stores them.
// The get functions expect the bytes to be there; callers check the bounds first.
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
inline void put16(std::string &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string &b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void append16(std::string &b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
inline void append32(std::string &b, std::uint32_t v) {
  append16(b, static_cast<std::uint16_t>(v & 0xFFFF));
  append16(b, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace ombrix
