// The run's end and the child's handle, shared between the main thread and the handlers.
#include "launcher/shared/run_end.h"

#include "launcher/shared/launcher_state.h"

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

static const DWORD STOP_POLL_MS = 10;

void stop_for_run_end(void) {
  InterlockedExchange(&launcher_state.main_thread_stopped, 1);
  for (;;) {
    Sleep(INFINITE);
  }
}

// run_ending is written under child_lock, together with the look at child_process, and only ever
// goes from 0 to 1; the handler waits until the main thread has stopped, so a stopping point (in
// the extraction loop, once per piece) needs no lock, only the flag's latest value.
bool run_end_requested(void) {
  return launcher_state.run_ending != 0;
}

void stop_if_run_ending(void) {
  if (run_end_requested()) {
    stop_for_run_end();
  }
}

bool register_child_process(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  child_references = 1;
  launcher_state.child_process = process;
  bool ending = launcher_state.run_ending != 0;
  ReleaseSRWLockExclusive(&child_lock);
  return !ending;
}

// Before the extraction has begun there is nothing the main thread could be writing, and it
// stops before its first entry.
bool take_on_run_end(void) {
  AcquireSRWLockExclusive(&child_lock);
  bool without_child = launcher_state.child_process == NULL;
  if (without_child) {
    launcher_state.run_ending = 1;
  }
  ReleaseSRWLockExclusive(&child_lock);
  if (!without_child) {
    return false;
  }
  for (DWORD waited = 0; launcher_state.extraction_started && !launcher_state.main_thread_stopped &&
                         waited < RUN_END_WAIT_MS;
       waited += STOP_POLL_MS) {
    Sleep(STOP_POLL_MS);
  }
  return true;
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

void record_ended_child_status(DWORD status) {
  launcher_state.ended_child_status = status;
  InterlockedExchange(&launcher_state.ended_child_status_known, 1);
}

