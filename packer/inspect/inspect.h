#pragma once
// Looks inside an exe ombrix-pack wrote without running any of it: what it is packed as, its
// identity, its signature state, its payload's files (list and extract) and its SBOM. The
// payload is decoded by the launcher's own reader and entry stream (payload/), and every name
// is checked as the launcher checks it before anything is written. Every failure is a
// PackError whose message says what is wrong with the exe, and then nothing is left behind.
#include <cstdio>
#include <filesystem>
#include <string>

namespace ombrix {

// Writes to out the exe's mode (per run, or the cache with its check and folder spec, and the
// entry a start unpacks to: the spec, a backslash and cache_entry_name of its table), its
// subsystem, the pack level, its identity (manifest name, execution level, DPI awareness,
// code page, icon, the version fields), whether it carries an SBOM, its signature state (the
// signer's subject where the certificate table holds one) and that of each PE image in the
// payload (payload order; the image is held whole while it is read), then one line per
// payload file in payload order: SHA-256 (64 hex digits), two spaces, size in bytes, two
// spaces, the payload name. The whole payload is decoded and its checksum verified before the file lines are
// written; an exe packed with a cache must also agree with its cache table.
void list_exe(const std::filesystem::path &exe, std::FILE *out);

// Writes the payload's files below directory, which must not exist or be an empty folder,
// byte for byte. The files go into a new folder beside directory first and that folder is
// renamed into place only once the whole payload has been decoded and verified; on any
// failure it is removed. Returns the number of files written and their total size through
// the arguments.
void extract_exe(const std::filesystem::path &exe, const std::filesystem::path &directory, std::size_t &files,
                 std::uint64_t &bytes);

// The SBOM document the exe carries, as stored. Throws when the exe has none (--no-sbom).
std::string exe_sbom(const std::filesystem::path &exe);

}  // namespace ombrix
