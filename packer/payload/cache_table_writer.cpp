#include "packer/payload/cache_table_writer.h"

#include <cstring>

#include "common/sha256.h"
#include "packer/tree/names.h"
#include "payload/cache_table.h"

namespace ombrix {

namespace {

constexpr std::size_t max_spec_units = 512;

void put32(std::string &out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put64(std::string &out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_units(std::string &out, const std::u16string &text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

std::string upper_ascii(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

}  // namespace

std::string default_cache_spec(const std::string &app_name) { return "{CACHE_DIR}\\Ombrix\\" + app_name; }

std::string cache_spec_problem(const std::string &spec) {
  const std::optional<std::u16string> wide = utf8_to_utf16(spec);
  if (!wide) return "is not valid UTF-8";
  if (wide->size() > max_spec_units) return "is longer than " + std::to_string(max_spec_units) + " characters";
  // Keys first: a refused key is the clearer message.
  std::size_t at = 0;
  std::string leading_key;
  while (at < spec.size()) {
    const std::size_t open = spec.find_first_of("{}", at);
    if (open == std::string::npos) break;
    if (spec[open] == '}') return "has a '}' that closes no key";
    const std::size_t close = spec.find_first_of("{}", open + 1);
    if (close == std::string::npos || spec[close] == '{') return "has a '{' that is not closed";
    const std::string key = upper_ascii(spec.substr(open + 1, close - open - 1));
    if (key == "PROGRAM" || key == "PROGRAM_BASE" || key == "PROGRAM_DIR") {
      return "uses {" + key + "}, which comes from argument 0: whoever starts the exe chooses it";
    }
    if (key == "PID" || key == "TIME" || key == "TIME_US" || key == "RANDOM") {
      return "uses {" + key + "}, which changes with every run: no later start would find the cache";
    }
    if (key != "CACHE_DIR" && key != "HOME" && key != "TEMP") return "uses an unknown key {" + key + "}";
    if (open != 0) return "may use {" + key + "} only at its start";
    leading_key = key;
    at = close + 1;
  }
  if (leading_key.empty()) return "must start with {CACHE_DIR}, {HOME} or {TEMP}";
  const std::size_t key_end = spec.find('}') + 1;
  if (key_end >= spec.size() || spec[key_end] != '\\') return "needs a folder name after {" + leading_key + "}\\";
  std::u16string rest = *utf8_to_utf16(spec.substr(key_end + 1));
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find(u'\\', start);
    const std::u16string component = rest.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (component == u"." || component == u"..") return "may not hold '.' or '..' as a folder name";
    const std::string why = windows_name_problem(component);
    if (!why.empty()) return "has a folder name that " + why;
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string cache_entry_name(const unsigned char *content_digest) {
  constexpr int entry_digest_bytes = 16;  // the launcher's CACHE_ENTRY_NAME_LENGTH hex digits
  static const char digits[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < entry_digest_bytes; ++i) {
    name += digits[content_digest[i] >> 4];
    name += digits[content_digest[i] & 15];
  }
  return name;
}

std::string cache_table_bytes(const std::vector<AppFile> &files, const std::vector<FileCheck> &checks,
                              CacheCheck check, const std::string &spec) {
  std::string records;
  for (std::size_t i = 0; i < files.size(); ++i) {
    put64(records, files[i].size);
    records.append(reinterpret_cast<const char *>(checks[i].sha256.data()), checks[i].sha256.size());
    put32(records, checks[i].code ? CACHE_ENTRY_CODE : 0);
    put32(records, static_cast<std::uint32_t>(files[i].name.size()));
    put_units(records, files[i].name);
  }
  std::u16string wide_spec = *utf8_to_utf16(spec);
  wide_spec.push_back(u'\0');
  static const char magic[8] = OMBRIX_CACHE_TABLE_MAGIC;
  std::string table(magic, sizeof magic);
  put32(table, check == CacheCheck::full ? CACHE_CHECK_FULL : CACHE_CHECK_LIGHT);
  put32(table, static_cast<std::uint32_t>(files.size()));
  put32(table, static_cast<std::uint32_t>(wide_spec.size()));
  put32(table, static_cast<std::uint32_t>(records.size()));
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(records.data(), records.size(), digest);
  table.append(reinterpret_cast<const char *>(digest), sizeof digest);
  put_units(table, wide_spec);
  return table + records;
}

}  // namespace ombrix
