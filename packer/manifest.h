#pragma once
// The exe's embedded manifest, from the template in packer/app.manifest.in.
#include <filesystem>
#include <string>

namespace ombrix {

inline constexpr std::size_t max_app_name_length = 128;

// Why a name given with --name cannot be the manifest's assembly name, or "" when it can.
// Accepted: 1 to 128 characters of A-Z a-z 0-9 . _ -, starting and ending with a letter or
// digit, no two dots in a row. That keeps the assembly identity valid for the Windows
// loader and the text safe inside an XML attribute without escaping.
std::string app_name_problem(const std::string &name);

// The default name: the output file's stem with every character outside the accepted set
// replaced by '_', dots trimmed from both ends and runs of dots reduced to one, cut to 128
// characters; "app" when nothing is left. The result always passes app_name_problem.
std::string default_app_name(const std::filesystem::path &output);

// The manifest text for an accepted name.
std::string manifest_text(const std::string &app_name);

}  // namespace ombrix
