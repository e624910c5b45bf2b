// The parent's session window and progress window, on the window thread.
#include "launcher/windows/parent_windows.h"

#include <commctrl.h>
#include <wchar.h>

#include "payload/payload_placement.h"
#include "launcher/process/own_module.h"
#include "launcher/shared/run_end.h"
#include "common/wide_buffer.h"
#include "payload/payload_reader.h"

// The linker's symbol for the first byte of the image (the DOS header).
extern "C" const unsigned char __ImageBase[];

enum { TIMER_TICK = 1 };
enum { BAR_RANGE = 1000 };
enum { CLIENT_WIDTH = 380, CLIENT_HEIGHT = 92, MARGIN = 16, ICON_SIZE = 32 };
// "Starting " and "\x2026" around the application's name.
enum { LABEL_CAPACITY = MODULE_PATH_CAPACITY + 16 };

// Where the progress window is in its life. WAITING -> SHOWN (the window thread, at the delay)
// or WAITING -> NEVER (the main thread, at the unpack's end): whichever comes first decides.
enum { PROGRESS_WAITING = 0, PROGRESS_SHOWN = 1, PROGRESS_NEVER = 2 };
static volatile LONG progress_state = PROGRESS_NEVER;

// Written by the main thread, read by the window thread.
static volatile LONG unpack_finished;
static HANDLE volatile watched_child;
static volatile LONG watching_this_process;
static volatile LONG64 child_started_at;

// Whether the window thread makes its windows. IDLE -> MAKING -> MADE (the window thread) or
// IDLE -> ENDED (the main thread, at the run's end): whichever comes first decides, so a thread
// told to end before it began makes nothing, and the end waits only for a making under way.
enum { WINDOWS_IDLE = 0, WINDOWS_MAKING = 1, WINDOWS_MADE = 2, WINDOWS_ENDED = 3 };
static volatile LONG window_phase = WINDOWS_IDLE;

// Set before the window thread starts; all manual-reset. unpack_ended: set by
// note_unpack_finished; child_running: by watch_child_readiness; windows_made: by the window
// thread once it has made its windows (or failed to). end_parent_windows sets the first two.
static volatile LONG windows_started;
static HANDLE window_thread_handle;
// The session window's routine for a session's end; null: no session window.
static SessionEndRoutine session_end_routine;
static uint64_t total_bytes;
static uint64_t unpack_started_at;
static HANDLE unpack_ended;
static HANDLE child_running;
static HANDLE windows_made;
// Set by the window thread while it handles WM_ENDSESSION, and its end; see end_parent_windows.
static volatile LONG session_ending;
static HANDLE session_end_done;

// The window thread's own.
static DWORD window_thread_id;
static HWND session_window;
static HWND progress_window;
static wchar_t progress_label[LABEL_CAPACITY];
static HICON progress_icon;
static HFONT progress_font;
static RECT bar_frame;
static int shown_position;
static int marquee_step;

bool progress_window_wanted(void) {
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(__ImageBase);
  const IMAGE_NT_HEADERS64 *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(__ImageBase + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI &&
         (payload_option_flags() & OMBRIX_OPTION_NO_PROGRESS_WINDOW) == 0;
}

void note_unpack_finished(void) {
  InterlockedExchange(&unpack_finished, 1);
  InterlockedCompareExchange(&progress_state, PROGRESS_NEVER, PROGRESS_WAITING);
  if (unpack_ended != NULL) {
    SetEvent(unpack_ended);
  }
}

// A window that never appeared needs no watching. The window thread's own handle: the main
// thread's may be closed by the clean-up while the window still looks at the child.
void watch_child_readiness(HANDLE process) {
  if (child_running != NULL) {
    SetEvent(child_running);
  }
  if (progress_state != PROGRESS_SHOWN) {
    return;
  }
  HANDLE own = NULL;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return;
  }
  InterlockedExchange64(&child_started_at, static_cast<LONG64>(GetTickCount64()));
  InterlockedExchangePointer(const_cast<PVOID *>(&watched_child), own);
}

void watch_own_readiness(void) {
  if (progress_state != PROGRESS_SHOWN) {
    return;
  }
  InterlockedExchange64(&child_started_at, static_cast<LONG64>(GetTickCount64()));
  InterlockedExchange(&watching_this_process, 1);
}

