// window.dll: the window example's main library. run_code opens a window with the text of
// data\notes.txt (found from the library's own path), a line from plugin.dll (loaded by name
// while it runs) and a Close button. When the window is closed, by its button, its title bar
// or a WM_CLOSE from another process, run_code returns the status given as --status N.
#include <ombrix/onefile.h>
#include <windows.h>

#include <cwchar>
#include <string>

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this DLL's own module, for its window class

namespace {

const wchar_t WINDOW_CLASS[] = L"OmbrixWindowExample";
const wchar_t WINDOW_TITLE[] = L"Ombrix window example";
enum { CLOSE_BUTTON = 1 };

std::wstring directory_of(const std::wstring &path) {
  size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

// The notes file is UTF-8 with any line ends; an edit control wants CR LF.
std::wstring read_notes(const std::wstring &library_path) {
  std::wstring path = directory_of(library_path) + L"\\data\\notes.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"(data\\notes.txt not found)";
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  std::wstring text(bytes.size(), L'\0');
  int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0],
                                  static_cast<int>(text.size()));
  text.resize(units > 0 ? static_cast<size_t>(units) : 0);
  std::wstring lines;
  for (wchar_t unit : text) {
    if (unit == L'\r') continue;
    if (unit == L'\n') lines += L'\r';
    lines += unit;
  }
  return lines;
}

// The search order of this process (the system folder and the application folder) finds
// plugin.dll by its name.
std::wstring plugin_line() {
  HMODULE plugin = LoadLibraryW(L"plugin.dll");
  if (plugin == nullptr) return L"plugin.dll did not load (error " + std::to_wstring(GetLastError()) + L")";
  typedef const wchar_t *(*Describe)(void);
  Describe describe = reinterpret_cast<Describe>(reinterpret_cast<void *>(GetProcAddress(plugin, "plugin_description")));
  if (describe == nullptr) return L"plugin.dll has no plugin_description";
  return L"Plugin: " + std::wstring(describe());
}

struct WindowData {
  std::wstring notes;
  std::wstring plugin;
};

HWND add_control(HWND parent, const wchar_t *kind, const wchar_t *text, DWORD style, int id) {
  HWND control = CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  return control;
}

void lay_out(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  const int margin = 12, line = 20, button_width = 88, button_height = 26;
  const int width = client.right - 2 * margin;
  const int bottom = client.bottom - margin;
  HWND notes = GetDlgItem(window, 100), plugin = GetDlgItem(window, 101), close = GetDlgItem(window, CLOSE_BUTTON);
  MoveWindow(close, client.right - margin - button_width, bottom - button_height, button_width, button_height, TRUE);
  MoveWindow(plugin, margin, bottom - button_height - margin - line, width, line, TRUE);
  MoveWindow(notes, margin, margin, width, bottom - button_height - 3 * margin - line, TRUE);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      const WindowData *data =
          static_cast<const WindowData *>(reinterpret_cast<CREATESTRUCTW *>(lparam)->lpCreateParams);
      add_control(window, L"EDIT", data->notes.c_str(),
                  WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 100);
      add_control(window, L"STATIC", data->plugin.c_str(), SS_LEFT, 101);
      add_control(window, L"BUTTON", L"Close", BS_DEFPUSHBUTTON | WS_TABSTOP, CLOSE_BUTTON);
      lay_out(window);
      return 0;
    }
    case WM_SIZE:
      lay_out(window);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == CLOSE_BUTTON) PostMessageW(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Declared, exported and given C linkage by ombrix/onefile.h.
int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  int status = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"--status") == 0) status = _wtoi(argv[i + 1]);
  }
  WindowData data = {read_notes(library_path), plugin_line()};

  HINSTANCE instance = reinterpret_cast<HINSTANCE>(&__ImageBase);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  if (RegisterClassExW(&window_class) == 0) return 1;
  HWND window = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                520, 300, nullptr, nullptr, instance, &data);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return status;
}
