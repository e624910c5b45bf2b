#include "packer/tree/names.h"

#include <algorithm>
#include <cstdint>

#include "packer/tree/upcase_table.h"

namespace ombrix {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

namespace {

// UTF-16 to UTF-8 with an unpaired surrogate as U+FFFD or, keep_surrogates, as its own
// three-byte form.
std::string utf16_to_utf8(std::u16string_view text, bool keep_surrogates) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF && !keep_surrogates) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8(text, false); }

std::string utf16_to_checked_utf8(std::u16string_view text) { return utf16_to_utf8(text, true); }

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (text[i] >= 0xD800 && text[i] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

namespace {

char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

// The part of a name that Windows tests against the device names: up to the first dot,
// without trailing spaces.
bool is_reserved_device_name(std::u16string_view component) {
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  std::u16string upper;
  for (char16_t c : base) upper.push_back(ascii_upper(c));
  for (const char16_t *device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0)) {
    const char16_t digit = upper[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
  }
  return false;
}

}  // namespace

std::string windows_name_problem(std::u16string_view component) {
  if (component.empty()) return "empty name";
  if (component.size() > max_component_units) {
    return "name component is " + std::to_string(component.size()) +
           " UTF-16 units long; Windows holds at most " + std::to_string(max_component_units);
  }
  for (char16_t c : component) {
    if (c < 0x20) return "contains a control character (code " + std::to_string(c) + ")";
    if (std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) {
      return std::string("contains the character '") + static_cast<char>(c) +
             "', which Windows does not allow in names";
    }
  }
  if (component.back() == u'.' || component.back() == u' ') {
    return "ends in a dot or a space, which Windows strips from names";
  }
  if (is_reserved_device_name(component)) {
    return "is a reserved device name on Windows (CON, CONIN$, CONOUT$, PRN, AUX, NUL, COM1-9, "
           "LPT1-9, also with an extension)";
  }
  // Not Unicode text: the Linux packer cannot be given it, and shown as U+FFFD two such names
  // would look the same.
  if (has_unpaired_surrogate(component)) return "holds an unpaired surrogate (it is not valid Unicode text)";
  return {};
}

namespace {

// Characters a short name cannot hold; a generated one has them replaced or dropped.
bool is_invalid_in_short_name(char16_t c) {
  return std::u16string_view(u" +,;=[].").find(c) != std::u16string_view::npos;
}

// The extension as short names see it: after the last dot that does not begin the name.
std::size_t extension_dot(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos || dot == 0 ? std::u16string_view::npos : dot;
}

bool is_short_name_shape(std::u16string_view name) {
  const std::size_t dot = extension_dot(name);
  const std::u16string_view base = name.substr(0, dot);
  const std::u16string_view extension =
      dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  if (dot != std::u16string_view::npos && extension.empty()) return false;
  for (std::u16string_view part : {base, extension}) {
    for (char16_t c : part) {
      if (is_invalid_in_short_name(c)) return false;
    }
  }
  return true;
}

// The ways a generator turns the characters of a long name into short-name characters: an
// invalid one replaced by '_' (Wine), dropped when it is a space or a dot and replaced
// otherwise (Windows), and in either, a character outside ASCII kept or replaced by '_'.
std::vector<std::u16string> short_name_forms(std::u16string_view text) {
  std::vector<std::u16string> forms(4);
  for (char16_t c : fold_case(text)) {
    const bool invalid = is_invalid_in_short_name(c);
    const bool dropped = c == u' ' || c == u'.';
    const char16_t kept = invalid ? u'_' : c;
    const char16_t ascii = c >= 0x80 ? u'_' : kept;
    forms[0].push_back(kept);
    forms[2].push_back(ascii);
    if (!dropped) {
      forms[1].push_back(kept);
      forms[3].push_back(ascii);
    }
  }
  return forms;
}

std::u16string alias_key(std::u16string_view prefix, std::u16string_view extension) {
  return std::u16string(prefix) + u'.' + std::u16string(extension);
}

}  // namespace

std::optional<std::u16string> short_alias_key(std::u16string_view name) {
  const std::size_t tilde = name.find(u'~');
  if (!is_short_name_shape(name) || tilde == std::u16string_view::npos || tilde >= name.find(u'.')) {
    return std::nullopt;
  }
  const std::size_t dot = extension_dot(name);
  const std::u16string folded = fold_case(name);
  const std::u16string_view view(folded);
  const std::u16string_view extension = dot == std::u16string_view::npos ? std::u16string_view() : view.substr(dot + 1);
  return alias_key(view.substr(0, std::min<std::size_t>(tilde, alias_prefix_units)), extension);
}

std::vector<std::u16string> short_alias_keys_of_long_name(std::u16string_view name) {
  if (is_short_name_shape(name)) return {};
  const std::size_t dot = extension_dot(name);
  const std::vector<std::u16string> bases = short_name_forms(name.substr(0, dot));
  const std::vector<std::u16string> extensions =
      dot == std::u16string_view::npos ? std::vector<std::u16string>(4) : short_name_forms(name.substr(dot + 1));
  std::vector<std::u16string> keys;
  for (std::size_t form = 0; form < bases.size(); ++form) {
    const std::u16string extension = extensions[form].substr(0, 3);
    for (std::size_t units = 0; units <= alias_prefix_units; ++units) {
      if (units > bases[form].size()) break;
      std::u16string key = alias_key(std::u16string_view(bases[form]).substr(0, units), extension);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  return keys;
}

bool has_unpredictable_short_name(std::u16string_view name) {
  return is_short_name_shape(name) &&
         std::any_of(name.begin(), name.end(), [](char16_t c) { return c >= 0x80; });
}

bool is_alias_shaped(std::u16string_view name) {
  if (!is_short_name_shape(name)) return false;
  const std::u16string_view base = name.substr(0, extension_dot(name));
  const std::size_t tilde = base.rfind(u'~');
  if (tilde == std::u16string_view::npos || tilde + 1 == base.size()) return false;
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  });
}

namespace {

std::string alias_problem(const std::string &short_display, const std::string &long_display) {
  return "'" + short_display + "' may be the short (8.3) name Windows gives '" + long_display +
         "'; on Windows one would overwrite the other";
}

}  // namespace

std::string FolderNames::add(std::u16string_view name, const std::string &display) {
  std::u16string folded = fold_case(name);
  if (const auto found = folded_.find(folded); found != folded_.end()) {
    return "'" + display + "' differs only in case from '" + found->second.display +
           "'; on Windows one would overwrite the other";
  }
  // Its possible long names came first, or it is a long name whose short names came first.
  const std::optional<std::u16string> short_key = short_alias_key(name);
  if (short_key) {
    if (const auto found = long_keys_.find(*short_key); found != long_keys_.end()) {
      return alias_problem(display, found->second);
    }
  }
  const bool alias_shaped = is_alias_shaped(name), unpredictable = has_unpredictable_short_name(name);
  if (alias_shaped && !unpredictable_.empty()) return alias_problem(display, unpredictable_);
  if (unpredictable && !alias_shaped_.empty()) return alias_problem(alias_shaped_, display);
  std::vector<std::u16string> long_keys = short_alias_keys_of_long_name(name);
  for (const std::u16string &key : long_keys) {
    if (const auto found = short_keys_.find(key); found != short_keys_.end()) {
      return alias_problem(found->second, display);
    }
  }

  folded_.emplace(std::move(folded), Added{std::u16string(name), display});
  if (short_key) short_keys_.emplace(*short_key, display);
  for (std::u16string &key : long_keys) long_keys_.emplace(std::move(key), display);
  if (alias_shaped && alias_shaped_.empty()) alias_shaped_ = display;
  if (unpredictable && unpredictable_.empty()) unpredictable_ = display;
  return {};
}

bool FolderNames::holds(std::u16string_view name) const {
  const auto found = folded_.find(fold_case(name));
  return found != folded_.end() && found->second.name == name;
}

namespace {

// The characters printable() writes as \u escapes: C1 controls and the format characters that
// hide text or change its direction.
bool is_hidden_or_reordering(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string printable(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  const auto escape = [&](std::string &out, const char *prefix, std::uint32_t value, int hex_digits) {
    out += prefix;
    for (int shift = 4 * (hex_digits - 1); shift >= 0; shift -= 4) out += digits[(value >> shift) & 15];
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) {
        escape(out, "\\x", lead, 2);
      } else {
        out.push_back(static_cast<char>(lead));
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; surrogates in their three-byte form (utf16_to_checked_utf8) are
    // taken as the units they stand for, so that they are shown as such.
    const std::size_t extra = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
    std::uint32_t cp = extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    bool valid = extra > 0 && text.size() - i > extra;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    const std::uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (!valid || cp < min || cp > 0x10FFFF) {
      escape(out, "\\x", lead, 2);
      ++i;
      continue;
    }
    if (is_hidden_or_reordering(cp)) {
      if (cp > 0xFFFF) {
        escape(out, "\\U", cp, 8);
      } else {
        escape(out, "\\u", cp, 4);
      }
    } else {
      out.append(text.substr(i, extra + 1));
    }
    i += extra + 1;
  }
  return out;
}

std::string printable(std::u16string_view text) { return printable(utf16_to_checked_utf8(text)); }

std::u16string fold_case(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(upcase_unit(c));
  return out;
}

}  // namespace ombrix
