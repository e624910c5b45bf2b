// The identity lines of --list.
#include "packer/inspect/identity_lines.h"

#include <optional>
#include <string>

#include "packer/base/bytes.h"
#include "packer/identity/manifest.h"
#include "packer/identity/version_info.h"
#include "packer/pe/pe_layout.h"
#include "packer/tree/names.h"

namespace ombrix::inspection {

namespace {

// Prints what an exe's manifest, icon group and version resource say, reading each by itself, so
// that one without usable content does not keep the others from being listed. The manifest's
// options are not parsed: its name is cut out and the text is made again with one combination of
// options after another until one gives the same bytes. The options found that way are then turned
// into words.
std::string version_line(const VersionNumber &number) { return version_text(number); }

// The manifest options that give exactly this manifest for its name, or nothing when no
// combination does (a manifest the packer did not write).
std::optional<ManifestOptions> manifest_options(const std::string &manifest, std::string &name) {
  const std::string key = "<assemblyIdentity type=\"win32\" name=\"";
  const std::size_t at = manifest.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = manifest.find('"', at + key.size());
  if (end == std::string::npos) return std::nullopt;
  // Set before the checks below, so the caller may use name only when options come back.
  name = manifest.substr(at + key.size(), end - at - key.size());
  if (!app_name_problem(name).empty()) return std::nullopt;
  for (const ExecutionLevel level :
       {ExecutionLevel::require_administrator, ExecutionLevel::as_invoker, ExecutionLevel::highest_available}) {
    for (const DpiAwareness dpi :
         {DpiAwareness::unset, DpiAwareness::unaware, DpiAwareness::system, DpiAwareness::per_monitor_v2}) {
      for (const bool utf8 : {false, true}) {
        ManifestOptions options;
        options.level = level;
        options.dpi = dpi;
        options.utf8_code_page = utf8;
        // The whole text must be equal, so the right options with other spacing still fail. The
        // loops try 3 x 4 x 2 = 24 combinations; an option value missing from them makes its
        // manifests count as not the packer's.
        if (manifest_text(name, options) == manifest) return options;
      }
    }
  }
  return std::nullopt;
}

const char *level_name(ExecutionLevel level) {
  switch (level) {
    case ExecutionLevel::as_invoker:
      return "asInvoker";
    case ExecutionLevel::highest_available:
      return "highestAvailable";
    default:
      return "requireAdministrator";
  }
}

const char *dpi_name(DpiAwareness dpi) {
  switch (dpi) {
    case DpiAwareness::unaware:
      return "unaware";
    case DpiAwareness::system:
      return "system";
    case DpiAwareness::per_monitor_v2:
      return "per-monitor-v2";
    // Takes unset, for which the manifest declares nothing.
    default:
      return "not declared (unaware)";
  }
}

}  // namespace

void write_identity(const PackedExe &exe, std::FILE *out) {
  std::string why;
  const std::string manifest = resource_bytes(exe.path, pe::rt_manifest, 1, 1u << 20, why);
  std::string name;
  const auto options = manifest.empty() ? std::nullopt : manifest_options(manifest, name);
  if (!options) {
    std::fprintf(out, "manifest: %s\n", manifest.empty() ? "none" : "not one ombrix-pack writes");
  } else {
    std::fprintf(out, "name: %s\n", name.c_str());
    std::fprintf(out, "execution level: %s\n", level_name(options->level));
    std::fprintf(out, "dpi awareness: %s\n", dpi_name(options->dpi));
    std::fprintf(out, "code page: %s\n", options->utf8_code_page ? "UTF-8" : "the system's");
  }
  const std::string group = resource_bytes(exe.path, pe::rt_group_icon, 1, 1u << 16, why);
  // The group's header is 6 bytes long and holds the image count in its last two, at offset 4;
  // anything shorter has no count to read.
  if (group.size() >= 6) {
    std::fprintf(out, "icon: yes (%u images)\n", static_cast<unsigned>(get16(group, 4)));
  } else {
    std::fprintf(out, "icon: no\n");
  }
  const std::string version_bytes = resource_bytes(exe.path, pe::rt_version, 1, 0xFFFF, why);
  VersionInfo version;
  // Empty bytes skip the parser, which lets the else branch tell a missing resource from a damaged
  // one.
  if (!version_bytes.empty() && read_version_info(version_bytes, version, why)) {
    std::fprintf(out, "file version: %s\n", version_line(version.file_version).c_str());
    std::fprintf(out, "product version: %s\n", version_line(version.product_version).c_str());
    for (const char *key : version_keys) {
      // Lines follow the order of version_keys; a field the resource lacks gets none.
      const auto it = version.strings.find(key);
      if (it != version.strings.end()) std::fprintf(out, "%s: %s\n", key, printable(it->second).c_str());
    }
  } else {
    std::fprintf(out, "version resource: %s\n", version_bytes.empty() ? "none" : "damaged");
  }
}

}  // namespace ombrix::inspection
