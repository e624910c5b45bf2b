// Clean-up and the console handler, driven directly (a GUI-subsystem process gets no console
// events under Wine), with real child processes (launcher_probe.exe). The import table seam
// records the deletes, pauses and every use of the child's handle.
#include <gtest/gtest.h>

#include <thread>

#include "import_hooks.h"
#include "launcher/per_run/cleanup.h"
#include "launcher/shared/run_end.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/held/tree_delete.h"
#include "launcher_test_support.h"

namespace {

const DWORD INTERRUPTED_STATUS = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// A delete pass begins by opening the directory itself for deleting, once per pass.
int recorded_delete_passes(const std::wstring &directory) {
  int passes = 0;
  for (const OpenedFile &open : recorded_opened_files()) {
    passes += open.path == L"\\\\?\\" + directory && (open.access & DELETE) != 0;
  }
  return passes;
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    reset_launcher_state();
    target_ = scratch_ / L"target";
    fill_target();
    wcscpy(launcher_state.target_directory, target_.c_str());
  }
  void TearDown() override {
    stop_recording();
    HANDLE left = acquire_child_process();
    if (left != NULL) {
      TerminateProcess(left, 0);
      retire_child_process(left);
      release_child_process(left);
    }
    if (own_.hProcess != NULL) {
      TerminateProcess(own_.hProcess, 0);
      CloseHandle(own_.hProcess);
    }
    reset_launcher_state();
  }

  void fill_target(int files = 3) {
    CreateDirectoryW(target_.c_str(), NULL);
    CreateDirectoryW((target_ + L"\\sub").c_str(), NULL);
    for (int i = 0; i < files; i++) {
      write_file(target_ + (i % 2 ? L"\\sub\\f" : L"\\f") + std::to_wstring(i), patterned_content(100, i));
    }
  }

