// Clean-up of the target directory and the console control handler.
#include "launcher/cleanup.h"

#include "launcher/target_directory.h"
#include "launcher/tree_delete.h"

static const DWORD CHILD_GRACE_MS = 5000;
static const int FURTHER_DELETE_ATTEMPTS = 20;
static const DWORD DELETE_PAUSE_MS = 100;

// The handle is shared by the main thread (which waits for the child and reads its exit code)
// and a console handler's thread (which waits up to 5 s, may terminate, and retires it). A
// plain field cannot say when closing is safe: either thread may still be inside a wait on the
// handle when the other is done with it. So every use holds a reference taken under the lock,
// child_process itself holds one, and CloseHandle runs exactly once, when the last reference
// goes. Nobody can use the handle after that: a thread only uses a handle it holds a reference
// to, and new references come only from child_process, which is cleared before its reference
// is dropped.
static SRWLOCK child_lock = SRWLOCK_INIT;
static int child_references;
static volatile LONG console_event_seen;

void register_child_process(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  child_references = 1;
  launcher_state.child_process = process;
  ReleaseSRWLockExclusive(&child_lock);
}

HANDLE acquire_child_process(void) {
  AcquireSRWLockExclusive(&child_lock);
  HANDLE process = launcher_state.child_process;
  if (process != NULL) {
    child_references++;
  }
  ReleaseSRWLockExclusive(&child_lock);
  return process;
}

static void drop_reference(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  bool last = --child_references == 0;
  ReleaseSRWLockExclusive(&child_lock);
  if (last) {
    CloseHandle(process);
  }
}

void retire_child_process(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  bool registered = launcher_state.child_process == process;
  if (registered) {
    launcher_state.child_process = NULL;
  }
  ReleaseSRWLockExclusive(&child_lock);
  if (registered) {
    drop_reference(process);
  }
}

void release_child_process(HANDLE process) {
  drop_reference(process);
}

bool console_event_handled(void) {
  return console_event_seen != 0;
}

// A child still registered gets 5 s to end on its own before it is terminated.
static void stop_registered_child(void) {
  HANDLE process = acquire_child_process();
  if (process == NULL) {
    return;
  }
  if (WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0) {
    TerminateProcess(process, INTERRUPTED_EXIT_CODE);
  }
  retire_child_process(process);
  release_child_process(process);
}

static bool target_directory_exists(void) {
  wchar_t long_path[PATH_CAPACITY + 8];
  if (!compose_long_path(long_path, PATH_CAPACITY + 8, launcher_state.target_directory)) {
    return false;
  }
  DWORD attributes = GetFileAttributesW(long_path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The retries are for a file that a virus scanner or the ending child holds open for a moment.
// The delete is the launcher's own contained walk, never the shell's: that one follows links
// out of the directory and, under Wine, can turn on the current directory. Both threads may
// run this at once; a walk skips what the other holds, and the retries finish the job.
void cleanup_target(void) {
  stop_registered_child();
  if (!launcher_state.extraction_started) {
    return;
  }
  // The run's own hold on the directory is let go here, once, before the first delete.
  release_target_directory();
  delete_directory_tree(launcher_state.target_directory);
  for (int attempt = 0; attempt < FURTHER_DELETE_ATTEMPTS; attempt++) {
    if (!target_directory_exists()) {
      return;
    }
    Sleep(DELETE_PAUSE_MS);
    delete_directory_tree(launcher_state.target_directory);
  }
}

// FALSE passes every event on, so the system's default handler still ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&console_event_seen, 1);
      cleanup_target();
      break;
    default:
      break;
  }
  return FALSE;
}
