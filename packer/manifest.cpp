#include "packer/manifest.h"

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
    // Compares the mapped character with the last one kept, so "a...b" becomes "a.b";
    // app_name_problem refuses two dots in a row.
    if (mapped == '.' && !name.empty() && name.back() == '.') continue;
    name.push_back(mapped);
  }
  // Non-ASCII bytes became one '_' each; trim what cannot start or end a name.
  while (!name.empty() && !is_alnum(name.front())) name.erase(name.begin());
  // Cut before trimming the end, since the cut may leave '.', '_' or '-' as the last character. A
  // stem "-my app..v2_" ends up as "my_app.v2".
  if (name.size() > max_app_name_length) name.resize(max_app_name_length);
  while (!name.empty() && !is_alnum(name.back())) name.pop_back();
  return name.empty() ? "app" : name;
}

std::string manifest_text(const std::string &app_name) {
  std::string text = ombrix_templates::manifest;
  static const std::string placeholder = "{{APP_NAME}}";
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), app_name);
  return text;
}

}  // namespace ombrix
