#include "tests/e2e/crafted_exe.h"

#include <zstd.h>

#include <stdexcept>

#include "packer/exe_writer.h"

namespace ombrix::e2e {

static void put_u64(std::string &out, std::uint64_t value) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

static void put_name(std::string &out, const std::u16string &name) {
  for (char16_t unit : name) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  out.append(2, '\0');
}

std::string entry_stream(const std::vector<RawEntry> &entries, bool end_marker) {
  std::string stream;
  for (const RawEntry &entry : entries) {
    put_name(stream, entry.name);
    put_u64(stream, entry.content.size());
    stream += entry.content;
  }
  if (end_marker) stream.append(2, '\0');
  return stream;
}

std::string payload_block(const std::string &stream, int level) {
  ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  std::string block = "JEV" + frame;
  block.append(5, '\0');
  put_u64(block, block.size());  // the whole block's size minus these 8 bytes
  return block;
}

void link_crafted_exe(const std::string &block, const std::filesystem::path &output, bool console) {
  const char *manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
      "<assemblyIdentity type=\"win32\" name=\"crafted\" version=\"1.0.0.0\"/>\n"
      "</assembly>\n";
  write_exe(launcher_image(console), manifest, output, [&block](std::ostream &out) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return static_cast<std::uint64_t>(block.size());
  });
}

std::uint64_t payload_block_size(const std::string &exe, std::size_t offset) {
  // The trailer's value is block size - 8 and sits at that offset from the block's start.
  std::uint64_t value = 0;
  for (std::size_t probe = offset + 16; probe + 8 <= exe.size(); probe++) {
    value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(exe[probe + i]);
    if (value == probe - offset && exe.compare(probe - 5, 5, std::string(5, '\0')) == 0) {
      return value + 8;
    }
  }
  return 0;
}

std::size_t find_payload_block(const std::string &exe) {
  // "JEV" followed by zstd's frame magic (28 B5 2F FD).
  const std::string start = std::string("JEV") + "\x28\xB5\x2F\xFD";
  std::size_t offset = exe.find(start);
  while (offset != std::string::npos) {
    if (payload_block_size(exe, offset) != 0) return offset;
    offset = exe.find(start, offset + 1);
  }
  return std::string::npos;
}

}  // namespace ombrix::e2e
