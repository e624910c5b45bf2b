#include "packer/pe/pe_image.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "packer/pe/pe_layout.h"

namespace ombrix {

namespace {

using namespace pe;

constexpr std::size_t max_export_names = 1u << 20;

// Reads little-endian fields at absolute offsets; any read past the end gives nothing.
class ImageFile {
 public:
  explicit ImageFile(const std::filesystem::path &path) : owned_(path, std::ios::binary), in_(owned_) { measure(); }
  explicit ImageFile(std::istream &in) : in_(in) { measure(); }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }

  bool read(std::uint64_t offset, void *out, std::size_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char *>(out), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in_.gcount()) == count;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) {
    unsigned char b[2];
    if (!read(offset, b, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) {
    unsigned char b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }

 private:
  void measure() {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  std::ifstream owned_;  // unused when the image is a stream of the caller's
  std::istream &in_;
  std::uint64_t size_ = 0;
};

struct Section {
  std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// File offset of an RVA through the section table; RVAs outside raw data give nothing.
std::optional<std::uint64_t> rva_to_offset(const std::vector<Section> &sections, std::uint32_t rva) {
  for (const Section &s : sections) {
    const std::uint32_t span = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - s.virtual_address < span) {
      const std::uint32_t delta = rva - s.virtual_address;
      if (delta >= s.raw_size) return std::nullopt;
      return static_cast<std::uint64_t>(s.raw_offset) + delta;
    }
  }
  return std::nullopt;
}

// The section table of a PE image whose PE signature is at pe; false when it lies outside
// the file.
bool read_sections(ImageFile &file, std::uint64_t pe, std::uint16_t section_count, std::uint16_t optional_size,
                   std::vector<Section> &sections) {
  const std::uint64_t table = pe + optional_header + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + std::uint64_t{section_header_size} * i;
    const auto vsize = file.u32(at + section_virtual_size), va = file.u32(at + section_rva),
               rsize = file.u32(at + section_raw_size), roff = file.u32(at + section_raw_offset);
    if (!vsize || !va || !rsize || !roff) return false;
    sections.push_back({*va, *vsize, *rsize, *roff});
  }
  return true;
}

const std::string truncated = "is truncated or damaged (a PE header or table lies outside the file)";

// The export table check, given a valid PE32+ header. Returns the reason or "".
std::string check_exports(ImageFile &file, std::uint64_t pe, std::uint16_t section_count,
                          std::uint16_t optional_size) {
  const std::uint64_t optional = pe + optional_header;
  const auto rva_count = file.u32(optional + opt_directory_count);
  if (!rva_count) return truncated;
  const std::uint64_t export_entry = opt_directories + directory_entry_size * directory_export;
  if (*rva_count <= directory_export || optional_size < export_entry + directory_entry_size) {
    return "exports nothing (it has no export table)";
  }
  const auto export_rva = file.u32(optional + export_entry);
  const auto export_size = file.u32(optional + export_entry + 4);
  if (!export_rva || !export_size) return truncated;
  if (*export_rva == 0 || *export_size == 0) return "exports nothing (it has no export table)";

  std::vector<Section> sections;
  if (!read_sections(file, pe, section_count, optional_size, sections)) return truncated;

  const auto directory = rva_to_offset(sections, *export_rva);
  if (!directory) return truncated;
  const auto function_count = file.u32(*directory + export_function_count);
  const auto name_count = file.u32(*directory + export_name_count);
  const auto functions_rva = file.u32(*directory + export_functions);
  const auto names_rva = file.u32(*directory + export_names);
  const auto ordinals_rva = file.u32(*directory + export_ordinals);
  if (!function_count || !name_count || !functions_rva || !names_rva || !ordinals_rva) return truncated;
  if (*name_count == 0) return "does not export run_code (its export table names no function)";
  if (*name_count > max_export_names) return truncated;
  const auto names = rva_to_offset(sections, *names_rva);
  const auto ordinals = rva_to_offset(sections, *ordinals_rva);
  const auto functions = rva_to_offset(sections, *functions_rva);
  if (!names || !ordinals || !functions) return truncated;

  static const char wanted[] = "run_code";  // compared with its terminator
  for (std::uint32_t i = 0; i < *name_count; ++i) {
    const auto name_rva = file.u32(*names + 4ull * i);
    if (!name_rva) return truncated;
    const auto name_at = rva_to_offset(sections, *name_rva);
    if (!name_at) return truncated;
    char name[sizeof wanted] = {};
    // A name shorter than "run_code" may end near the end of the file.
    std::size_t got = 0;
    while (got < sizeof wanted && file.read(*name_at + got, name + got, 1)) {
      if (name[got++] == '\0') break;
    }
    if (got != sizeof wanted || std::char_traits<char>::compare(name, wanted, sizeof wanted) != 0) continue;
    const auto ordinal = file.u16(*ordinals + 2ull * i);
    if (!ordinal) return truncated;
    if (*ordinal >= *function_count) return truncated;
    const auto target = file.u32(*functions + 4ull * *ordinal);
    if (!target) return truncated;
    if (*target == 0) return "does not export run_code (its export entry is empty)";
    return {};
  }
  return "does not export run_code";
}

std::string hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace

std::string main_library_problem(const std::filesystem::path &path) {
  ImageFile file(path);
  if (!file.ok()) return "cannot be read";
  char mz[2];
  if (!file.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') {
    return "is not a Windows PE file (no MZ header)";
  }
  const auto pe = file.u32(dos_pe_offset);
  if (!pe) return truncated;
  char signature[4];
  if (!file.read(*pe, signature, 4)) return truncated;
  if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
    return "is not a Windows PE file (no PE signature)";
  }
  const auto machine = file.u16(*pe + coff_machine);
  const auto section_count = file.u16(*pe + coff_section_count);
  const auto optional_size = file.u16(*pe + coff_optional_size);
  const auto characteristics = file.u16(*pe + coff_characteristics);
  const auto magic = file.u16(*pe + optional_header + opt_magic);
  if (!machine || !section_count || !optional_size || !characteristics || !magic) return truncated;
  if (*magic == magic_pe32) return "is a 32-bit (PE32) image; the launcher needs a PE32+ x86-64 DLL";
  if (*magic != magic_pe32_plus) return "has an unknown optional header (magic " + hex16(*magic) + ")";
  if (*machine != machine_amd64) {
    return "is built for machine " + hex16(*machine) + "; the launcher needs x86-64 (0x8664)";
  }
  if (!(*characteristics & characteristic_dll)) return "is not a DLL (it is an executable image)";
  return check_exports(file, *pe, *section_count, *optional_size);
}

namespace {

// The child of a resource directory's entry: the first entry whose ID is id, or the first
// entry of all when id is empty. Gives the child's offset from the resource root, nothing
// when there is no such entry, and sets damaged when the directory lies outside the tree.
std::optional<std::uint32_t> resource_child(ImageFile &file, std::uint64_t root, std::uint32_t tree_size,
                                            std::uint32_t directory, std::optional<std::uint16_t> id,
                                            bool want_subdirectory, bool &damaged) {
  constexpr std::uint32_t max_entries = 4096;
  const auto named = file.u16(root + directory + resource_named_count);
  const auto ids = file.u16(root + directory + resource_id_count);
  if (!named || !ids || std::uint64_t{directory} + resource_directory_size > tree_size) {
    damaged = true;
    return std::nullopt;
  }
  const std::uint32_t count = std::uint32_t{*named} + *ids;
  if (count > max_entries ||
      std::uint64_t{directory} + resource_directory_size + std::uint64_t{resource_entry_size} * count > tree_size) {
    damaged = true;
    return std::nullopt;
  }
  // ID entries follow the named ones.
  for (std::uint32_t i = id ? *named : 0; i < count; ++i) {
    const std::uint64_t at = root + directory + resource_directory_size + std::uint64_t{resource_entry_size} * i;
    const auto name = file.u32(at), child = file.u32(at + 4);
    if (!name || !child) {
      damaged = true;
      return std::nullopt;
    }
    if (id && *name != *id) continue;
    const bool is_subdirectory = (*child & resource_subdirectory) != 0;
    const std::uint32_t offset = *child & ~resource_subdirectory;
    if (is_subdirectory != want_subdirectory || offset >= tree_size) {
      damaged = true;
      return std::nullopt;
    }
    return offset;
  }
  return std::nullopt;
}

}  // namespace

bool read_authenticode_layout(const std::filesystem::path &path, AuthenticodeLayout &layout) {
  std::ifstream in(path, std::ios::binary);
  return read_authenticode_layout(in, layout);
}

bool read_authenticode_layout(std::istream &image, AuthenticodeLayout &layout) {
  // The data directories begin 16 bytes later in a PE32+ optional header than in a PE32 one.
  constexpr std::uint32_t pe32_directory_count = 92, pe32_directories = 96;
  layout = {};
  ImageFile file(image);
  if (!file.ok()) return false;
  layout.file_size = file.size();
  const auto pe = file.u32(dos_pe_offset);
  if (!pe) return false;
  const std::uint64_t optional = std::uint64_t{*pe} + optional_header;
  const auto optional_size = file.u16(*pe + coff_optional_size);
  const auto magic = file.u16(optional + opt_magic);
  if (!optional_size || !magic) return false;
  std::uint32_t count_at = opt_directory_count, directories_at = opt_directories;
  if (*magic == magic_pe32) {
    count_at = pe32_directory_count;
    directories_at = pe32_directories;
  } else if (*magic != magic_pe32_plus) {
    return false;
  }
  const std::uint32_t entry = directories_at + directory_entry_size * directory_certificates;
  const auto count = file.u32(optional + count_at);
  if (!count || *count <= directory_certificates || *optional_size < entry + directory_entry_size) return false;
  // The certificate table's "RVA" is a file offset: the table is not mapped.
  const auto table = file.u32(optional + entry), table_size = file.u32(optional + entry + 4);
  if (!table || !table_size) return false;
  layout.checksum_offset = optional + opt_checksum;
  layout.certificate_entry_offset = optional + entry;
  if (*table != 0 && *table_size != 0) {
    if (std::uint64_t{*table} + *table_size > layout.file_size) return false;
    layout.table_offset = *table;
    layout.table_size = *table_size;
  }
  return true;
}

bool read_image_bytes(const std::filesystem::path &path, const AuthenticodeLayout &layout,
                      const std::function<void(const char *, std::size_t)> &take) {
  std::ifstream in(path, std::ios::binary);
  return read_image_bytes(in, layout, take);
}

bool read_image_bytes(std::istream &in, const AuthenticodeLayout &layout,
                      const std::function<void(const char *, std::size_t)> &take) {
  if (!in) return false;
  in.clear();
  in.seekg(0);
  // The spans skipped, in file order (the checksum lies before the directories).
  const std::uint64_t skipped[3][2] = {{layout.checksum_offset, 4},
                                       {layout.certificate_entry_offset, directory_entry_size},
                                       {layout.table_offset, layout.table_size}};
  std::vector<char> buffer(1 << 16);
  std::uint64_t at = 0;
  const auto pass = [&](std::uint64_t end) {
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(in.gcount()) != want) return false;
      take(buffer.data(), want);
      at += want;
    }
    return true;
  };
  for (const auto &span : skipped) {
    if (span[1] == 0) continue;
    if (span[0] < at || !pass(span[0])) return false;
    at = span[0] + span[1];
    in.seekg(static_cast<std::streamoff>(at));
  }
  return pass(layout.file_size) && in.peek() == std::char_traits<char>::eof();
}

