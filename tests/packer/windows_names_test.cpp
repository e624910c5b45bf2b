// The packer's name rules against the system's own, under Wine: the upper-case table Windows'
// file systems compare names with, and the names the path layer takes for devices.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "packer/names.h"

namespace {

template <typename Function>
Function ntdll_function(const char *name) {
  return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

std::string hex(unsigned unit) {
  char text[8];
  snprintf(text, sizeof text, "%04X", unit);
  return text;
}

// Every unit of the BMP, surrogates included, folds as RtlUpcaseUnicodeChar upper-cases it.
TEST(WindowsNamesUnderWine, FoldCaseIsTheSystemsUpperCaseForEveryUnit) {
  using Upcase = WCHAR(WINAPI *)(WCHAR);
  const Upcase upcase = ntdll_function<Upcase>("RtlUpcaseUnicodeChar");
  ASSERT_NE(upcase, nullptr);
  std::u16string all;
  for (unsigned unit = 0; unit < 0x10000; ++unit) all.push_back(static_cast<char16_t>(unit));
  const std::u16string folded = ombrix::fold_case(all);
  ASSERT_EQ(folded.size(), all.size());
  int differences = 0, changed = 0;
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const unsigned expected = upcase(static_cast<WCHAR>(unit));
    if (expected != unit) ++changed;
    if (folded[unit] != expected && ++differences <= 20) {
      ADD_FAILURE() << "U+" << hex(unit) << ": fold_case gives U+" << hex(folded[unit]) << ", the system U+"
                    << hex(expected);
    }
  }
  EXPECT_EQ(differences, 0);
  EXPECT_GT(changed, 1000) << "the system's table upper-cases more than ASCII";
}

// Every name the path layer turns into a device (RtlIsDosDeviceName_U: what CreateFileW opens
// as a device rather than as a file of that name) is one the packer refuses. The packer may
// refuse more (COM and LPT with superscript digits, which Windows also takes for devices).
TEST(WindowsNamesUnderWine, EveryNameTheSystemTakesForADeviceIsRefused) {
  using IsDevice = ULONG(WINAPI *)(const WCHAR *);
  const IsDevice is_device = ntdll_function<IsDevice>("RtlIsDosDeviceName_U");
  ASSERT_NE(is_device, nullptr);
  std::vector<std::u16string> bases = {u"CON",    u"PRN",     u"AUX",     u"NUL",   u"CONIN$", u"CONOUT$",
                                       u"CONIN",  u"CONOUT",  u"CONSOLE", u"NUL_",  u"CLOCK$", u"COM10",
                                       u"COM\u00b9", u"LPT\u00b3", u"KEYBD$", u"$MFT"};
  for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
    bases.push_back(std::u16string(u"COM") + digit);
    bases.push_back(std::u16string(u"LPT") + digit);
  }
  int devices = 0, files = 0;
  for (const std::u16string &base : bases) {
    for (const char16_t *suffix : {u"", u".txt", u" .log", u".tar.gz", u"  "}) {
      for (bool lower : {false, true}) {
        std::u16string name = base + suffix;
        if (lower) {
          for (char16_t &c : name) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        }
        const std::wstring path = L"C:\\folder\\" + std::wstring(name.begin(), name.end());
        const bool device = is_device(path.c_str()) != 0;
        const std::string problem = ombrix::windows_name_problem(name);
        SCOPED_TRACE(ombrix::utf16_to_utf8(name));
        if (device) {
          ++devices;
          EXPECT_NE(problem, "") << "the system takes it for a device; the packer accepts it";
        } else {
          ++files;
        }
      }
    }
  }
  // Both kinds were met: the probe tells them apart.
  EXPECT_GT(devices, 100);
  EXPECT_GT(files, 50);
}

}  // namespace
