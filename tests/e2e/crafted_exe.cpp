#include "tests/e2e/crafted_exe.h"

#include <zstd.h>

#include <stdexcept>

#include "packer/pe/exe_writer.h"
#include "packer/pe/pe_layout.h"
#include "payload/payload_format.h"
#include "tests/support/payload_builder.h"

namespace ombrix::e2e {

std::string entry_stream(const std::vector<RawEntry> &entries, bool end_marker) {
  std::vector<PayloadEntry> converted;
  for (const RawEntry &entry : entries) {
    converted.push_back({entry.name, Bytes(entry.content.begin(), entry.content.end())});
  }
  // The leading :: reaches the global builder, which this namespace's function of the same name
  // hides.
  const Bytes stream = ::entry_stream(converted, end_marker);
  return std::string(stream.begin(), stream.end());
}

std::string payload_block(const std::string &stream, int level) {
  FrameOptions options;
  options.content_size = true;
  options.level = level;
  options.window_log = PAYLOAD_WINDOW_LOG_MAX;
  const Bytes block = ::payload_block(compress_frame(Bytes(stream.begin(), stream.end()), options));
  return std::string(block.begin(), block.end());
}

void link_crafted_exe(const std::string &block, const std::filesystem::path &output, bool console) {
  const char *manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
      "<assemblyIdentity type=\"win32\" name=\"crafted\" version=\"1.0.0.0\"/>\n"
      "</assembly>\n";
  write_exe(launcher_image(console), {{pe::rt_manifest, 1, resource_language, manifest}}, output,
            [&block](std::ostream &out) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    // The callback reports how many bytes it wrote.
    return static_cast<std::uint64_t>(block.size());
  });
}

std::uint64_t payload_block_size(const std::string &exe, std::size_t offset) {
  // The trailer's value is block size - 8 and sits at that offset from the block's start.
  const std::string zeros(PAYLOAD_TRAILER_ZERO_BYTES, '\0');
  for (std::size_t probe = offset + PAYLOAD_FRAME_OVERHEAD; probe + 8 <= exe.size(); probe++) {
    std::uint64_t value = 0;
    // Little-endian: the loop starts at the highest byte, so E8 03 and six zero bytes give 1000.
    for (int i = 7; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(exe[probe + i]);
    // A trailer must state its own distance from the block's start and follow the zero bytes; 1000
    // found at offset + 1000 means a block of 1008 bytes.
    if (value == probe - offset && exe.compare(probe - zeros.size(), zeros.size(), zeros) == 0) {
      return value + 8;
    }
  }
  return 0;
}

std::size_t find_payload_block(const std::string &exe) {
  // The header followed by zstd's frame magic (28 B5 2F FD).
  const std::string start =
      std::string(reinterpret_cast<const char *>(PAYLOAD_MAGIC), PAYLOAD_HEADER_SIZE) + "\x28\xB5\x2F\xFD";
  std::size_t offset = exe.find(start);
  while (offset != std::string::npos) {
    // The start bytes may also occur by chance, so a match without a trailer is passed over.
    if (payload_block_size(exe, offset) != 0) return offset;
    offset = exe.find(start, offset + 1);
  }
  return std::string::npos;
}

}  // namespace ombrix::e2e
