/*
 * Walks the import table of an image on disk and collects the distinct DLL names in it.
 * read_image_layout vets the file and fills in the sections, Reader fetches fields by file offset,
 * and image_offset turns each RVA met on the way into such an offset. From the table's directory
 * entry on, a failed read or mapping ends the walk with nothing and the same reason, so no partial
 * list is returned.
 */
#include "packer/pe/pe_imports.h"

#include <cstdint>
#include <fstream>

#include "packer/pe/pe_image.h"
#include "packer/pe/pe_layout.h"

namespace ombrix {

namespace {

constexpr std::uint32_t directory_import = 1;
constexpr std::uint32_t import_descriptor_size = 20, import_name = 12, import_first_thunk = 16;
// Far above any real image: a table without its terminator stops here.
constexpr std::size_t max_imports = 4096, max_dll_name = 256;

class Reader {
 public:
  explicit Reader(const std::filesystem::path &path) : in_(path, std::ios::binary) {}
  std::optional<std::uint32_t> u32(std::uint64_t offset) {
    unsigned char b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    // Built byte by byte, so the host's own order does not matter: 64 86 00 00 gives 0x8664.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  bool read(std::uint64_t offset, void *out, std::size_t count) {
    // A read past the end leaves failbit set, which would make the next read fail as well;
    // clearing it keeps each call independent of the last.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char *>(out), static_cast<std::streamsize>(count));
    return in_ && static_cast<std::size_t>(in_.gcount()) == count;
  }

 private:
  std::ifstream in_;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_folded(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> imported_dll_names(const std::filesystem::path &file, std::string &why) {
  ImageLayoutInfo layout;
  if (!read_image_layout(file, layout, why)) return std::nullopt;
  Reader in(file);
  const std::string damaged = "its import table is damaged";
  const auto pe = in.u32(pe::dos_pe_offset);
  if (!pe) {
    why = damaged;
    return std::nullopt;
  }
  const std::uint64_t optional = *pe + pe::optional_header;
  const auto count = in.u32(optional + pe::opt_directory_count);
  std::vector<std::string> names;
  // The import table is directory 1, so an image with a count of 1 or less has no slot for it.
  if (!count || *count <= directory_import) return names;
  const auto table_rva = in.u32(optional + pe::opt_directories + pe::directory_entry_size * directory_import);
  if (!table_rva) {
    why = damaged;
    return std::nullopt;
  }
  if (*table_rva == 0) return names;
  for (std::size_t i = 0;; ++i) {
    const auto at = image_offset(layout.sections, *table_rva + static_cast<std::uint32_t>(i * import_descriptor_size));
    // The terminator must be among the first 4096 descriptors, indexes 0 to 4095.
    if (i == max_imports || !at) {
      why = damaged;
      return std::nullopt;
    }
    const auto name_rva = in.u32(*at + import_name), thunk = in.u32(*at + import_first_thunk);
    if (!name_rva || !thunk) {
      why = damaged;
      return std::nullopt;
    }
    if (*name_rva == 0 && *thunk == 0) break;  // the terminating descriptor
    const auto name_at = image_offset(layout.sections, *name_rva);
    if (!name_at) {
      why = damaged;
      return std::nullopt;
    }
    std::string name;
    bool terminated = false;
    // Reading goes on while the name holds 256 characters, so a name of exactly that length can
    // still meet its zero; a 257th character ends the loop unterminated.
    for (char c; !terminated && name.size() <= max_dll_name && in.read(*name_at + name.size(), &c, 1);) {
      if (c == '\0') {
        terminated = true;
      } else {
        name += c;
      }
    }
    if (!terminated || name.empty()) {
      why = damaged;
      return std::nullopt;
    }
    bool seen = false;
    for (const std::string &earlier : names) seen = seen || same_folded(earlier, name);
    if (!seen) names.push_back(name);
  }
  return names;
}

}  // namespace ombrix
