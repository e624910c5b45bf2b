#pragma once
// One packer run: application folder in, launcher exe out.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/payload/cache_table_writer.h"
#include "packer/pe/exe_writer.h"
#include "packer/identity/manifest.h"
#include "packer/payload/payload_writer.h"
#include "packer/identity/version_info.h"

namespace ombrix {

struct PackRequest {
  std::filesystem::path app_dir;
  std::filesystem::path output;
  std::string main_name;  // empty: find the one top-level DLL exporting run_code
  std::string app_name;   // empty: derived from the output's stem
  int level = default_level;
  bool console = false;   // console subsystem and wmain instead of GUI and wWinMain
  bool progress_window = true;  // false: OMBRIX_OPTION_NO_PROGRESS_WINDOW (GUI exe only)
  bool quiet = false;     // no progress bar and no summary
  std::filesystem::path icon;  // .ico or .png; empty: no icon
  VersionRequest version;      // the version fields the options set
  ManifestOptions manifest;    // execution level, DPI awareness, code page
  bool execution_level_chosen = false;  // --execution-level given: no note on the default level
  bool cache = false;     // the exe runs from the verified cache (unpacks once per content)
  CacheCheck cache_check = CacheCheck::full;
  std::string cache_spec;  // empty: default_cache_spec(app name); needs cache
  // Signing (signing.h): the command's words (split_sign_command); empty: nothing is signed.
  std::vector<std::string> sign_command;
  std::chrono::seconds sign_timeout{600};  // how long one signer run may take (--sign-timeout)
  bool sign_all = false;        // sign PE files that carry a signature already, too
  bool require_signed = false;  // an unsigned PE in the payload or an unsigned exe is a PackError
  bool sbom = true;        // false: the exe carries no SBOM resource (--no-sbom)
  std::filesystem::path sbom_out;  // non-empty: the SBOM is also written to this file
  std::string licence;           // --license: the application's SPDX licence expression
  std::string security_contact;  // --security-contact: a URL or e-mail address for vulnerabilities
  std::uint64_t max_payload_size = max_payload_block_size;  // lowered by tests only
};

// Validates everything it can before the long work starts (folder, names, main library,
// application name, cache spec, output place: not APP_DIR itself nor inside it, icon, version
// strings, the signing program: prepare_sign_command), then compresses the payload straight
// into the exe (write_exe) and publishes it. The exe's resources: the manifest, the version
// information (resolve_version_info, from the request, the main library's own version resource
// when it is sound, the name) and the icon when one is given, and the SBOM (sbom.h) unless
// request.sbom is false. Every output is all or nothing: with sbom_out the same document goes to
// that file, written under a temporary name (exclusively created) before the exe is put in place
// and renamed into place right after it, so that a failure to make or write either leaves both
// names as they were. Warnings (empty folders, a main library's version resource that is
// damaged and so ignored) and, unless quiet, progress go to stderr, a summary to stdout.
// With a sign command, the PE files of the payload (found by content) without a signature that
// matches them (all with sign_all) are signed on copies before they are packed, and the exe
// after it is written and before it is published; a failed signing is a PackError, and so is an
// interruption (signing.h) while the signing folder exists. Then, with require_signed, a PE of
// the payload or an exe without a matching signature is a PackError naming every such file
// (checked before the payload is compressed); otherwise, unless quiet, one line on stdout says
// how many code files (the payload's PE files and the exe) are unsigned. No copy made for
// signing outlives the run.
// Every failure is a PackError, and then no output file has been written.
void pack(const PackRequest &request);

}  // namespace ombrix
