// libFuzzer target: the packer's name checks (packer/tree/names.h).
//
// The input is read twice:
//   - as UTF-8 for utf8_to_utf16, compared with the C library's converter (iconv): both accept
//     or both refuse, with the same units; what is accepted comes back unchanged through
//     utf16_to_utf8;
//   - as UTF-16LE units for windows_name_problem and fold_case, with properties that hold for
//     any name: the verdict does not depend on ASCII letter case; an accepted name is
//     non-empty, at most 255 units, and turns refused when a forbidden character is put in
//     it, a dot or a space is put after it, or it becomes the extension of a device name;
//     fold_case keeps the length, upper-cases ASCII letters, keeps other ASCII and surrogate
//     units as they are, and gives the same for both ASCII cases of a name.
#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "packer/tree/names.h"

namespace {

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "name checks: %s\n", what);
  abort();
}

// glibc's UTF-8 decoder: strict like the packer's (no overlong forms, surrogates, values
// above U+10FFFF or cut sequences).
std::optional<std::u16string> iconv_utf8_to_utf16(const std::string &text) {
  static iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::string out(text.size() * 2 + 4, '\0');
  char *in = const_cast<char *>(text.data());
  size_t in_left = text.size();
  char *to = &out[0];
  size_t to_left = out.size();
  if (iconv(converter, &in, &in_left, &to, &to_left) == static_cast<size_t>(-1)) return std::nullopt;
  size_t bytes = out.size() - to_left;
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                   (static_cast<unsigned char>(out[i + 1]) << 8));
  }
  return units;
}

std::u16string with_ascii_case(std::u16string text, bool upper) {
  for (char16_t &c : text) {
    if (upper && c >= u'a' && c <= u'z') c -= 32;
    if (!upper && c >= u'A' && c <= u'Z') c += 32;
  }
  return text;
}

void check_utf8(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::optional<std::u16string> ours = ombrix::utf8_to_utf16(text);
  std::optional<std::u16string> theirs = iconv_utf8_to_utf16(text);
  if (ours.has_value() != theirs.has_value()) {
    fail(ours ? "accepted UTF-8 that iconv refuses" : "refused UTF-8 that iconv accepts");
  }
  if (ours && *ours != *theirs) fail("UTF-8 decoded to other units than iconv's");
  if (ours && ombrix::utf16_to_utf8(*ours) != text) fail("UTF-8 did not come back unchanged");
}

void check_name(const std::u16string &name) {
  bool accepted = ombrix::windows_name_problem(name).empty();
  for (bool upper : {false, true}) {
    if (ombrix::windows_name_problem(with_ascii_case(name, upper)).empty() != accepted) {
      fail("verdict depends on ASCII case");
    }
  }
  if (accepted) {
    if (name.empty() || name.size() > ombrix::max_component_units) fail("accepted a bad length");
    for (char16_t forbidden : std::u16string(u"<>:\"/\\|?*\x01\x1f")) {
      for (size_t at : {size_t(0), name.size() / 2, name.size()}) {
        std::u16string changed = name;
        changed.insert(at, 1, forbidden);
        if (ombrix::windows_name_problem(changed).empty()) fail("accepted a forbidden character");
      }
    }
    if (ombrix::windows_name_problem(name + u".").empty()) fail("accepted a trailing dot");
    if (ombrix::windows_name_problem(name + u" ").empty()) fail("accepted a trailing space");
    if (name.size() < 200) {
      for (const char16_t *device : {u"CON", u"nul", u"Com7", u"lpt\u00B2", u"AUX  "}) {
        if (ombrix::windows_name_problem(std::u16string(device) + u"." + name).empty()) {
          fail("accepted a device name with an extension");
        }
      }
    }
  }

  std::u16string folded = ombrix::fold_case(name);
  if (folded.size() != name.size()) fail("fold_case changed the length");
  for (size_t i = 0; i < name.size(); i++) {
    char16_t c = name[i];
    char16_t expected = (c >= u'a' && c <= u'z') ? c - 32 : c;
    if ((c < 0x80 || (c >= 0xD800 && c <= 0xDFFF)) && folded[i] != expected) {
      fail("fold_case mapped an ASCII or surrogate unit wrongly");
    }
  }
  if (ombrix::fold_case(with_ascii_case(name, false)) != folded) fail("fold_case depends on ASCII case");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_utf8(data, size);
  std::u16string name;
  for (size_t i = 0; i + 1 < size; i += 2) name += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  check_name(name);
  return 0;
}
