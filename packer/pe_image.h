#pragma once
// Reads PE images from files: whether one can serve as the application's main library (the
// launcher loads it with LoadLibraryExW and looks up run_code with GetProcAddress, in a
// 64-bit process), and its version resource.
#include <filesystem>
#include <string>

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
// it carries an Authenticode signature (its certificate table, the security data directory,
// lies inside the file and starts with a WIN_CERTIFICATE of type PKCS_SIGNED_DATA). A file
// that cannot be read, or whose headers end early, is not a PE image.
struct CodeFileKind {
  bool pe = false;
  bool signed_ = false;
};
CodeFileKind code_file_kind(const std::filesystem::path &file);

}  // namespace ombrix
