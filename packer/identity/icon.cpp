#include "packer/identity/icon.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <zlib.h>

#include "packer/base/bytes.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_layout.h"

namespace ombrix {

namespace {

constexpr std::size_t icon_header_size = 6, icon_entry_size = 16;
constexpr std::size_t bitmap_header_size = 40;
const std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t get32_big(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char byte : data) c = table[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool check_png_size(const IconImage &image, std::string &why) {
  if (image.width == 0 || image.height == 0 || image.width > max_icon_pixels || image.height > max_icon_pixels) {
    why = "holds a PNG image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
          " pixels; an icon image may be 1 to 256 pixels wide and high";
    return false;
  }
  return true;
}

// The bytes a PNG's image data inflates to: each row of each pass (one pass, or Adam7's seven
// when interlaced) is a filter byte and the row's pixels, whole bytes.
std::uint64_t png_data_size(std::uint32_t width, std::uint32_t height, unsigned bits_per_pixel, bool interlaced) {
  const auto rows = [&](std::uint64_t pass_width, std::uint64_t pass_height) -> std::uint64_t {
    return pass_width == 0 || pass_height == 0 ? 0 : pass_height * (1 + (pass_width * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return rows(width, height);
  static const unsigned passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto &p : passes) {
    total += rows(width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0, height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0);
  }
  return total;
}

// The IDAT chunks' data, one zlib stream, inflated and counted (never held): it must end, and
// hold exactly the bytes the header promises. Windows would show an image that does not as a
// broken or empty icon.
bool png_data_decodes(const std::vector<std::string_view> &data, std::uint64_t promised, std::string &why) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    why = "cannot be checked (zlib cannot start)";
    return false;
  }
  unsigned char out[16384];
  std::uint64_t total = 0;
  int result = Z_OK;
  for (const std::string_view chunk : data) {
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(chunk.data()));
    stream.avail_in = static_cast<uInt>(chunk.size());
    while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0)) {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      result = inflate(&stream, Z_NO_FLUSH);
      if (result == Z_BUF_ERROR) result = Z_OK;  // no progress without more input: the next chunk
      total += sizeof out - stream.avail_out;
      if (total > promised) break;
    }
    if (result != Z_OK || total > promised) break;
  }
  const std::string zlib_message = stream.msg ? stream.msg : "";
  inflateEnd(&stream);
  const std::string sizes = std::to_string(promised) + " bytes its header promises";
  if (total > promised) {
    why = "holds a PNG image whose data decodes to more than the " + sizes;
  } else if (result == Z_OK) {
    why = "holds a PNG image whose data ends early (" + std::to_string(total) + " of the " + sizes + ")";
  } else if (result != Z_STREAM_END) {
    why = "holds a PNG image whose data cannot be decoded (" + (zlib_message.empty() ? "not zlib data" : zlib_message) + ")";
  } else if (total != promised) {
    why = "holds a PNG image whose data decodes to " + std::to_string(total) + " bytes, not the " + sizes;
  } else {
    return true;
  }
  return false;
}

// A PNG image: its size and bit count from IHDR, every chunk inside and intact up to IEND, a
// size an icon may have and image data that decodes to that size.
bool read_png(std::string_view png, IconImage &image, std::string &why) {
  if (png.size() < png_signature.size() + 25 || png.substr(0, 8) != png_signature ||
      png.substr(12, 4) != "IHDR" || get32_big(png, 8) != 13) {
    why = "holds a PNG image without its header";
    return false;
  }
  image.width = get32_big(png, 16);
  image.height = get32_big(png, 20);
  const unsigned depth = static_cast<unsigned char>(png[24]), colour = static_cast<unsigned char>(png[25]);
  const unsigned compression = static_cast<unsigned char>(png[26]), filter = static_cast<unsigned char>(png[27]),
                 interlace = static_cast<unsigned char>(png[28]);
  const unsigned channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
  // The depths each colour type allows: grey 1 to 16, a palette 1 to 8, the others 8 or 16.
  const bool depth_allowed = colour == 0   ? depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16
                             : colour == 3 ? depth == 1 || depth == 2 || depth == 4 || depth == 8
                                           : depth == 8 || depth == 16;
  if (channels == 0 || !depth_allowed || compression != 0 || filter != 0 || interlace > 1) {
    why = "holds a PNG image of an unknown kind (colour type " + std::to_string(colour) + ", bit depth " +
          std::to_string(depth) + ")";
    return false;
  }
  image.bit_count = static_cast<std::uint16_t>(channels * depth > 32 ? 32 : channels * depth);
  bool palette = false, data = false;
  std::vector<std::string_view> image_data;
  for (std::size_t at = png_signature.size();;) {
    if (png.size() - at < 12) {
      why = "holds a PNG image that is truncated (it ends before its IEND chunk)";
      return false;
    }
    const std::uint32_t length = get32_big(png, at);
    if (length > png.size() - at - 12) {
      why = "holds a PNG image that is truncated (a chunk runs past its end)";
      return false;
    }
    if (crc32(png.substr(at + 4, 4 + length)) != get32_big(png, at + 8 + length)) {
      why = "holds a PNG image that is damaged (a chunk's CRC is wrong)";
      return false;
    }
    const std::string_view type = png.substr(at + 4, 4);
    if (type == "IDAT") image_data.push_back(png.substr(at + 8, length));
    at += 12 + std::size_t{length};
    if (type == "PLTE") palette = true;
    if (type == "IDAT") {
      if (colour == 3 && !palette) {
        why = "holds a PNG image with a palette colour type and no palette before its data";
        return false;
      }
      data = true;
    }
    if (type == "IEND") {
      if (!data) {
        why = "holds a PNG image without image data (no IDAT chunk)";
        return false;
      }
      return check_png_size(image, why) &&
             png_data_decodes(image_data, png_data_size(image.width, image.height, channels * depth, interlace == 1),
                              why);
    }
  }
}

