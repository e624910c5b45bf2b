#include "packer/identity/manifest.h"

#include "manifest_template.h"

namespace ombrix {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string app_name_problem(const std::string &name) {
  if (name.empty()) return "is empty";
  if (name.size() > max_app_name_length) {
    return "is longer than " + std::to_string(max_app_name_length) + " characters";
  }
  for (char c : name) {
    if (!is_name_char(c)) return "may hold only letters A-Z a-z, digits, '.', '_' and '-'";
  }
  if (!is_alnum(name.front()) || !is_alnum(name.back())) return "must start and end with a letter or digit";
  if (name.find("..") != std::string::npos) return "must not hold two dots in a row";
  return {};
}

std::string default_app_name(const std::filesystem::path &output) {
  const std::string stem = output.stem().u8string();
  std::string name;
  for (char c : stem) {
    const char mapped = is_name_char(c) ? c : '_';
    if (mapped == '.' && !name.empty() && name.back() == '.') continue;
    name.push_back(mapped);
  }
  // Non-ASCII bytes became one '_' each; trim what cannot start or end a name.
  while (!name.empty() && !is_alnum(name.front())) name.erase(name.begin());
  if (name.size() > max_app_name_length) name.resize(max_app_name_length);
  while (!name.empty() && !is_alnum(name.back())) name.pop_back();
  return name.empty() ? "app" : name;
}

bool parse_execution_level(const std::string &text, ExecutionLevel &level) {
  if (text == "asInvoker") level = ExecutionLevel::as_invoker;
  else if (text == "highestAvailable") level = ExecutionLevel::highest_available;
  else if (text == "requireAdministrator") level = ExecutionLevel::require_administrator;
  else return false;
  return true;
}

bool parse_dpi_awareness(const std::string &text, DpiAwareness &dpi) {
  if (text == "unaware") dpi = DpiAwareness::unaware;
  else if (text == "system") dpi = DpiAwareness::system;
  else if (text == "per-monitor-v2") dpi = DpiAwareness::per_monitor_v2;
  else return false;
  return true;
}

std::string manifest_text(const std::string &app_name, const ManifestOptions &options) {
  const char *level = options.level == ExecutionLevel::as_invoker          ? "asInvoker"
                      : options.level == ExecutionLevel::highest_available ? "highestAvailable"
                                                                           : "requireAdministrator";
  std::string settings;
  const auto setting = [&settings](const char *name, const char *year, const char *value) {
    settings += std::string("\n      <") + name + " xmlns=\"http://schemas.microsoft.com/SMI/" + year +
                "/WindowsSettings\">" + value + "</" + name + ">";
  };
  switch (options.dpi) {
    case DpiAwareness::unset: break;
    case DpiAwareness::unaware: setting("dpiAware", "2005", "false"), setting("dpiAwareness", "2016", "unaware"); break;
    case DpiAwareness::system: setting("dpiAware", "2005", "true"), setting("dpiAwareness", "2016", "system"); break;
    case DpiAwareness::per_monitor_v2:
      setting("dpiAware", "2005", "true/pm"), setting("dpiAwareness", "2016", "PerMonitorV2, PerMonitor");
      break;
  }
  if (options.utf8_code_page) setting("activeCodePage", "2019", "UTF-8");

  std::string text = ombrix_templates::manifest;
  const auto fill = [&text](const std::string &placeholder, const std::string &value) {
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  };
  fill("{{APP_NAME}}", app_name);
  fill("{{EXECUTION_LEVEL}}", level);
  fill("{{WINDOWS_SETTINGS}}", settings);
  return text;
}

}  // namespace ombrix