  // Starts a probe child and registers its handle; the test keeps a handle of its own (own_)
  // to read the exit code after the launcher's handle is gone.
  HANDLE start_child(const std::wstring &arguments) {
    std::wstring probe = helper_path(L"launcher_probe.exe");
    PROCESS_INFORMATION information = {};
    EXPECT_TRUE(start_process(probe, quote_argument(probe) + L" " + arguments, &information));
    CloseHandle(information.hThread);
    DuplicateHandle(GetCurrentProcess(), information.hProcess, GetCurrentProcess(), &own_.hProcess,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
    register_child_process(information.hProcess);
    return information.hProcess;
  }

  DWORD child_exit_code() {
    WaitForSingleObject(own_.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(own_.hProcess, &code);
    return code;
  }

  ScratchDirectory scratch_;
  std::wstring target_;
  PROCESS_INFORMATION own_ = {};
};

// Closed exactly once, and nothing uses the handle after that.
void expect_closed_once_and_last(HANDLE handle, const std::vector<HandleEvent> &uses) {
  int closes = 0;
  for (const HandleEvent &use : uses) closes += use.use == USE_CLOSE;
  EXPECT_EQ(1, closes);
  ASSERT_FALSE(uses.empty());
  EXPECT_EQ(USE_CLOSE, uses.back().use);
  // The value may name a new handle by now (the clean-up opens files meanwhile), but no process.
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(handle, &flags) && GetProcessId(handle) != 0)
      << "the child's handle is still open";
}

TEST_F(CleanupTest, ANormalEndOnlyDeletes) {
  launcher_state.extraction_started = 1;
  start_recording();
  cleanup_target();
  stop_recording();
  EXPECT_FALSE(is_directory(target_));
  EXPECT_EQ(1, recorded_delete_passes(target_));  // gone after the first call: no pause, no second
  EXPECT_TRUE(recorded_sleeps().empty());
}

// Before a child runs, an interrupt ends the run as the default handler would; before the
// extraction began there is nothing to delete.
TEST_F(CleanupTest, AnInterruptBeforeTheExtractionEndsTheRunAndDeletesNothing) {
  start_recording();
  DWORD status = 0;
  EXPECT_EQ(EVENT_ENDS_RUN, respond_to_console_event(CTRL_C_EVENT, &status));
  stop_recording();
  EXPECT_EQ(INTERRUPTED_STATUS, status);
  EXPECT_TRUE(is_file(target_ + L"\\f0"));
  EXPECT_EQ(0, recorded_delete_passes(target_));
  EXPECT_TRUE(recorded_sleeps().empty());
}

// An interrupt during the unpack: the handler marks the run as ending and deletes only once the
// main thread, writing entries with a stopping point between each, has stopped; nothing is
// written after the delete, and the child the main thread would start next is never started.
// The main thread stops for good, so it is left parked here (the process's end takes it).
TEST_F(CleanupTest, AnInterruptDuringTheUnpackStopsTheMainThreadBeforeTheDelete) {
  launcher_state.extraction_started = 1;
  volatile LONG written = 0;
  volatile LONG child_would_start = 0;
  std::thread unpack([this, &written, &child_would_start] {
    for (int entry = 0; entry < 100000; entry++) {
      stop_if_run_ending();
      CreateDirectoryW(target_.c_str(), NULL);
      write_file(target_ + L"\\entry" + std::to_wstring(entry % 50), patterned_content(4096, entry));
      InterlockedIncrement(&written);
    }
    stop_if_run_ending();
    InterlockedExchange(&child_would_start, 1);
  });
  unpack.detach();
  while (written < 20) Sleep(1);
  DWORD status = 0;
  EXPECT_EQ(EVENT_ENDS_RUN, respond_to_console_event(CTRL_C_EVENT, &status));
  EXPECT_EQ(INTERRUPTED_STATUS, status);
  EXPECT_EQ(1, launcher_state.main_thread_stopped);
  EXPECT_FALSE(is_directory(target_));
  const LONG written_at_end = written;
  Sleep(300);
  EXPECT_EQ(written_at_end, written) << "the main thread wrote on after the delete";
  EXPECT_FALSE(is_directory(target_));
  EXPECT_EQ(0, child_would_start);
}

// With a child running: interrupt and break are the application's (nothing is done, the child
// runs on); close, log-off and shutdown end the run (grace, termination, delete); every other
// value is passed on.
TEST_F(CleanupTest, EventsAndTheirActions) {
  struct {
    DWORD event;
    ConsoleEventOutcome outcome;
  } cases[] = {{CTRL_C_EVENT, EVENT_LEFT_TO_APPLICATION}, {CTRL_BREAK_EVENT, EVENT_LEFT_TO_APPLICATION},
               {CTRL_CLOSE_EVENT, EVENT_ENDS_RUN},        {3, EVENT_PASSED_ON},
               {4, EVENT_PASSED_ON},                      {CTRL_LOGOFF_EVENT, EVENT_ENDS_RUN},
               {CTRL_SHUTDOWN_EVENT, EVENT_ENDS_RUN},     {7, EVENT_PASSED_ON},
               {0xFFFFFFFF, EVENT_PASSED_ON}};
  launcher_state.extraction_started = 1;
  for (const auto &c : cases) {
    fill_target();
    HANDLE child = start_child(L"sleep 60000");
    start_recording(child);
    DWORD status = 0;
    EXPECT_EQ(c.outcome, respond_to_console_event(c.event, &status)) << c.event;
    stop_recording();
    const bool cleans = c.outcome == EVENT_ENDS_RUN;
    if (cleans) EXPECT_EQ(INTERRUPTED_STATUS, status) << c.event;
    EXPECT_EQ(cleans, !is_directory(target_)) << c.event;
    EXPECT_EQ(cleans ? 1 : 0, recorded_delete_passes(target_)) << c.event;
    if (cleans) {
      EXPECT_EQ(nullptr, launcher_state.child_process) << c.event;
      EXPECT_EQ(INTERRUPTED_STATUS, child_exit_code()) << c.event;
      expect_closed_once_and_last(child, recorded_handle_uses());
    } else {
      EXPECT_EQ(child, launcher_state.child_process) << c.event;
      EXPECT_TRUE(recorded_handle_uses().empty()) << c.event;
      EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(own_.hProcess, 0)) << "child still runs";
      TerminateProcess(child, 0);
      retire_child_process(child);
    }
    CloseHandle(own_.hProcess);
    own_.hProcess = NULL;
  }
}

