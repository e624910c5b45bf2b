#pragma once
// Icon files for the tests of the exe's icon, built here rather than checked in: each image
// one solid colour, so a reader can tell which image Windows picked by one pixel.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::test {

// A 32-bit BGRA bitmap as an .ico stores it: BITMAPINFOHEADER (height doubled), the pixels
// bottom-up, all of colour rgb (0xRRGGBB) and opaque, then an all-zero AND mask.
std::string solid_dib(int width, int height, std::uint32_t rgb);

// An 8-bit RGBA PNG of colour rgb, its pixels in stored (uncompressed) deflate blocks.
std::string solid_png(int width, int height, std::uint32_t rgb);

// A PNG file of the given chunks (type, data) in order, each with its length and CRC: for
// images that are sound chunk by chunk but not as a whole.
std::string png_of_chunks(const std::vector<std::pair<std::string, std::string>> &chunks);

// The 13 bytes of an IHDR chunk: size, bit depth, colour type, no interlace.
std::string png_header(int width, int height, int depth, int colour_type);

struct IcoImage {
  int width, height;  // what the directory entry claims (256 is written as 0)
  std::string data;   // a DIB or a PNG
};

// An .ico file: the header, one entry per image (no palette, 1 plane, 32 bits) and the
// images in order.
std::string ico_file(const std::vector<IcoImage> &images);

}  // namespace ombrix::test
