#include "packer/identity/version_info.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "packer/base/bytes.h"
#include "packer/tree/names.h"
#include "packer/base/pack_error.h"

namespace ombrix {

namespace {

constexpr std::uint32_t fixed_signature = 0xFEEF04BD;
constexpr std::uint32_t fixed_size = 52;
constexpr std::uint16_t text_type = 1, binary_type = 0;
constexpr std::uint16_t unicode_code_page = 1200;

void pad4(std::string &out) {
  while (out.size() % 4) out.push_back('\0');
}

void append_utf16z(std::string &out, std::u16string_view text) {
  for (char16_t unit : text) append16(out, static_cast<std::uint16_t>(unit));
  append16(out, 0);
}

// One block: wLength, wValueLength, wType, the key with its terminator, the value and the
// children, each of the last two starting at a 4-byte boundary. Blocks start at one too,
// so padding measured from the block's start is padding in the resource.
std::string block(std::u16string_view key, const std::string &value, std::uint16_t value_length, std::uint16_t type,
                  const std::vector<std::string> &children = {}) {
  std::string out(6, '\0');
  append_utf16z(out, key);
  if (!value.empty()) {
    pad4(out);
    out += value;
  }
  for (const std::string &child : children) {
    pad4(out);
    out += child;
  }
  put16(out, 0, static_cast<std::uint16_t>(out.size()));
  put16(out, 2, value_length);
  put16(out, 4, type);
  return out;
}

std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string hex16(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return ascii16(text);
}

// A block as read, every part inside [at, end).
struct Block {
  std::size_t at = 0, end = 0;
  std::uint16_t value_length = 0;
  std::u16string key;
  std::size_t value = 0;  // the 4-byte boundary after the key
};

std::size_t align4(std::size_t value) { return (value + 3) & ~std::size_t{3}; }

bool read_block(std::string_view bytes, std::size_t at, std::size_t limit, Block &out) {
  if (at + 6 > limit) return false;
  const std::uint16_t length = get16(bytes, at);
  if (length < 6 || at + length > limit) return false;
  out.at = at;
  out.end = at + length;
  out.value_length = get16(bytes, at + 2);
  out.key.clear();
  std::size_t i = at + 6;
  for (;; i += 2) {
    if (i + 2 > out.end) return false;  // no terminator inside the block
    const char16_t unit = get16(bytes, i);
    if (unit == 0) break;
    out.key.push_back(unit);
  }
  out.value = align4(i + 2);
  return true;
}

// The children of a block, from first (a 4-byte boundary) to the block's end.
template <typename Visit>
bool for_each_child(std::string_view bytes, const Block &parent, std::size_t first, Visit visit) {
  for (std::size_t at = align4(first); at < parent.end; ) {
    Block child;
    if (!read_block(bytes, at, parent.end, child)) return false;
    if (!visit(child)) return false;
    at = align4(child.end);
  }
  return true;
}

bool is_hex(std::u16string_view text) {
  for (char16_t c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

const char *known_key(std::u16string_view key) {
  for (const char *known : version_keys) {
    if (key == ascii16(known)) return known;
  }
  return nullptr;
}

}  // namespace

std::optional<VersionNumber> parse_version_number(std::string_view text) {
  VersionNumber number{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t digits = 0;
    std::uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 5) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(text[at++] - '0');
    }
    if (digits == 0 || value > 0xFFFF) return std::nullopt;
    number[part] = static_cast<std::uint16_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return number;
}

std::string version_text(const VersionNumber &number) {
  return std::to_string(number[0]) + "." + std::to_string(number[1]) + "." + std::to_string(number[2]) + "." +
         std::to_string(number[3]);
}

std::string version_resource_bytes(const VersionInfo &info) {
  std::string fixed;
  append32(fixed, fixed_signature);
  append32(fixed, 0x00010000);  // structure version 1.0
  append32(fixed, static_cast<std::uint32_t>(info.file_version[0]) << 16 | info.file_version[1]);
  append32(fixed, static_cast<std::uint32_t>(info.file_version[2]) << 16 | info.file_version[3]);
  append32(fixed, static_cast<std::uint32_t>(info.product_version[0]) << 16 | info.product_version[1]);
  append32(fixed, static_cast<std::uint32_t>(info.product_version[2]) << 16 | info.product_version[3]);
  append32(fixed, 0x3F);        // flags mask
  append32(fixed, 0);           // flags: none (not debug, not pre-release)
  append32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  append32(fixed, 1);           // VFT_APP
  append32(fixed, 0);           // subtype
  append32(fixed, 0);           // date, high
  append32(fixed, 0);           // date, low

  std::vector<std::string> strings;
  for (const auto &[key, value] : info.strings) {
    if (value.empty()) continue;
    std::string text;
    append_utf16z(text, value);
    strings.push_back(block(ascii16(key), text, static_cast<std::uint16_t>(value.size() + 1), text_type));
  }
  const std::string table = block(hex16(info.language, 4) + hex16(unicode_code_page, 4), {}, 0, text_type, strings);
  std::string translation;
  append16(translation, info.language);
  append16(translation, unicode_code_page);
  const std::string var = block(u"Translation", translation, 4, binary_type);
  return block(u"VS_VERSION_INFO", fixed, fixed_size, binary_type,
               {block(u"StringFileInfo", {}, 0, text_type, {table}), block(u"VarFileInfo", {}, 0, text_type, {var})});
}

bool read_version_info(std::string_view bytes, VersionInfo &info, std::string &why) {
  Block root;
  if (!read_block(bytes, 0, bytes.size(), root) || root.key != u"VS_VERSION_INFO") {
    why = "it is not a VS_VERSION_INFO block";
    return false;
  }
  if (root.value_length != fixed_size || root.value + fixed_size > root.end ||
      get32(bytes, root.value) != fixed_signature) {
    why = "its fixed part is missing or has no signature";
    return false;
  }
  VersionInfo read;
  const auto fixed = [&](std::size_t index) { return get32(bytes, root.value + 4 * index); };
  read.file_version = {static_cast<std::uint16_t>(fixed(2) >> 16), static_cast<std::uint16_t>(fixed(2)),
                       static_cast<std::uint16_t>(fixed(3) >> 16), static_cast<std::uint16_t>(fixed(3))};
  read.product_version = {static_cast<std::uint16_t>(fixed(4) >> 16), static_cast<std::uint16_t>(fixed(4)),
                          static_cast<std::uint16_t>(fixed(5) >> 16), static_cast<std::uint16_t>(fixed(5))};
  bool have_table = false;
  why = "a block lies outside its parent or has no terminated key";
  const bool ok = for_each_child(bytes, root, root.value + fixed_size, [&](const Block &child) {
    if (child.key != u"StringFileInfo") return true;  // VarFileInfo and anything else: not needed
    return for_each_child(bytes, child, child.value, [&](const Block &table) {
      if (have_table) return true;  // the first table only
      if (table.key.size() != 8 || !is_hex(table.key)) {
        why = "a string table's key is not eight hex digits";
        return false;
      }
      have_table = true;
      const std::string language(table.key.begin(), table.key.begin() + 4);  // hex digits: ASCII
      read.language = static_cast<std::uint16_t>(std::stoul(language, nullptr, 16));
      return for_each_child(bytes, table, table.value, [&](const Block &string) {
        const char *key = known_key(string.key);
        if (key == nullptr) return true;
        // The value runs to its terminator; its length field counts bytes for some tools and
        // units for others, so it is not relied on.
        std::u16string value;
        for (std::size_t i = string.value; i + 2 <= string.end && get16(bytes, i) != 0; i += 2) {
          value.push_back(static_cast<char16_t>(get16(bytes, i)));
        }
        if (value.size() > max_version_string_units) {
          why = std::string("its ") + key + " is longer than " + std::to_string(max_version_string_units) +
                " characters";
          return false;
        }
        // A key met again keeps its first value: VerQueryValue, and so the Properties page,
        // finds the first.
        read.strings.emplace(key, value);
        return true;
      });
    });
  });
  if (!ok) return false;
  why.clear();
  info = read;
  return true;
}

VersionInfo resolve_version_info(const VersionRequest &request, const std::optional<VersionInfo> &library,
                                 const std::string &app_name, const std::string &exe_name) {
  const auto convert = [](const std::string &what, const std::string &text) {
    const std::optional<std::u16string> wide = utf8_to_utf16(text);
    if (!wide) throw PackError(what + " is not valid UTF-8");
    if (wide->size() > max_version_string_units) {
      throw PackError(what + " is longer than " + std::to_string(max_version_string_units) +
                      " characters, more than a version resource should hold");
    }
    return *wide;
  };
  const auto given = [&](const char *key) { return request.strings.find(key); };
  const auto from_library = [&](const char *key) -> std::optional<std::u16string> {
    if (!library) return std::nullopt;
    const auto found = library->strings.find(key);
    if (found == library->strings.end()) return std::nullopt;
    return found->second;
  };

  VersionInfo info;
  if (library) info.language = library->language;
  info.file_version = request.file_version     ? *request.file_version
                      : library                ? library->file_version
                      : request.product_version ? *request.product_version
                                                : VersionNumber{1, 0, 0, 0};
  info.product_version = request.product_version ? *request.product_version
                         : library               ? library->product_version
                                                 : info.file_version;

  const auto resolve = [&](const char *key, std::optional<std::u16string> fallback) {
    if (const auto option = given(key); option != request.strings.end()) {
      info.strings[key] = convert(std::string("the ") + key + " value", option->second);
    } else if (fallback) {
      info.strings[key] = *fallback;
    }
  };
  const auto version_string = [&](const char *key, const std::optional<VersionNumber> &option,
                                  const VersionNumber &resolved) {
    std::optional<std::u16string> fallback;
    if (option) {
      fallback = ascii16(version_text(*option));
    } else if (auto copied = from_library(key)) {
      fallback = copied;
    } else {
      fallback = ascii16(version_text(resolved));
    }
    resolve(key, fallback);
  };
  version_string("FileVersion", request.file_version, info.file_version);
  version_string("ProductVersion", request.product_version, info.product_version);
  const std::u16string name = convert("the application name", app_name);
  for (const char *key : {"ProductName", "FileDescription"}) {
    const auto copied = from_library(key);
    resolve(key, copied && !copied->empty() ? copied : std::optional<std::u16string>(name));
  }
  for (const char *key : {"CompanyName", "LegalCopyright"}) resolve(key, from_library(key));
  resolve("InternalName", name);
  resolve("OriginalFilename", convert("the exe's file name", exe_name));
  for (auto it = info.strings.begin(); it != info.strings.end();) {
    it = it->second.empty() ? info.strings.erase(it) : std::next(it);
  }
  return info;
}

}  // namespace ombrix
