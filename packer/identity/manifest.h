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

// What the manifest asks of Windows besides the name.
enum class ExecutionLevel { as_invoker, highest_available, require_administrator };
enum class DpiAwareness { unset, unaware, system, per_monitor_v2 };
struct ManifestOptions {
  ExecutionLevel level = ExecutionLevel::require_administrator;
  DpiAwareness dpi = DpiAwareness::unset;  // unset: no DPI entries (Windows treats the exe as unaware)
  bool utf8_code_page = false;             // activeCodePage UTF-8
};

// The names the options take and the manifest writes: "asInvoker", "highestAvailable",
// "requireAdministrator"; "unaware", "system", "per-monitor-v2". Parsing gives false for any
// other text.
bool parse_execution_level(const std::string &text, ExecutionLevel &level);
bool parse_dpi_awareness(const std::string &text, DpiAwareness &dpi);

// The manifest text for an accepted name. With the default options it is the template with
// the name and requireAdministrator filled in; a DPI choice adds dpiAware (2005 settings
// namespace) and dpiAwareness (2016): false/unaware, true/system, true/pm with
// "PerMonitorV2, PerMonitor"; the UTF-8 code page adds activeCodePage (2019) "UTF-8". The
// added entries go into windowsSettings after longPathAware.
std::string manifest_text(const std::string &app_name, const ManifestOptions &options = {});

}  // namespace ombrix
