// hello.dll: the example application's main library. It uses a second library shipped beside
// it, reads a data file from a subfolder found from its own path, prints its arguments and
// returns the status given with --status N (0 without).
#include <ombrix/onefile.h>
#include <windows.h>

#include <cstdlib>
#include <string>

extern "C" __declspec(dllimport) const wchar_t *greeting(void);

namespace {

// Text goes out as UTF-8 to a pipe or file, and through WriteConsoleW to a real console, so
// non-ASCII arguments survive both.
void print(const std::wstring &text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  }
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring directory_of(const std::wstring &path) {
  size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

// The data file travels in the payload like every other file of the application.
std::wstring read_message(const std::wstring &library_path) {
  std::wstring path = directory_of(library_path) + L"\\data\\message.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"(data\\message.txt not found)";
  char buffer[4096];
  DWORD got = 0;
  ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  std::string bytes(buffer, got);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  std::wstring text(bytes.size(), L'\0');
  int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                                  static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(units > 0 ? units : 0));
  return text;
}

}  // namespace

// Declared, exported and given C linkage by ombrix/onefile.h.
int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  print(L"Hello from hello.dll\n");
  print(std::wstring(greeting()) + L"\n");
  print(L"Message: " + read_message(library_path) + L"\n");
  print(L"Library: " + std::wstring(library_path) + L"\n");
  print(L"Arguments: " + std::to_wstring(argc) + L"\n");
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    print(L"  [" + std::to_wstring(i) + L"] <" + argv[i] + L">\n");
    if (std::wstring(argv[i]) == L"--status" && i + 1 < argc) status = _wtoi(argv[i + 1]);
  }
  print(L"Status: " + std::to_wstring(status) + L"\n");
  return status;
}