// A child that ends within the grace period is waited for, and its own exit code is the run's.
TEST_F(CleanupTest, AChildEndingWithinTheGraceIsNotTerminated) {
  launcher_state.extraction_started = 1;
  HANDLE child = start_child(L"sleep 1000 42");
  start_recording(child);
  DWORD status = 0;
  EXPECT_EQ(EVENT_ENDS_RUN, respond_to_console_event(CTRL_CLOSE_EVENT, &status));
  stop_recording();
  EXPECT_EQ(42u, status);
  EXPECT_EQ(42u, child_exit_code());
  std::vector<HandleEvent> uses = recorded_handle_uses();
  ASSERT_EQ(3u, uses.size());
  EXPECT_EQ(USE_WAIT, uses[0].use);
  EXPECT_EQ(5000u, uses[0].argument);
  EXPECT_EQ(USE_EXIT_CODE, uses[1].use);
  expect_closed_once_and_last(child, uses);
  EXPECT_EQ(nullptr, launcher_state.child_process);
  EXPECT_FALSE(is_directory(target_));
}

// A child still running after 5 s is terminated with STATUS_INTERRUPTED_STATUS, never 0.
TEST_F(CleanupTest, AChildOutlivingTheGraceIsTerminated) {
  launcher_state.extraction_started = 1;
  HANDLE child = start_child(L"sleep 60000");
  start_recording(child);
  DWORD status = 0;
  EXPECT_EQ(EVENT_ENDS_RUN, respond_to_console_event(CTRL_SHUTDOWN_EVENT, &status));
  stop_recording();
  EXPECT_EQ(INTERRUPTED_STATUS, status);
  EXPECT_EQ(INTERRUPTED_STATUS, child_exit_code());
  std::vector<HandleEvent> uses = recorded_handle_uses();
  ASSERT_EQ(3u, uses.size());
  EXPECT_EQ(USE_WAIT, uses[0].use);
  EXPECT_EQ(5000u, uses[0].argument);
  EXPECT_EQ(USE_TERMINATE, uses[1].use);
  EXPECT_EQ(INTERRUPTED_STATUS, uses[1].argument);
  expect_closed_once_and_last(child, uses);
  EXPECT_FALSE(is_directory(target_));
}

// The temp folder above the held directory is renamed and replaced, with a directory of the
// target's name that holds a file: the clean-up deletes nothing at the name. Where the system
// reports the held handle's new place (not Wine, which reports the name it was opened by) the
// run's own directory goes there; under Wine it stays where it was moved.
TEST_F(CleanupTest, AfterTheFolderAboveIsRenamedAndReplacedNothingAtTheNameIsDeleted) {
  ScratchDirectory scratch(L"lt_moved");
  const std::wstring temp = scratch / L"temp", moved = scratch / L"temp-moved";
  const std::wstring target = temp + L"\\onefile_1_000001_movedmoved";
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), NULL));
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), NULL));
  ASSERT_TRUE(write_file(target + L"\\f.txt", "run's own"));
  wcscpy(launcher_state.target_directory, target.c_str());
  ASSERT_EQ(0u, hold_existing_target_directory());
  launcher_state.extraction_started = 1;
  ASSERT_TRUE(MoveFileExW(temp.c_str(), moved.c_str(), 0)) << GetLastError();
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), NULL));
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), NULL));
  ASSERT_TRUE(CreateDirectoryW((target + L"\\keep").c_str(), NULL));
  ASSERT_TRUE(write_file(target + L"\\keep\\v.txt", "planted"));
  FileIdentity held;
  ASSERT_TRUE(held_target_identity(&held));
  EXPECT_FALSE(path_leads_to(launcher_state.target_directory, held)) << "the name leads to another directory";
  start_recording();
  cleanup_target();
  stop_recording();
  EXPECT_TRUE(is_file(target + L"\\keep\\v.txt"));
  EXPECT_EQ(0, recorded_delete_passes(target));
  EXPECT_TRUE(recorded_sleeps().empty());
}