// A DIB icon image against its entry's size.
bool check_dib(std::string_view dib, IconImage &image, std::string &why) {
  if (dib.size() < bitmap_header_size) {
    why = "holds an image that is neither a PNG nor a bitmap with its header";
    return false;
  }
  // Windows loads icon bitmaps with a BITMAPINFOHEADER only, not its later, longer forms.
  if (get32(dib, 0) != bitmap_header_size) {
    why = "holds a bitmap with a header of " + std::to_string(get32(dib, 0)) + " bytes; icon bitmaps have the " +
          std::to_string(bitmap_header_size) + "-byte BITMAPINFOHEADER";
    return false;
  }
  const auto width = static_cast<std::int32_t>(get32(dib, 4)), height = static_cast<std::int32_t>(get32(dib, 8));
  const std::uint16_t planes = get16(dib, 12), bits = get16(dib, 14);
  const std::uint32_t compression = get32(dib, 16), colours_used = get32(dib, 32);
  if (width != static_cast<std::int32_t>(image.width) || height != 2 * static_cast<std::int32_t>(image.height)) {
    why = "has an entry that claims " + std::to_string(image.width) + "x" + std::to_string(image.height) +
          " pixels for a bitmap of " + std::to_string(width) + "x" + std::to_string(height / 2);
    return false;
  }
  if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
      compression != 0) {
    why = "holds a bitmap of an unsupported kind (planes " + std::to_string(planes) + ", " + std::to_string(bits) +
          " bits, compression " + std::to_string(compression) + ")";
    return false;
  }
  const std::uint64_t palette = bits <= 8 ? (colours_used ? colours_used : 1u << bits) : colours_used;
  if (palette > 256) {
    why = "holds a bitmap with more than 256 palette entries";
    return false;
  }
  const std::uint64_t xor_stride = (std::uint64_t{image.width} * bits + 31) / 32 * 4;
  const std::uint64_t and_stride = (std::uint64_t{image.width} + 31) / 32 * 4;
  const std::uint64_t needed = get32(dib, 0) + 4 * palette + (xor_stride + and_stride) * image.height;
  if (needed > dib.size()) {
    why = "holds a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
          " bitmap that is truncated (" + std::to_string(dib.size()) + " of " + std::to_string(needed) + " bytes)";
    return false;
  }
  if (image.planes == 0) image.planes = 1;
  if (image.bit_count == 0) image.bit_count = bits;
  return true;
}

