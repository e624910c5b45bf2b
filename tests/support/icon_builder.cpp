#include "tests/support/icon_builder.h"

#include <array>

namespace ombrix::test {

namespace {

void le16(std::string &out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string &out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}
void be32(std::string &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t crc32(const std::string &data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The checksum covers the type and the data but not the length; type must have four characters.
void chunk(std::string &png, const char *type, const std::string &data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  be32(png, crc32(body));
}

}  // namespace

std::string solid_dib(int width, int height, std::uint32_t rgb) {
  std::string out;
  le32(out, 40);
  le32(out, static_cast<std::uint32_t>(width));
  // An icon's height counts the colour rows and the mask rows: 16 pixels are stored as 32.
  le32(out, static_cast<std::uint32_t>(2 * height));
  le16(out, 1);   // planes
  le16(out, 32);  // bits
  for (int i = 0; i < 6; ++i) le32(out, 0);  // compression, image size, resolution, colours
  for (int i = 0; i < width * height; ++i) le32(out, 0xFF000000u | rgb);
  // One mask bit per pixel, rows padded to four bytes: width 16 takes 4 bytes, width 48 takes 8.
  const int mask_stride = (width + 31) / 32 * 4;
  out.append(static_cast<std::size_t>(mask_stride) * height, '\0');
  return out;
}

std::string solid_png(int width, int height, std::uint32_t rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(rgb >> 16));
      raw.push_back(static_cast<char>(rgb >> 8));
      raw.push_back(static_cast<char>(rgb));
      raw.push_back(static_cast<char>(0xFF));
    }
  }
  std::string zlib = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    // Stored blocks need no compressor but hold at most 65535 bytes. A 128x128 image has 65664 raw
    // bytes, so it splits into 65535 and 129, and only the second is marked final.
    const std::size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    zlib.push_back(at + n == raw.size() ? 1 : 0);
    le16(zlib, static_cast<std::uint32_t>(n));
    le16(zlib, static_cast<std::uint32_t>(~n & 0xFFFF));
    zlib += raw.substr(at, n);
    at += n;
    if (n == 0) break;
  }
  std::uint32_t a = 1, b = 0;
  // Adler-32 runs over the uncompressed bytes, and b must add the already updated a.
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  be32(zlib, b << 16 | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

std::string png_of_chunks(const std::vector<std::pair<std::string, std::string>> &chunks) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (const auto &[type, data] : chunks) chunk(png, type.c_str(), data);
  return png;
}

std::string png_header(int width, int height, int depth, int colour_type) {
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  header.push_back(static_cast<char>(depth));
  header.push_back(static_cast<char>(colour_type));
  header += std::string(3, '\0');  // deflate, the one filter set, no interlace
  return header;
}

std::string ico_file(const std::vector<IcoImage> &images) {
  std::string out;
  le16(out, 0);
  le16(out, 1);
  le16(out, static_cast<std::uint32_t>(images.size()));
  // Data starts after the 6-byte header and 16 bytes per entry: at 38 for two images.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const IcoImage &image : images) {
    // A size of 256 wraps to 0, which the format reads as 256.
    out.push_back(static_cast<char>(image.width & 0xFF));
    out.push_back(static_cast<char>(image.height & 0xFF));
    out.push_back('\0');  // palette
    out.push_back('\0');
    le16(out, 1);
    le16(out, 32);
    le32(out, static_cast<std::uint32_t>(image.data.size()));
    le32(out, offset);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  for (const IcoImage &image : images) out += image.data;
  return out;
}

}  // namespace ombrix::test
