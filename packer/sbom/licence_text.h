#pragma once
// Which well-known licence a licence file's text is, for the SBOM.
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix {

// The SPDX identifier of the licence whose text this is, or "" when it is none of the known
// ones or more than one of them. The text is compared after folding ASCII letters to lower
// case and every run of other characters than letters and digits to one space, so line
// breaks, comment marks and punctuation do not matter; each licence is known by phrases its
// own text holds and the others' do not:
//   MIT, ISC, BSD-2-Clause, BSD-3-Clause (not with the advertising clause), Apache-2.0,
//   MPL-2.0, Zlib, BSL-1.0, GPL-2.0-only, GPL-3.0-only, LGPL-2.1-only, LGPL-3.0-only
// (the GNU texts are the same for "or later"; only a file's own notice says that).
std::string spdx_licence_of_text(std::string_view text);

// The same for a file's first MiB, read through InputFile (file_io.h); "" when it cannot be read.
std::string spdx_licence_of_file(const std::filesystem::path &file);

}  // namespace ombrix
