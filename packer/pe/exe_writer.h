#pragma once
// Turns a launcher image into the final exe: no tool chain, no work folder.
//
// The build links the launcher once per subsystem into a launcher image (see
// cmake/OmbrixTarget.cmake) and the packer carries both. The exe is that image, byte for
// byte, with
//   - a section ".rsrc" after the image's last section holding the resources
//     (resource_section.h): the manifest (RT_MANIFEST, ID 1) and what the application's
//     identity adds (icon, version), padded to a 4 KiB page of the file;
//   - a section ".payload" after it, starting on that page: the payload block, initialised
//     data, readable, neither writable nor executable;
//   - the placement record (payload/payload_placement.h) filled in with the payload's RVA and
//     length, the options, and where the cache table lies when there is one (it follows the
//     payload block in the same section, 8-byte aligned);
//   - NumberOfSections, SizeOfInitializedData, SizeOfImage, the resource data directory and
//     the checksum brought up to date; the time stamp stays zero.
// Both sections lie inside the image (no overlay), so an Authenticode signature added
// later covers the resources and the payload. The same image, resources and block give the
// same bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "packer/pe/resource_section.h"

namespace ombrix {

// Windows maps an exe whole and its section addresses are 32-bit RVAs; images of 2 GiB
// and more do not load. The payload block may take up to 2 GiB less 16 MiB, which leaves
// room for the launcher image (under 1 MiB) and the manifest section.
inline constexpr std::uint64_t max_payload_block_size = 0x7F000000;  // 2,130,706,432 bytes
inline constexpr std::uint64_t max_image_size = 0x80000000;

// The embedded launcher image for a subsystem (generated when the packer is built).
std::string_view launcher_image(bool console);

// Empty when image can become an exe as described above; otherwise why not: not a PE32+
// x86-64 image, resources or a certificate table already present, data after the last
// section, a symbol table, no room in the headers for two more section headers, or not
// exactly one placement record.
std::string launcher_image_problem(std::string_view image);

// What the placement record carries beside the payload.
struct ExeOptions {
  std::uint32_t options = 0;  // OMBRIX_OPTION_* bits
  // Called once the block is written; its bytes (the cache table) follow the block. Empty
  // function or empty result: no table.
  std::function<std::string()> cache_table;
  // Called once the block and the table are written, with the resources given to write_exe:
  // it may change their bytes (what only the payload's writing found out) but not their
  // sizes, as the payload's place follows from them.
  std::function<void(std::vector<Resource> &)> complete_resources;
};

// Writes the exe for image to output through OutputFile (exclusive temporary file, then a
// rename). write_block writes the payload block to the stream it gets and returns the
// block's length; it is expected to stop by throwing once the block passes
// max_payload_block_size. Throws PackError (and leaves output untouched) when the image is
// unfit, the block is too large, or writing fails.
void write_exe(std::string_view image, const std::vector<Resource> &resources, const std::filesystem::path &output,
               const std::function<std::uint64_t(std::ostream &)> &write_block,
               const ExeOptions &exe_options = {});

}  // namespace ombrix