// Another process holds a file without delete sharing: 21 deletes, 20 pauses of 100 ms, the
// directory stays, nothing is said.
class HeldFileTest : public CleanupTest {
 protected:
  void hold_file(DWORD milliseconds) {
    ready_ = ready_scratch_ / L"ready";
    std::wstring tool = test_tool_path();
    ASSERT_TRUE(start_process(tool, quote_argument(tool) + L" hold " +
                                         quote_argument(target_ + L"\\sub\\f1") + L" " +
                                         std::to_wstring(milliseconds) + L" " + quote_argument(ready_),
                              &holder_));
    CloseHandle(holder_.hThread);
    for (int i = 0; i < 200 && !is_file(ready_); i++) Sleep(50);
    ASSERT_TRUE(is_file(ready_)) << "the holder did not open the file";
  }
  void TearDown() override {
    if (holder_.hProcess != NULL) {
      WaitForSingleObject(holder_.hProcess, INFINITE);
      CloseHandle(holder_.hProcess);
    }
    CleanupTest::TearDown();
  }
  ScratchDirectory ready_scratch_{L"lt_ready"};
  std::wstring ready_;
  PROCESS_INFORMATION holder_ = {};
};

TEST_F(HeldFileTest, RetriesTwentyTimesAndLeavesTheDirectory) {
  hold_file(8000);
  launcher_state.extraction_started = 1;
  start_recording();
  cleanup_target();
  stop_recording();
  EXPECT_EQ(21, recorded_delete_passes(target_));
  EXPECT_EQ(std::vector<DWORD>(20, 100), recorded_sleeps());
  EXPECT_TRUE(is_file(target_ + L"\\sub\\f1"));

  WaitForSingleObject(holder_.hProcess, INFINITE);
  cleanup_target();  // once the file is free, the next clean-up removes everything
  EXPECT_FALSE(is_directory(target_));
}

TEST_F(HeldFileTest, SaysNothingAboutAFailedDelete) {
  hold_file(8000);
  ProcessResult run = run_probe(L"cleanup " + quote_argument(target_));
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_TRUE(is_file(target_ + L"\\sub\\f1"));
}

// Two threads cleaning up at once: the child's handle is closed once, the directory goes, the
// child keeps its exit code.
TEST_F(CleanupTest, TwoThreadsCleaningUpAtOnceIsHarmless) {
  fill_target(200);
  launcher_state.extraction_started = 1;
  HANDLE child = start_child(L"sleep 1500 9");
  start_recording(child);
  HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
  auto cleaner = [go] {
    WaitForSingleObject(go, INFINITE);
    cleanup_target();
  };
  std::thread first(cleaner), second(cleaner);
  SetEvent(go);
  first.join();
  second.join();
  stop_recording();
  CloseHandle(go);
  EXPECT_FALSE(is_directory(target_));
  EXPECT_EQ(9u, child_exit_code());
  expect_closed_once_and_last(child, recorded_handle_uses());
  EXPECT_EQ(nullptr, launcher_state.child_process);
}

// The main thread's wait as launch_child_and_wait does it, against the handler on another
// thread: one close, no use after it, and the status the main thread reads is never 0 after a
// termination.
DWORD main_thread_wait(void) {
  HANDLE held = acquire_child_process();
  if (held == NULL) return INTERRUPTED_STATUS;
  WaitForSingleObject(held, INFINITE);
  DWORD status = 1;
  if (!GetExitCodeProcess(held, &status)) status = 1;
  record_ended_child_status(status);
  retire_child_process(held);
  release_child_process(held);
  return status;
}

TEST_F(CleanupTest, MainThreadAndHandlerShareTheHandle) {
  struct {
    const wchar_t *child;
    DWORD event_delay_ms;
    DWORD status;
    bool terminated;
  } cases[] = {
      {L"sleep 60000", 200, INTERRUPTED_STATUS, true},  // terminated after the grace
      {L"sleep 1000 5", 200, 5, false},             // ends on its own within the grace
      {L"sleep 200 6", 1500, 6, false},             // ends before the event
  };
  launcher_state.extraction_started = 1;
  for (const auto &c : cases) {
    fill_target();
    HANDLE child = start_child(c.child);
    start_recording(child);
    DWORD status = 0;
    std::thread main_thread([&status] { status = main_thread_wait(); });
    std::thread handler([&c] {
      Sleep(c.event_delay_ms);
      DWORD ended_with = 0;
      EXPECT_EQ(EVENT_ENDS_RUN, respond_to_console_event(CTRL_CLOSE_EVENT, &ended_with));
      EXPECT_EQ(c.status, ended_with);
    });
    main_thread.join();
    handler.join();
    stop_recording();
    EXPECT_EQ(c.status, status) << narrow(c.child);
    EXPECT_EQ(c.status, child_exit_code()) << narrow(c.child);
    std::vector<HandleEvent> uses = recorded_handle_uses();
    int terminations = 0;
    for (const HandleEvent &use : uses) terminations += use.use == USE_TERMINATE;
    EXPECT_EQ(c.terminated ? 1 : 0, terminations) << narrow(c.child);
    expect_closed_once_and_last(child, uses);
    EXPECT_EQ(nullptr, launcher_state.child_process);
    EXPECT_FALSE(is_directory(target_));
    CloseHandle(own_.hProcess);
    own_.hProcess = NULL;
  }
}

