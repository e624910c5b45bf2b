#pragma once
// The exe's version resource (VS_VERSIONINFO): what Windows shows on the Properties page,
// made from the packer's options, the main library's own version resource and the name.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Four numbers of 0 to 65535: major, minor, patch, build.
using VersionNumber = std::array<std::uint16_t, 4>;

// "a.b.c.d", each part decimal digits only (at most 5) and 0 to 65535; nothing otherwise.
std::optional<VersionNumber> parse_version_number(std::string_view text);
std::string version_text(const VersionNumber &number);

// The longest value a version string may have, in UTF-16 units: with all eight fields at
// that length the resource stays far below the 65535 bytes its length field can count.
inline constexpr std::size_t max_version_string_units = 1024;

// The string fields the packer writes, by their keys in the resource.
inline constexpr const char *version_keys[] = {"CompanyName",      "FileDescription", "FileVersion",
                                               "InternalName",     "LegalCopyright",  "OriginalFilename",
                                               "ProductName",      "ProductVersion"};

struct VersionInfo {
  VersionNumber file_version{1, 0, 0, 0};
  VersionNumber product_version{1, 0, 0, 0};
  std::uint16_t language = 0x0409;         // of the string table and the translation
  std::map<std::string, std::u16string> strings;  // key to value; empty values are left out
};

// The resource's bytes: VS_VERSIONINFO with the fixed part (the two numbers; flags 0, OS
// VOS_NT_WINDOWS32, type VFT_APP, no date), one string table "<language>04B0" (Unicode)
// holding the non-empty strings in key order, and a translation (language, 1200).
std::string version_resource_bytes(const VersionInfo &info);

// Reads a version resource another program made (the main library's). Sound when every
// block lies inside its parent, holds a terminated key and the tree is VS_VERSION_INFO with
// a fixed part of 52 bytes carrying the signature 0xFEEF04BD; then info gets both numbers,
// the string table's language (the first table's) and those of its strings whose key is
// in version_keys (each value up to its first terminator, at most
// max_version_string_units long; of a key held twice, the first value, as Windows reads it). Otherwise false, why says what is wrong and info is
// untouched.
bool read_version_info(std::string_view bytes, VersionInfo &info, std::string &why);

// What the options ask for. Each string given (UTF-8) replaces that field; an empty one
// leaves the field out.
struct VersionRequest {
  std::optional<VersionNumber> file_version, product_version;
  std::map<std::string, std::string> strings;  // key (from version_keys) to value
};

// The exe's version information; each field comes from the first source that has it:
//   file version      --file-version, the library's, --product-version, 1.0.0.0
//   product version   --product-version, the library's, the file version above
//   FileVersion       --file-version-text, --file-version's text, the library's, the file version's text
//   ProductVersion    the same with the product options
//   ProductName, FileDescription   the option, the library's, app_name
//   CompanyName, LegalCopyright    the option, the library's, none
//   InternalName      the option, app_name
//   OriginalFilename  the option, exe_name
// library is the main library's version information, when sound. Throws PackError when a
// string is not UTF-8 or is longer than max_version_string_units.
VersionInfo resolve_version_info(const VersionRequest &request, const std::optional<VersionInfo> &library,
                                 const std::string &app_name, const std::string &exe_name);

}  // namespace ombrix