static int bar_position(void) {
  if (unpack_finished) {
    return BAR_RANGE;
  }
  uint64_t done = __atomic_load_n(&launcher_state.unpacked_bytes, __ATOMIC_RELAXED);
  if (total_bytes == 0 || done >= total_bytes) {
    return BAR_RANGE;
  }
  return static_cast<int>(done * BAR_RANGE / total_bytes);
}

struct ApplicationWindowSearch {
  DWORD process_id;
  bool found;
};

// A window of the window thread (the progress window) is not the application's.
static BOOL CALLBACK look_for_application_window(HWND window, LPARAM parameter) {
  ApplicationWindowSearch *search = reinterpret_cast<ApplicationWindowSearch *>(parameter);
  DWORD owner = 0;
  DWORD thread = GetWindowThreadProcessId(window, &owner);
  if (owner == search->process_id && thread != window_thread_id && IsWindowVisible(window)) {
    search->found = true;
    return FALSE;
  }
  return TRUE;
}

// Ready: the application shows a window or waits for input; or it ended; or it has had its time.
// child NULL: the application runs in this process, whose own waiting for input would be the
// window thread's.
static bool application_is_ready(HANDLE child) {
  if (child != NULL && (WaitForSingleObject(child, 0) == WAIT_OBJECT_0 || WaitForInputIdle(child, 0) == 0)) {
    return true;
  }
  if (GetTickCount64() - static_cast<uint64_t>(child_started_at) >= CHILD_READY_LIMIT_MS) {
    return true;
  }
  ApplicationWindowSearch search = {child != NULL ? GetProcessId(child) : GetCurrentProcessId(), false};
  EnumWindows(look_for_application_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

static void close_progress_window(void) {
  KillTimer(progress_window, TIMER_TICK);
  DestroyWindow(progress_window);
  progress_window = NULL;
  HANDLE child = InterlockedExchangePointer(const_cast<PVOID *>(&watched_child), NULL);
  if (child != NULL) {
    CloseHandle(child);
  }
}

// Under Wine every repaint is work for the Wine server, which the unpack keeps busy: the bar is
// redrawn only when its position moved (a bar without a known end moves every tick).
static void on_tick(void) {
  int position = bar_position();
  if (total_bytes == 0 || position != shown_position) {
    marquee_step++;
    shown_position = position;
    InvalidateRect(progress_window, &bar_frame, FALSE);
  }
  HANDLE child = watched_child;
  if ((child != NULL || watching_this_process) && application_is_ready(child)) {
    close_progress_window();
  }
}

// A sunken frame, the done part in the selection colour, the rest in the window colour. Without
// a known end, a fifth of the bar in the selection colour walks along it.
static void paint_bar(HDC dc) {
  RECT inside = bar_frame;
  DrawEdge(dc, &inside, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  int width = inside.right - inside.left;
  RECT done = inside, rest = inside;
  if (total_bytes == 0 && !unpack_finished) {
    int block = width / 5;
    done.left = inside.left + (marquee_step * 8) % (width + block) - block;
    done.right = done.left + block;
    FillRect(dc, &inside, GetSysColorBrush(COLOR_WINDOW));
    IntersectRect(&done, &done, &inside);
    FillRect(dc, &done, GetSysColorBrush(COLOR_HIGHLIGHT));
    return;
  }
  done.right = inside.left + static_cast<int>(static_cast<int64_t>(width) * shown_position / BAR_RANGE);
  rest.left = done.right;
  FillRect(dc, &done, GetSysColorBrush(COLOR_HIGHLIGHT));
  FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
}

// The icon, the label and the bar, drawn by the window itself: no control library is loaded.
static void paint_progress_window(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  if (dc == NULL) {
    return;
  }
  int text_left = MARGIN;
  if (progress_icon != NULL) {
    DrawIconEx(dc, MARGIN, MARGIN, progress_icon, ICON_SIZE, ICON_SIZE, 0, NULL, DI_NORMAL);
    text_left = MARGIN + ICON_SIZE + MARGIN;
  }
  RECT text = {text_left, MARGIN, CLIENT_WIDTH - MARGIN, MARGIN + 20};
  HGDIOBJ old_font = progress_font != NULL ? SelectObject(dc, progress_font) : NULL;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  DrawTextW(dc, progress_label, -1, &text, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  if (old_font != NULL) {
    SelectObject(dc, old_font);
  }
  paint_bar(dc);
  EndPaint(window, &paint);
}

// "Name" from "...\Name.exe"; the whole file name when it has no ".exe".
static void application_name(wchar_t *name, size_t capacity) {
  const wchar_t *path = own_module_path();
  const wchar_t *file = wcsrchr(path, L'\\');
  file = file != NULL ? file + 1 : path;
  bounded_copy(name, capacity, file);
  size_t length = wide_length(name);
  if (length > 4 && _wcsicmp(name + length - 4, L".exe") == 0) {
    name[length - 4] = L'\0';
  }
}

static HFONT message_font(void) {
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    return NULL;
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

// Centred on the primary monitor's work area; a caption without a system menu, so no close box.
static void show_progress_window(void) {
  HINSTANCE instance = GetModuleHandleW(NULL);
  wchar_t name[MODULE_PATH_CAPACITY];
  application_name(name, MODULE_PATH_CAPACITY);
  bounded_copy(progress_label, LABEL_CAPACITY, L"Starting ");
  bounded_append(progress_label, LABEL_CAPACITY, name);
  bounded_append(progress_label, LABEL_CAPACITY, L"\x2026");

  const DWORD style = WS_POPUP | WS_CAPTION;
  RECT frame = {0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  progress_icon =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ICON_SIZE, ICON_SIZE, 0));
  progress_font = message_font();
  int text_left = progress_icon != NULL ? MARGIN + ICON_SIZE + MARGIN : MARGIN;
  SetRect(&bar_frame, text_left, MARGIN + 32, CLIENT_WIDTH - MARGIN, MARGIN + 32 + 18);
  shown_position = bar_position();
  progress_window = CreateWindowExW(0, PROGRESS_WINDOW_CLASS, name, style,
                                    work.left + (work.right - work.left - width) / 2,
                                    work.top + (work.bottom - work.top - height) / 2, width, height,
                                    NULL, NULL, instance, NULL);
  if (progress_window == NULL) {
    return;
  }
  if (progress_icon != NULL) {
    HANDLE small_icon = LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0);
    SendMessageW(progress_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(progress_icon));
    if (small_icon != NULL) {
      SendMessageW(progress_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
    }
  }
  ShowWindow(progress_window, SW_SHOWNORMAL);
  UpdateWindow(progress_window);
  SetTimer(progress_window, TIMER_TICK, PROGRESS_TICK_MS, NULL);
}

// Closing is not the user's to do: the window goes when the application is there.
static LRESULT CALLBACK progress_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    return 0;
  }
  if (message == WM_TIMER && w == TIMER_TICK) {
    on_tick();
    return 0;
  }
  if (message == WM_PAINT) {
    paint_progress_window(window);
    return 0;
  }
  // The bar's position as a progress bar control answers it, for whoever watches the window.
  if (message == PBM_GETPOS) {
    return shown_position;
  }
  return DefWindowProcW(window, message, w, l);
}

// The system waits for WM_ENDSESSION to return and may end the process any time after: the
// whole clean-up runs inside it. A session end that was called off (wParam FALSE) changes
// nothing.
static LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The status is the child's, which the main thread, seeing the child end, passes on too.
      if (w) {
        InterlockedExchange(&session_ending, 1);
        (void)session_end_routine();
        SetEvent(session_end_done);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

// Until the unpack ends, or the progress window is due, the thread only waits: a process's
// first window is costly to make (under Wine, during an unpack, 0.1 to 0.15 s for the display
// driver, the frame and the font), and made during the unpack, it would slow a short one that
// never shows the progress window.
static bool progress_window_due(void) {
  if (progress_state != PROGRESS_WAITING) {
    WaitForSingleObject(unpack_ended, INFINITE);
    return false;
  }
  uint64_t waited = GetTickCount64() - unpack_started_at;
  DWORD remaining = waited < PROGRESS_DELAY_MS ? static_cast<DWORD>(PROGRESS_DELAY_MS - waited) : 0;
  WaitForSingleObject(unpack_ended, remaining);
  return InterlockedCompareExchange(&progress_state, PROGRESS_SHOWN, PROGRESS_WAITING) == PROGRESS_WAITING;
}

static void make_windows(bool show_progress) {
  HINSTANCE instance = GetModuleHandleW(NULL);
  WNDCLASSEXW session_class = {};
  session_class.cbSize = sizeof session_class;
  session_class.lpfnWndProc = session_window_procedure;
  session_class.hInstance = instance;
  session_class.lpszClassName = SESSION_WINDOW_CLASS;
  WNDCLASSEXW progress_class = session_class;
  progress_class.lpfnWndProc = progress_window_procedure;
  progress_class.hCursor = LoadCursorW(NULL, IDC_APPSTARTING);
  progress_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  progress_class.lpszClassName = PROGRESS_WINDOW_CLASS;
  if (!RegisterClassExW(&session_class) || !RegisterClassExW(&progress_class)) {
    return;
  }
  // Top-level and never shown: a message-only window would not hear of the session's end.
  if (session_end_routine != NULL) {
    session_window = CreateWindowExW(WS_EX_TOOLWINDOW, SESSION_WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0,
                                     NULL, NULL, instance, NULL);
  }
  if (show_progress) {
    show_progress_window();
  }
}

// A log-off before the session window is made (during the unpack, or before the child runs)
// leaves the directory to the next start's sweep. The thread's windows last until the process
// exits; it is never asked to close them.
static DWORD WINAPI window_thread(void *) {
  window_thread_id = GetCurrentThreadId();
  bool show_progress = progress_window_due();
  if (!show_progress) {
    if (session_end_routine == NULL) {
      return 0;
    }
    WaitForSingleObject(child_running, INFINITE);
  }
  if (InterlockedCompareExchange(&window_phase, WINDOWS_MAKING, WINDOWS_IDLE) != WINDOWS_IDLE) {
    return 0;
  }
  make_windows(show_progress);
  InterlockedExchange(&window_phase, WINDOWS_MADE);
  SetEvent(windows_made);
  if (session_window == NULL && progress_window == NULL) {
    return 0;
  }
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// The delay is counted from here, just before the unpack begins. The thread runs until the end
// of the process.
void start_parent_windows(bool show_progress, uint64_t total, SessionEndRoutine on_session_end) {
  if (InterlockedExchange(&windows_started, 1) != 0) {
    return;
  }
  if (!show_progress && on_session_end == NULL) {
    return;
  }
  session_end_routine = on_session_end;
  total_bytes = total;
  unpack_started_at = GetTickCount64();
  progress_state = show_progress ? PROGRESS_WAITING : PROGRESS_NEVER;
  unpack_ended = CreateEventW(NULL, TRUE, FALSE, NULL);
  child_running = CreateEventW(NULL, TRUE, FALSE, NULL);
  windows_made = CreateEventW(NULL, TRUE, FALSE, NULL);
  session_end_done = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (unpack_ended == NULL || child_running == NULL || windows_made == NULL || session_end_done == NULL) {
    return;
  }
  window_thread_handle = CreateThread(NULL, 0, window_thread, NULL, 0, NULL);
}

void end_parent_windows(void) {
  if (window_thread_handle == NULL) {
    return;
  }
  // A session's end under way finishes its sequence first: the system waits for WM_ENDSESSION
  // to return, and the run's status is the one that sequence settles (the child it terminated).
  if (session_ending) {
    WaitForSingleObject(session_end_done, SESSION_END_LIMIT_MS);
  }
  InterlockedCompareExchange(&progress_state, PROGRESS_NEVER, PROGRESS_WAITING);
  if (InterlockedCompareExchange(&window_phase, WINDOWS_ENDED, WINDOWS_IDLE) == WINDOWS_MAKING) {
    WaitForSingleObject(windows_made, WINDOWS_END_LIMIT_MS);
  }
  // A thread still waiting goes on to see the end and returns.
  SetEvent(unpack_ended);
  SetEvent(child_running);
}

static void start_gui_windows(uint64_t total, SessionEndRoutine on_session_end) {
  start_parent_windows(progress_window_wanted(), total, on_session_end);
}

const ParentWindows gui_parent_windows = {
    start_gui_windows, note_unpack_finished, watch_child_readiness, watch_own_readiness, end_parent_windows,
};
