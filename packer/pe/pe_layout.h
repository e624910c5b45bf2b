#pragma once
// The PE (PE32+) fields the packer reads and writes, by name: the exe writer
// (exe_writer.cpp) and the image reader (pe_image.cpp) both use these and no bare offsets.
#include <cstdint>

namespace ombrix::pe {

// The DOS header: "MZ", and at 0x3C the offset of the PE signature.
inline constexpr std::uint32_t dos_header_size = 0x40;
inline constexpr std::uint32_t dos_pe_offset = 0x3C;

// The COFF header, from the PE signature ("PE\0\0").
inline constexpr std::uint32_t coff_machine = 4;
inline constexpr std::uint32_t coff_section_count = 6;
inline constexpr std::uint32_t coff_time_stamp = 8;
inline constexpr std::uint32_t coff_symbol_table = 12;
inline constexpr std::uint32_t coff_symbol_count = 16;
inline constexpr std::uint32_t coff_optional_size = 20;
inline constexpr std::uint32_t coff_characteristics = 22;
inline constexpr std::uint32_t optional_header = 24;

// The optional header (PE32+), from its start.
inline constexpr std::uint32_t opt_magic = 0;
inline constexpr std::uint32_t opt_initialized_data = 8;
inline constexpr std::uint32_t opt_section_alignment = 32;
inline constexpr std::uint32_t opt_file_alignment = 36;
inline constexpr std::uint32_t opt_image_size = 56;
inline constexpr std::uint32_t opt_headers_size = 60;
inline constexpr std::uint32_t opt_checksum = 64;
inline constexpr std::uint32_t opt_subsystem = 68;
inline constexpr std::uint32_t opt_directory_count = 108;
inline constexpr std::uint32_t opt_directories = 112;

// Data directories: 8 bytes each (RVA, size), by index.
inline constexpr std::uint32_t directory_entry_size = 8;
inline constexpr std::uint32_t directory_count = 16;
inline constexpr std::uint32_t directory_export = 0;
inline constexpr std::uint32_t directory_resource = 2;
inline constexpr std::uint32_t directory_certificates = 4;

// A section header.
inline constexpr std::uint32_t section_header_size = 40;
inline constexpr std::uint32_t section_name = 0;
inline constexpr std::uint32_t section_virtual_size = 8;
inline constexpr std::uint32_t section_rva = 12;
inline constexpr std::uint32_t section_raw_size = 16;
inline constexpr std::uint32_t section_raw_offset = 20;
inline constexpr std::uint32_t section_relocations = 24;
inline constexpr std::uint32_t section_line_numbers = 28;
inline constexpr std::uint32_t section_counts = 32;
inline constexpr std::uint32_t section_characteristics = 36;

// The export directory, from its start.
inline constexpr std::uint32_t export_function_count = 20;
inline constexpr std::uint32_t export_name_count = 24;
inline constexpr std::uint32_t export_functions = 28;
inline constexpr std::uint32_t export_names = 32;
inline constexpr std::uint32_t export_ordinals = 36;

// A resource directory: a 16-byte header whose last two 16-bit fields count the named and
// the ID entries that follow it, 8 bytes each (name or ID, then the offset of a
// subdirectory, high bit set, or of a data entry, both from the section's resource root).
// A data entry: the data's RVA, its size, a code page and a reserved field.
inline constexpr std::uint32_t resource_directory_size = 16;
inline constexpr std::uint32_t resource_named_count = 12;
inline constexpr std::uint32_t resource_id_count = 14;
inline constexpr std::uint32_t resource_entry_size = 8;
inline constexpr std::uint32_t resource_subdirectory = 0x80000000u;
inline constexpr std::uint32_t resource_data_entry_size = 16;

// Values.
inline constexpr std::uint16_t machine_amd64 = 0x8664;
inline constexpr std::uint16_t magic_pe32 = 0x10B;
inline constexpr std::uint16_t magic_pe32_plus = 0x20B;
inline constexpr std::uint16_t characteristic_dll = 0x2000;
inline constexpr std::uint32_t scn_initialized_data = 0x00000040;
inline constexpr std::uint32_t scn_read = 0x40000000;

// Resource types.
inline constexpr std::uint16_t rt_icon = 3;
inline constexpr std::uint16_t rt_group_icon = 14;
inline constexpr std::uint16_t rt_rcdata = 10;
inline constexpr std::uint16_t rt_version = 16;
inline constexpr std::uint16_t rt_manifest = 24;

}  // namespace ombrix::pe
