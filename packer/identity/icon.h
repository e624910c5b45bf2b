#pragma once
// The exe's icon: a Windows .ico file (or one PNG image) turned into the icon resources
// Explorer, the taskbar and the launcher's own windows load.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "packer/pe/resource_section.h"

namespace ombrix {

// Sane bounds for an icon file: real ones, with every size up to 256 px, take well under
// 1 MiB.
inline constexpr std::size_t max_icon_file_size = 4u << 20;
inline constexpr std::size_t max_icon_images = 256;
inline constexpr std::uint32_t max_icon_pixels = 256;  // width and height

// One image of an icon, with its entry as the icon group lists it.
struct IconImage {
  std::uint32_t width = 0, height = 0;  // 1 to 256
  std::uint8_t colors = 0;              // palette entries as the entry gives them (0: 256 or more)
  std::uint16_t planes = 1, bit_count = 0;
  std::string data;                     // a DIB (BITMAPINFOHEADER, colours, XOR and AND masks) or a PNG file
};

// The images of an .ico file's bytes, or of a PNG file's bytes taken as a one-image icon.
// Every image is checked against what its entry claims: inside the file, its bytes shared
// with no other entry (so the images take at most the file's size); a PNG with its chunks
// complete (lengths inside the image, CRCs right, ending in IEND), a colour type with a bit
// depth it allows, compression and filter method 0, interlace 0 or 1, at least one IDAT (a
// PLTE before it for a palette image) and the entry's size in its header; a DIB with a
// BITMAPINFOHEADER (exactly 40 bytes: Windows loads no longer header form in an icon) of
// the entry's width and twice its
// height, one plane, 1, 4, 8, 16, 24 or 32 bits, uncompressed, and all its colours and
// both masks present. Entries that give no planes or bit count get the image's own.
// false with why on the first problem: not an icon at all (a cursor included), a file over
// max_icon_file_size, no images or more than max_icon_images, a PNG over 256 pixels.
bool read_icon(std::string_view bytes, std::vector<IconImage> &images, std::string &why);

// Reads the file (at most max_icon_file_size bytes) and its icon; throws PackError naming
// the file on any problem.
std::vector<IconImage> load_icon(const std::filesystem::path &file);

// The resources: each image as RT_ICON with IDs 1, 2, ... in file order, and the icon
// group RT_GROUP_ICON with ID 1 that lists them.
std::vector<Resource> icon_resources(const std::vector<IconImage> &images);

}  // namespace ombrix
