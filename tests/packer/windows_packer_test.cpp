// The packer's name rules against the system's own, under Wine: the upper-case table Windows'
// file systems compare names with, the names the path layer takes for devices, the reader of
// version resources, the Windows packer's handling of text that is not Unicode, and its refusal
// of a signer that cmd.exe would run.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "packer/tree/names.h"
#include "packer/identity/version_info.h"
#include "tests/packer/repeated_key.h"
#include "tests/support/windows_files.h"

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

namespace {

// Windows' own reader of version resources takes the first of a key held twice, as the
// packer's reader does (identity_test.cpp).
TEST(WindowsPackerUnderWine, VerQueryValueFindsTheFirstOfARepeatedKey) {
  const std::string bytes = ombrix::test::version_resource_with_repeated_key();
  std::string buffer = bytes + std::string(bytes.size() + 64, '\0');  // room VerQueryValueW may use
  void *value = nullptr;
  UINT units = 0;
  ASSERT_TRUE(VerQueryValueW(buffer.data(), L"\\StringFileInfo\\040904B0\\CompanyName", &value, &units));
  EXPECT_EQ(std::wstring(static_cast<const wchar_t *>(value)), L"First");
  ombrix::VersionInfo read;
  std::string why;
  ASSERT_TRUE(ombrix::read_version_info(bytes, read, why)) << why;
  EXPECT_EQ(read.strings["CompanyName"], u"First");
}

// Runs the Windows packer on command_line (after its name) with standard error in a file of
// scratch; its exit status, and what it wrote in *err.
DWORD run_windows_packer(const std::wstring &arguments, const ScratchDirectory &scratch, std::string *err) {
  const std::wstring err_path = scratch / L"stderr.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE err_file = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
  EXPECT_NE(err_file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err_file;
  startup.hStdOutput = err_file;
  PROCESS_INFORMATION process = {};
  const std::wstring packer = wine_path_of_unix_path(widen(OMBRIX_WINDOWS_PACKER));
  std::wstring line = L"\"" + packer + L"\" --quiet " + arguments;
  DWORD status = 0xFFFFFFFF;
  if (CreateProcessW(packer.c_str(), &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else {
    ADD_FAILURE() << "the packer did not start: " << GetLastError();
  }
  CloseHandle(err_file);
  read_file(err_path, err);
  return status;
}

// The probe application copied into scratch\app, plus one file named extra (when not empty).
std::wstring probe_app(const ScratchDirectory &scratch, const std::wstring &extra) {
  const std::wstring app = scratch.create_directory(L"app");
  const std::wstring probe = wine_path_of_unix_path(widen(OMBRIX_PROBE_APP));
  for (const wchar_t *name : {L"probe.dll", L"probe_dep.dll"}) {
    EXPECT_TRUE(CopyFileW((probe + L"\\" + name).c_str(), (app + L"\\" + name).c_str(), TRUE)) << narrow(name);
  }
  if (!extra.empty()) EXPECT_TRUE(write_file(app + L"\\" + extra, "x"));
  return app;
}

// Text that is not Unicode (a lone surrogate) gets the Linux packer's verdict for text that is
// not UTF-8: a version text and a path are refused, status 1, no exe; nothing is turned into
// U+FFFD and packed. (A file name with one is refused by the walk too; Wine cannot make such a
// file, so names_test.cpp checks the test the walk makes.)
TEST(WindowsPackerUnderWine, UnpairedSurrogatesAreRefusedAsOnLinux) {
  ScratchDirectory scratch(L"surrogate");
  const std::wstring lone = std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b";
  const std::wstring exe = scratch / L"out.exe";
  struct Case {
    const char *label;
    std::wstring extra_file, arguments, message;
  } cases[] = {
      {"version text", L"", L"--company " + lone, L"the CompanyName value is not valid UTF-8"},
      {"output path", L"", L"-o \"" + scratch.path() + L"\\" + lone + L".exe\"", L"is not valid Unicode text"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDirectory run(L"run");
    const std::wstring app = probe_app(run, c.extra_file);
    std::wstring arguments = c.arguments;
    if (arguments.find(L"-o ") != 0) arguments += L" -o \"" + exe + L"\"";
    arguments += L" \"" + app + L"\"";
    std::string err;
    EXPECT_EQ(1u, run_windows_packer(arguments, run, &err)) << err;
    EXPECT_NE(std::string::npos, err.find(narrow(c.message))) << err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(exe.c_str()));
  }
  // The same folder without the bad text packs: the cases fail for their text alone.
  std::string err;
  EXPECT_EQ(0u, run_windows_packer(L"-o \"" + exe + L"\" \"" + probe_app(scratch, L"") + L"\"", scratch, &err)) << err;
}

// A signer that is a batch file, or cmd.exe, would have cmd.exe read the payload's names as
// commands (x&ver&.dll runs ver, y%OS%z.dll expands): the Windows packer refuses it before anything
// runs, named with its extension, found on PATH without one, or as cmd itself. Status 1, the
// script never runs, no exe, nothing left. A real program (fake_signer.exe) signs the same names.
TEST(WindowsPackerUnderWine, ABatchSignerIsRefusedAndNeverRuns) {
  ScratchDirectory scratch(L"batch");
  const std::wstring app = probe_app(scratch, L"");
  const std::wstring probe = wine_path_of_unix_path(widen(OMBRIX_PROBE_APP));
  for (const wchar_t *name : {L"x&ver&.dll", L"y%OS%z.dll", L"a^b.dll", L"c!d!.dll", L"e(f).dll"}) {
    EXPECT_TRUE(CopyFileW((probe + L"\\probe_dep.dll").c_str(), (app + L"\\" + name).c_str(), TRUE)) << narrow(name);
  }
  const std::wstring tools = scratch.create_directory(L"tools"), out = scratch.create_directory(L"out");
  const std::wstring marker = scratch / L"the script ran";
  const std::string script = "@echo off\r\necho ran %1 > \"" + narrow(marker) + "\"\r\n";
  EXPECT_TRUE(write_file(tools + L"\\sign.cmd", script));
  EXPECT_TRUE(write_file(tools + L"\\SIGN2.BAT", script));
  const std::wstring exe = out + L"\\app.exe";
  std::vector<wchar_t> old_path(32768);
  const DWORD old_length = GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (tools + L";" + std::wstring(old_path.data(), old_length)).c_str()));
  struct Case {
    const char *label;
    std::wstring command, message;
  } cases[] = {
      {".cmd", L"'" + tools + L"\\sign.cmd' {in}", L"is a batch file"},
      {".BAT, trailing dot", L"'" + tools + L"\\SIGN2.BAT.' {in}", L"is a batch file"},
      {"found on PATH", L"sign {in}", L"'sign' names '" + tools + L"\\sign.cmd': '" + tools + L"\\sign.cmd' is a batch file"},
      {"cmd", L"cmd /c sign.cmd {in}", L"is Windows' command interpreter"},
      {"cmd.exe by its path", L"'C:\\windows\\system32\\CMD.EXE' /c sign.cmd {in}", L"is Windows' command interpreter"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    EXPECT_EQ(1u, run_windows_packer(L"--sign-command \"" + c.command + L"\" -o \"" + exe + L"\" \"" + app + L"\"",
                                     scratch, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find(narrow(c.message))) << err;
    EXPECT_NE(std::string::npos, err.find("name a real executable")) << err;
    EXPECT_FALSE(is_file(marker));
    EXPECT_TRUE(list_tree(out).empty()) << narrow(list_tree(out).front());
  }
  SetEnvironmentVariableW(L"PATH", std::wstring(old_path.data(), old_length).c_str());
  // The same names reach a real program as they are, and it signs them all.
  std::string err;
  const std::wstring fake = wine_path_of_unix_path(widen(OMBRIX_FAKE_SIGNER));
  EXPECT_EQ(0u, run_windows_packer(L"--sign-command \"'" + fake + L"' {in} {out}\" -o \"" + exe + L"\" \"" + app + L"\"",
                                   scratch, &err))
      << err;
  EXPECT_TRUE(is_file(exe));
  EXPECT_FALSE(is_file(marker));
}

}  // namespace
