#include "packer/manifest.h"

#include <cstdint>

#include "build_templates.h"

namespace ombrix {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

void put_u16(std::string &out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string &out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// One resource in a .res file: a 32-byte header with numeric type and name, then the data
// padded to four bytes.
void put_resource(std::string &out, std::uint16_t type, std::uint16_t name, std::uint16_t memory_flags,
                  std::uint16_t language, const std::string &data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  put_u32(out, 32);  // header size
  put_u16(out, 0xFFFF);
  put_u16(out, type);
  put_u16(out, 0xFFFF);
  put_u16(out, name);
  put_u32(out, 0);  // data version
  put_u16(out, memory_flags);
  put_u16(out, language);
  put_u32(out, 0);  // version
  put_u32(out, 0);  // characteristics
  out += data;
  while (out.size() % 4) out.push_back('\0');
}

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

std::string manifest_text(const std::string &app_name) {
  std::string text = ombrix_templates::manifest;
  static const std::string placeholder = "{{APP_NAME}}";
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), app_name);
  return text;
}

std::string manifest_resource_file(const std::string &manifest) {
  constexpr std::uint16_t rt_manifest = 24;
  constexpr std::uint16_t language_en_us = 0x0409;
  constexpr std::uint16_t moveable_pure_discardable = 0x1030;
  std::string out;
  put_resource(out, 0, 0, 0, 0, std::string());  // the empty resource that opens every .res
  put_resource(out, rt_manifest, 1, moveable_pure_discardable, language_en_us, manifest);
  return out;
}

}  // namespace ombrix