// Each image's bytes are its own: no entry's bytes overlap another's, so the images together
// take at most the file's size (entries that all point at one image would multiply it). Checked
// on the directory alone, before any image is copied; entries outside the file are left to the
// per-image check.
bool images_apart(std::string_view bytes, std::size_t count, std::string &why) {
  struct Extent {
    std::uint64_t start, end;
    std::size_t image;
  };
  std::vector<Extent> extents;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = icon_header_size + icon_entry_size * i;
    const std::uint64_t size = get32(bytes, at + 8), offset = get32(bytes, at + 12);
    extents.push_back({offset, offset + size, i});
  }
  std::stable_sort(extents.begin(), extents.end(), [](const Extent &a, const Extent &b) { return a.start < b.start; });
  for (std::size_t k = 1; k < extents.size(); ++k) {
    if (extents[k].start < extents[k - 1].end) {
      const std::size_t a = std::min(extents[k - 1].image, extents[k].image) + 1,
                        b = std::max(extents[k - 1].image, extents[k].image) + 1;
      why = "is damaged (images " + std::to_string(a) + " and " + std::to_string(b) + " of " + std::to_string(count) +
            " share bytes)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_icon(std::string_view bytes, std::vector<IconImage> &images, std::string &why) {
  images.clear();
  if (bytes.size() > max_icon_file_size) {
    why = "is larger than " + std::to_string(max_icon_file_size) + " bytes, too large for an icon";
    return false;
  }
  if (bytes.substr(0, png_signature.size()) == png_signature) {
    IconImage image;
    if (!read_png(bytes, image, why)) return false;
    image.data = std::string(bytes);
    images.push_back(image);
    return true;
  }
  if (bytes.size() < icon_header_size || get16(bytes, 0) != 0 || (get16(bytes, 2) != 1 && get16(bytes, 2) != 2)) {
    why = "is neither a Windows icon (.ico) nor a PNG image";
    return false;
  }
  if (get16(bytes, 2) == 2) {
    why = "is a cursor (.cur), not an icon";
    return false;
  }
  const std::size_t count = get16(bytes, 4);
  if (count == 0 || count > max_icon_images) {
    why = "holds " + std::to_string(count) + " images; an icon needs 1 to " + std::to_string(max_icon_images);
    return false;
  }
  const std::size_t images_start = icon_header_size + icon_entry_size * count;
  if (bytes.size() < images_start) {
    why = "is truncated (its directory lists " + std::to_string(count) + " images)";
    return false;
  }
  if (!images_apart(bytes, count, why)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = icon_header_size + icon_entry_size * i;
    IconImage image;
    image.width = static_cast<unsigned char>(bytes[at]) ? static_cast<unsigned char>(bytes[at]) : 256;
    image.height = static_cast<unsigned char>(bytes[at + 1]) ? static_cast<unsigned char>(bytes[at + 1]) : 256;
    image.colors = static_cast<std::uint8_t>(bytes[at + 2]);
    image.planes = get16(bytes, at + 4);
    image.bit_count = get16(bytes, at + 6);
    const std::uint32_t size = get32(bytes, at + 8), offset = get32(bytes, at + 12);
    const std::string label = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (offset < images_start || offset > bytes.size() || size > bytes.size() - offset || size == 0) {
      why = "is truncated or damaged (" + label + " lies outside the file)";
      return false;
    }
    image.data = std::string(bytes.substr(offset, size));
    std::string problem;
    if (image.data.substr(0, png_signature.size()) == png_signature) {
      IconImage png;
      if (!read_png(image.data, png, problem)) {
        why = problem + " (" + label + ")";
        return false;
      }
      if (png.width != image.width || png.height != image.height) {
        why = "has an entry that claims " + std::to_string(image.width) + "x" + std::to_string(image.height) +
              " pixels for a PNG of " + std::to_string(png.width) + "x" + std::to_string(png.height) + " (" +
              label + ")";
        return false;
      }
      if (image.planes == 0) image.planes = 1;
      if (image.bit_count == 0) image.bit_count = png.bit_count;
    } else if (!check_dib(image.data, image, problem)) {
      why = problem + " (" + label + ")";
      return false;
    }
    images.push_back(std::move(image));
  }
  return true;
}

std::vector<IconImage> load_icon(const std::filesystem::path &file) {
  const std::string name = "--icon '" + file.u8string() + "' ";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw PackError(name + "is not a readable file");
  std::ifstream in(file, std::ios::binary);
  std::string bytes(max_icon_file_size + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || (!in.eof() && in.gcount() != static_cast<std::streamsize>(bytes.size()))) {
    throw PackError(name + "cannot be read");
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<IconImage> images;
  std::string why;
  if (!read_icon(bytes, images, why)) throw PackError(name + why);
  return images;
}

std::vector<Resource> icon_resources(const std::vector<IconImage> &images) {
  std::vector<Resource> resources;
  std::string group;
  append16(group, 0);  // reserved
  append16(group, 1);  // an icon
  append16(group, static_cast<std::uint16_t>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage &image = images[i];
    const auto id = static_cast<std::uint16_t>(i + 1);
    group.push_back(static_cast<char>(image.width & 0xFF));  // 256 is written as 0
    group.push_back(static_cast<char>(image.height & 0xFF));
    group.push_back(static_cast<char>(image.colors));
    group.push_back('\0');
    append16(group, image.planes);
    append16(group, image.bit_count);
    append32(group, static_cast<std::uint32_t>(image.data.size()));
    append16(group, id);
    resources.push_back({pe::rt_icon, id, resource_language, image.data});
  }
  resources.push_back({pe::rt_group_icon, 1, resource_language, group});
  return resources;
}

}  // namespace ombrix