CodeFileKind code_file_kind(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return code_file_kind(in);
}

CodeFileKind code_file_kind(std::istream &image) {
  constexpr std::uint16_t win_cert_type_pkcs_signed_data = 0x0002;
  constexpr std::uint32_t win_certificate_header = 8;  // dwLength, wRevision, wCertificateType
  CodeFileKind kind;
  ImageFile file(image);
  char mz[2];
  if (!file.ok() || !file.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return kind;
  const auto pe = file.u32(dos_pe_offset);
  char signature[4];
  if (!pe || !file.read(*pe, signature, 4) || signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 ||
      signature[3] != 0) {
    return kind;
  }
  const std::uint64_t optional = *pe + optional_header;
  const auto optional_size = file.u16(*pe + coff_optional_size);
  const auto magic = file.u16(optional + opt_magic);
  if (!optional_size || !magic) return kind;
  kind.pe = true;
  AuthenticodeLayout layout;
  if (!read_authenticode_layout(image, layout) || layout.table_size < win_certificate_header) return kind;
  const auto length = file.u32(layout.table_offset);
  const auto type = file.u16(layout.table_offset + 6);
  if (!length || !type) return kind;
  kind.signature_table =
      *type == win_cert_type_pkcs_signed_data && *length > win_certificate_header && *length <= layout.table_size;
  return kind;
}

std::string version_resource(const std::filesystem::path &path, std::string &why) {
  constexpr std::uint32_t max_version_resource = 0xFFFF;  // its length is a 16-bit field
  const std::string bytes = resource_bytes(path, rt_version, std::nullopt, max_version_resource, why);
  if (why == "its resource is larger than allowed") why = "its version resource is larger than 65535 bytes";
  if (why == "its resource lies outside the file") why = "its version resource lies outside the file";
  return bytes;
}

namespace {

// Finds a resource as resource_bytes describes; its size goes to size (0 when there is none)
// and, when bytes is given, its bytes there.
void find_resource(const std::filesystem::path &path, std::uint16_t resource_type, std::optional<std::uint16_t> id,
                   std::uint32_t max_size, std::string *bytes_out, std::uint32_t &size, std::string &why) {
  size = 0;
  why.clear();
  ImageFile file(path);
  const auto pe = file.u32(dos_pe_offset);
  if (!file.ok() || !pe) return;
  const auto section_count = file.u16(*pe + coff_section_count);
  const auto optional_size = file.u16(*pe + coff_optional_size);
  const std::uint64_t optional = *pe + optional_header;
  const auto rva_count = file.u32(optional + opt_directory_count);
  const std::uint64_t entry = opt_directories + directory_entry_size * directory_resource;
  if (!section_count || !optional_size || !rva_count) return;
  if (*rva_count <= directory_resource || *optional_size < entry + directory_entry_size) return;
  const auto tree_rva = file.u32(optional + entry), tree_size = file.u32(optional + entry + 4);
  if (!tree_rva || !tree_size || *tree_rva == 0 || *tree_size == 0) return;

  why = "its resource tree is damaged";
  std::vector<Section> sections;
  if (!read_sections(file, *pe, *section_count, *optional_size, sections)) return;
  const auto root = rva_to_offset(sections, *tree_rva);
  if (!root) return;
  bool damaged = false;
  const auto type = resource_child(file, *root, *tree_size, 0, resource_type, true, damaged);
  const auto name = type ? resource_child(file, *root, *tree_size, *type, id, true, damaged) : std::nullopt;
  const auto language =
      name ? resource_child(file, *root, *tree_size, *name, std::nullopt, false, damaged) : std::nullopt;
  if (damaged) return;
  why.clear();
  if (!language) return;

  why = "its resource lies outside the file";
  const std::uint32_t leaf = language.value_or(0);
  if (std::uint64_t{leaf} + resource_data_entry_size > *tree_size) return;
  const auto data_rva = file.u32(*root + leaf), data_size = file.u32(*root + leaf + 4);
  if (!data_rva || !data_size) return;
  if (*data_size > max_size) {
    why = "its resource is larger than allowed";
    return;
  }
  const auto data = rva_to_offset(sections, *data_rva);
  if (!data) return;
  if (!bytes_out) {
    // Only its place is checked: its last byte must be in the file.
    char last;
    if (*data_size > 0 && !file.read(*data + *data_size - 1, &last, 1)) return;
  } else {
    std::string bytes(*data_size, '\0');
    if (!file.read(*data, bytes.data(), bytes.size())) return;
    *bytes_out = std::move(bytes);
  }
  why.clear();
  size = *data_size;
}

}  // namespace

std::string resource_bytes(const std::filesystem::path &path, std::uint16_t resource_type,
                           std::optional<std::uint16_t> id, std::uint32_t max_size, std::string &why) {
  std::string bytes;
  std::uint32_t size = 0;
  find_resource(path, resource_type, id, max_size, &bytes, size, why);
  return bytes;
}

std::uint32_t resource_size(const std::filesystem::path &path, std::uint16_t resource_type,
                            std::optional<std::uint16_t> id, std::string &why) {
  std::uint32_t size = 0;
  find_resource(path, resource_type, id, UINT32_MAX, nullptr, size, why);
  return size;
}

bool read_image_layout(const std::filesystem::path &path, ImageLayoutInfo &info, std::string &why) {
  ImageFile file(path);
  if (!file.ok()) {
    why = "cannot be read";
    return false;
  }
  char mz[2];
  if (!file.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') {
    why = "is not a Windows PE file (no MZ header)";
    return false;
  }
  const auto pe = file.u32(dos_pe_offset);
  char signature[4];
  if (!pe || !file.read(*pe, signature, 4)) {
    why = truncated;
    return false;
  }
  if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
    why = "is not a Windows PE file (no PE signature)";
    return false;
  }
  const std::uint64_t optional = *pe + optional_header;
  const auto machine = file.u16(*pe + coff_machine);
  const auto section_count = file.u16(*pe + coff_section_count);
  const auto optional_size = file.u16(*pe + coff_optional_size);
  const auto magic = file.u16(optional + opt_magic);
  const auto subsystem = file.u16(optional + opt_subsystem);
  const auto rva_count = file.u32(optional + opt_directory_count);
  if (!machine || !section_count || !optional_size || !magic || !subsystem || !rva_count) {
    why = truncated;
    return false;
  }
  if (*magic != magic_pe32_plus || *machine != machine_amd64) {
    why = "is not a PE32+ x86-64 image";
    return false;
  }
  info = {};
  info.subsystem = *subsystem;
  const std::uint64_t certificates = opt_directories + directory_entry_size * directory_certificates;
  if (*rva_count > directory_certificates && *optional_size >= certificates + directory_entry_size) {
    const auto offset = file.u32(optional + certificates), size = file.u32(optional + certificates + 4);
    if (!offset || !size) {
      why = truncated;
      return false;
    }
    info.certificate_offset = *offset;
    info.certificate_size = *size;
  }
  std::vector<Section> sections;
  if (!read_sections(file, *pe, *section_count, *optional_size, sections)) {
    why = truncated;
    return false;
  }
  for (const Section &s : sections) info.sections.push_back({s.virtual_address, s.virtual_size, s.raw_size, s.raw_offset});
  return true;
}

std::optional<std::uint64_t> image_offset(const std::vector<ImageSection> &sections, std::uint32_t rva) {
  std::vector<Section> converted;
  for (const ImageSection &s : sections) converted.push_back({s.rva, s.virtual_size, s.raw_size, s.raw_offset});
  return rva_to_offset(converted, rva);
}

}  // namespace ombrix