// The whole parent path in a probe: launch_child_and_wait starts the probe again as the child
// while another thread raises an event. The run's status is always the child's own, or
// INTERRUPTED_STATUS where the parent terminated it: after an interrupt the parent waits for the
// application however long it runs; after a close it gives the grace, then terminates.
TEST_F(CleanupTest, LaunchAndWaitPassesTheChildsStatusOnWhateverEndsTheRun) {
  struct {
    const wchar_t *child_sleep_ms;
    const wchar_t *child_exit;
    int event_delay_ms;
    DWORD event;
    DWORD status;
  } cases[] = {
      {L"0", L"7", -1, CTRL_C_EVENT, 7},
      {L"0", L"0", -1, CTRL_C_EVENT, 0},
      {L"0", L"0xFFFFFFFF", -1, CTRL_C_EVENT, 0xFFFFFFFF},
      {L"1500", L"0", 300, CTRL_C_EVENT, 0},         // the application went on and succeeded
      {L"6500", L"5", 300, CTRL_BREAK_EVENT, 5},     // waited for past the grace
      {L"1500", L"5", 300, CTRL_CLOSE_EVENT, 5},     // ended within the grace
      {L"60000", L"0", 300, CTRL_CLOSE_EVENT, INTERRUPTED_STATUS},  // terminated after the grace
  };
  for (const auto &c : cases) {
    fill_target();
    ProcessResult run = run_probe(L"launch " + quote_argument(target_) + L" " +
                                      std::to_wstring(c.event_delay_ms) + L" " + std::to_wstring(c.event),
                                  {{L"OMBRIX_TEST_CHILD_SLEEP_MS", c.child_sleep_ms},
                                   {L"OMBRIX_TEST_CHILD_EXIT", c.child_exit},
                                   {L"OMBRIX_ONEFILE_DIRECTORY", NULL}});
    EXPECT_EQ(c.status, run.exit_code) << narrow(c.child_exit) << " after " << c.event_delay_ms;
    EXPECT_FALSE(is_directory(target_)) << narrow(c.child_exit);
    EXPECT_EQ("", run.err);
  }
}

// A launcher that already runs in a job that allows no breakaway (and, on older systems, no
// nested job): its child still starts and the run ends as always, with the child's status.
TEST_F(CleanupTest, ALauncherInsideAJobStillRunsItsChild) {
  HANDLE outer = CreateJobObjectW(NULL, NULL);
  ASSERT_NE(nullptr, outer);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(outer, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  set_variable(L"OMBRIX_TEST_CHILD_EXIT", L"23");
  set_variable(L"OMBRIX_TEST_CHILD_SLEEP_MS", L"200");
  set_variable(L"OMBRIX_ONEFILE_DIRECTORY", NULL);
  std::wstring probe = helper_path(L"launcher_probe.exe");
  std::wstring line = quote_argument(probe) + L" launch " + quote_argument(target_) + L" -1";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION launcher = {};
  BOOL started = CreateProcessW(probe.c_str(), &line[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL,
                                &startup, &launcher);
  set_variable(L"OMBRIX_TEST_CHILD_EXIT", NULL);
  set_variable(L"OMBRIX_TEST_CHILD_SLEEP_MS", NULL);
  ASSERT_TRUE(started);
  EXPECT_TRUE(AssignProcessToJobObject(outer, launcher.hProcess));
  ResumeThread(launcher.hThread);
  CloseHandle(launcher.hThread);
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(launcher.hProcess, 60000));
  DWORD status = 0;
  GetExitCodeProcess(launcher.hProcess, &status);
  EXPECT_EQ(23u, status);
  EXPECT_FALSE(is_directory(target_));
  CloseHandle(launcher.hProcess);
  CloseHandle(outer);
}


}  // namespace
