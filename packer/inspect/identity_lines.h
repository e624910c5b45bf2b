#pragma once
// The identity lines of --list: the manifest's name and options, the icon, the version fields.
#include <cstdio>

#include "packer/inspect/packed_exe.h"

namespace ombrix::inspection {

// Writes to out what the exe's manifest, icon group and version resource say, or that the
// exe has none or one the packer does not write.
void write_identity(const PackedExe &exe, std::FILE *out);

}  // namespace ombrix::inspection
