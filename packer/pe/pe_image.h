#pragma once
// Reads PE images from files: whether one can serve as the application's main library (the
// launcher loads it with LoadLibraryExW and looks up run_code with GetProcAddress, in a
// 64-bit process), and its version resource.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// Empty when the file is a PE32+ x86-64 DLL whose export table names run_code; otherwise
// the reason, in words, the first that applies:
//   | file                                   | reason starts with              |
//   | cannot be opened                       | "cannot be read"                |
//   | no "MZ" / no "PE\0\0"                  | "is not a Windows PE file"      |
//   | ends inside a header or table          | "is truncated or damaged"       |
//   | optional header magic 0x10B            | "is a 32-bit (PE32) image"      |
//   | machine other than 0x8664              | "is built for machine 0x...."   |
//   | IMAGE_FILE_DLL not set                 | "is not a DLL"                  |
//   | no export directory                    | "exports nothing"               |
//   | export names lack run_code             | "does not export run_code"      |
std::string main_library_problem(const std::filesystem::path &file);

// The bytes of the version resource of a PE image (RT_VERSION; its first name, first
// language), unchecked: version_info.h reads them. "" with why empty when the image has
// none; "" with why set ("its resource tree is damaged", ...) when the way to it leaves the
// file or the resource tree, or the resource is over 65535 bytes.
std::string version_resource(const std::filesystem::path &file, std::string &why);

// What signing needs to know of a file, found by its content whatever its name: whether it is a
// PE image ("MZ", and "PE\0\0" where the DOS header points; PE32 and PE32+ alike) and whether
// it carries a certificate table (the security data directory, read_authenticode_layout) whose
// first entry is a WIN_CERTIFICATE of type PKCS_SIGNED_DATA. Whether that signature was made for
// the file's bytes is signature.h's question. A file that cannot be read, or whose headers end
// early, is not a PE image.
struct CodeFileKind {
  bool pe = false;
  bool signature_table = false;
};
CodeFileKind code_file_kind(const std::filesystem::path &file);
// The same of an image held in a stream (a payload file in memory, say).
CodeFileKind code_file_kind(std::istream &image);

// Where a PE image's Authenticode digest skips bytes (PE32 and PE32+ alike): its CheckSum field,
// its certificate directory entry, and the certificate table that entry points at (a file offset;
// offset and size 0 when there is none). Its image bytes are all the other bytes of the file, in
// order: what a signature covers, and all that a signer may not change.
struct AuthenticodeLayout {
  std::uint64_t file_size = 0;
  std::uint64_t checksum_offset = 0, certificate_entry_offset = 0;
  std::uint64_t table_offset = 0, table_size = 0;
};
// Fills layout from the file's headers; false when it is not a PE image whose optional header
// holds a certificate directory entry, or when the table that entry names lies outside the file.
bool read_authenticode_layout(const std::filesystem::path &file, AuthenticodeLayout &layout);
bool read_authenticode_layout(std::istream &image, AuthenticodeLayout &layout);
// Passes the file's image bytes, as layout (read from this file) describes them, to take, in
// order and in pieces; false when the file cannot be read or no longer has layout's size.
bool read_image_bytes(const std::filesystem::path &file, const AuthenticodeLayout &layout,
                      const std::function<void(const char *, std::size_t)> &take);
bool read_image_bytes(std::istream &image, const AuthenticodeLayout &layout,
                      const std::function<void(const char *, std::size_t)> &take);

// The same for any resource type: the bytes of the first resource of that type whose ID is id
// (any ID when id is empty; its first language), at most max_size of them. "" with why empty
// when the image has none; why set as above when the way to it is damaged or it is larger.
std::string resource_bytes(const std::filesystem::path &file, std::uint16_t type, std::optional<std::uint16_t> id,
                           std::uint32_t max_size, std::string &why);
// The size of that resource, its bytes left unread; 0 (why empty) when there is none.
std::uint32_t resource_size(const std::filesystem::path &file, std::uint16_t type, std::optional<std::uint16_t> id,
                            std::string &why);

// A PE32+ image's layout as an inspector needs it: its sections and where the certificate
// table (Authenticode) lies. Read from the file's headers alone.
struct ImageSection {
  std::uint32_t rva = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};
struct ImageLayoutInfo {
  std::vector<ImageSection> sections;
  std::uint16_t subsystem = 0;
  std::uint32_t certificate_offset = 0, certificate_size = 0;  // a file offset, not an RVA
};

// Fills info for a PE32+ x86-64 image; otherwise false, with the reason (the wording of
// main_library_problem's table) in why.
bool read_image_layout(const std::filesystem::path &file, ImageLayoutInfo &info, std::string &why);

// The file offset of an RVA inside a section's raw data, or nothing.
std::optional<std::uint64_t> image_offset(const std::vector<ImageSection> &sections, std::uint32_t rva);

}  // namespace ombrix
