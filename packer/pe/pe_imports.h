#pragma once
// The DLLs a PE32+ image imports, by its import table, for the SBOM's dependency graph.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// The names of the DLLs the import table of a PE32+ x86-64 image lists (each as written there,
// "KERNEL32.dll"), in table order, each once (ASCII case ignored); empty when the image has no
// import table. Nothing, with why, when the file is not such an image (why in the words of
// read_image_layout) or the table or a name lies outside the file's sections ("its import
// table is damaged"). Delay-loaded DLLs are not listed.
std::optional<std::vector<std::string>> imported_dll_names(const std::filesystem::path &file, std::string &why);

}  // namespace ombrix
