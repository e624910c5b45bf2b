// Clean-up and the console handler, driven directly (a GUI-subsystem process gets no console
// events under Wine), with real child processes (launcher_probe.exe). The import table seam
// records the deletes, pauses and every use of the child's handle.
#include <gtest/gtest.h>

#include <thread>

#include "import_hooks.h"
#include "launcher/cleanup.h"
#include "launcher/launcher_state.h"
#include "launcher/stale_sweep.h"
#include "launcher/target_directory_name.h"
#include "launcher/tree_delete.h"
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

TEST_F(CleanupTest, AnEventBeforeTheExtractionChangesNothing) {
  start_recording();
  EXPECT_FALSE(on_console_event(CTRL_C_EVENT));
  stop_recording();
  EXPECT_TRUE(is_file(target_ + L"\\f0"));
  EXPECT_EQ(0, recorded_delete_passes(target_));
  EXPECT_TRUE(recorded_sleeps().empty());
}

// The five events clean up; every other value does nothing; the answer is always FALSE.
TEST_F(CleanupTest, EventsAndTheirActions) {
  struct {
    DWORD event;
    bool cleans;
  } cases[] = {{CTRL_C_EVENT, true},  {CTRL_BREAK_EVENT, true},    {CTRL_CLOSE_EVENT, true},
               {3, false},            {4, false},                  {CTRL_LOGOFF_EVENT, true},
               {CTRL_SHUTDOWN_EVENT, true}, {7, false}, {0xFFFFFFFF, false}};
  launcher_state.extraction_started = 1;
  for (const auto &c : cases) {
    fill_target();
    HANDLE child = start_child(L"sleep 60000");
    start_recording(child);
    EXPECT_FALSE(on_console_event(c.event)) << c.event;
    stop_recording();
    EXPECT_EQ(c.cleans, !is_directory(target_)) << c.event;
    EXPECT_EQ(c.cleans ? 1 : 0, recorded_delete_passes(target_)) << c.event;
    if (c.cleans) {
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

// A child that ends within the grace period is waited for and keeps its own exit code.
TEST_F(CleanupTest, AChildEndingWithinTheGraceIsNotTerminated) {
  launcher_state.extraction_started = 1;
  HANDLE child = start_child(L"sleep 1000 42");
  start_recording(child);
  EXPECT_FALSE(on_console_event(CTRL_BREAK_EVENT));
  stop_recording();
  EXPECT_EQ(42u, child_exit_code());
  std::vector<HandleEvent> uses = recorded_handle_uses();
  ASSERT_EQ(2u, uses.size());
  EXPECT_EQ(USE_WAIT, uses[0].use);
  EXPECT_EQ(5000u, uses[0].argument);
  expect_closed_once_and_last(child, uses);
  EXPECT_EQ(nullptr, launcher_state.child_process);
  EXPECT_FALSE(is_directory(target_));
}

// A child still running after 5 s is terminated with STATUS_INTERRUPTED_STATUS, never 0.
TEST_F(CleanupTest, AChildOutlivingTheGraceIsTerminated) {
  launcher_state.extraction_started = 1;
  HANDLE child = start_child(L"sleep 60000");
  start_recording(child);
  EXPECT_FALSE(on_console_event(CTRL_C_EVENT));
  stop_recording();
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
      EXPECT_FALSE(on_console_event(CTRL_C_EVENT));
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
// while another thread raises an event. An interrupted run never ends with status 0.
TEST_F(CleanupTest, LaunchAndWaitPassesTheStatusOnAndNeverZeroAfterAnEvent) {
  struct {
    const wchar_t *child_sleep_ms;
    const wchar_t *child_exit;
    int event_delay_ms;
    DWORD status;
  } cases[] = {
      {L"0", L"7", -1, 7},
      {L"0", L"0", -1, 0},
      {L"0", L"0xFFFFFFFF", -1, 0xFFFFFFFF},
      {L"1500", L"0", 300, INTERRUPTED_STATUS},  // succeeded, but the run was cut short
      {L"1500", L"5", 300, 5},
      {L"60000", L"0", 300, INTERRUPTED_STATUS},  // terminated after the grace
  };
  for (const auto &c : cases) {
    fill_target();
    ProcessResult run = run_probe(L"launch " + quote_argument(target_) + L" " +
                                      std::to_wstring(c.event_delay_ms),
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

// The contained delete on its own. Every tree sits in a scratch directory next to a sibling
// whose name starts with the target's name, and a file outside that the tree links to.
class TreeDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    target_ = scratch_ / L"tree";
    sibling_ = scratch_ / L"tree-sibling";
    ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(sibling_.c_str(), NULL));
    ASSERT_TRUE(write_file(sibling_ + L"\\keep.txt", "sibling"));
    ASSERT_TRUE(write_file(scratch_ / L"outside.txt", "outside"));
  }
  void TearDown() override { stop_recording(); }

  // The sibling and the outside file are as they were.
  void expect_outside_untouched() {
    std::string content;
    EXPECT_TRUE(read_file(sibling_ + L"\\keep.txt", &content));
    EXPECT_EQ("sibling", content);
    EXPECT_TRUE(read_file(scratch_ / L"outside.txt", &content));
    EXPECT_EQ("outside", content);
    EXPECT_EQ(0u, GetFileAttributesW((scratch_ / L"outside.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  }

  ScratchDirectory scratch_{L"lt_tree"};
  std::wstring target_;
  std::wstring sibling_;
};

std::wstring long_form(const std::wstring &path) { return L"\\\\?\\" + path; }

// Builds a tree below root (\\?\ paths, so past MAX_PATH too); every path is relative to root.
struct TreeShape {
  const char *what;
  void (*build)(const std::wstring &root, const std::wstring &outside);
};

void make_directory(const std::wstring &path) { CreateDirectoryW(long_form(path).c_str(), NULL); }
void make_file(const std::wstring &path, DWORD attributes = 0) {
  write_file(long_form(path), "content of " + narrow(path));
  if (attributes != 0) SetFileAttributesW(long_form(path).c_str(), attributes);
}

const TreeShape tree_shapes[] = {
    {"plain files and folders",
     [](const std::wstring &root, const std::wstring &) {
       make_directory(root + L"\\a");
       make_directory(root + L"\\a\\b");
       make_directory(root + L"\\empty");
       make_file(root + L"\\top.dll");
       make_file(root + L"\\a\\b\\deep.txt");
       make_file(root + L"\\a\\name with spaces \u00e9\u4e2d.txt");
     }},
    {"read-only, hidden and system files; read-only folders",
     [](const std::wstring &root, const std::wstring &) {
       make_directory(root + L"\\ro");
       make_file(root + L"\\ro\\inner.txt", FILE_ATTRIBUTE_READONLY);
       SetFileAttributesW(long_form(root + L"\\ro").c_str(), FILE_ATTRIBUTE_READONLY);
       make_file(root + L"\\r.txt", FILE_ATTRIBUTE_READONLY);
       make_file(root + L"\\hs.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
     }},
    {"a tree 40 levels deep with a file on every level",
     [](const std::wstring &root, const std::wstring &) {
       std::wstring path = root;
       for (int level = 0; level < 40; level++) {
         path += L"\\level" + std::to_wstring(level);
         make_directory(path);
         make_file(path + L"\\f.txt", level % 3 == 0 ? FILE_ATTRIBUTE_READONLY : 0);
       }
     }},
    {"paths far over MAX_PATH (about 1,300 units)",
     [](const std::wstring &root, const std::wstring &) {
       std::wstring path = root;
       for (int level = 0; level < 12; level++) {
         path += L"\\" + std::wstring(100, wchar_t(L'a' + level));
         make_directory(path);
       }
       make_file(path + L"\\" + std::wstring(200, L'z') + L".txt", FILE_ATTRIBUTE_READONLY);
     }},
    {"a hard link to a file outside: the name goes, the file stays",
     [](const std::wstring &root, const std::wstring &outside) {
       CreateHardLinkW(long_form(root + L"\\hard.txt").c_str(), outside.c_str(), NULL);
     }},
};

TEST_F(TreeDeleteTest, RemovesTheWholeTreeAndNothingBesideIt) {
  for (const TreeShape &shape : tree_shapes) {
    if (!is_directory(target_)) ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
    shape.build(target_, scratch_ / L"outside.txt");
    ASSERT_GT(list_tree(target_).size(), 0u) << shape.what;
    delete_directory_tree(target_.c_str());
    EXPECT_FALSE(is_directory(target_)) << shape.what;
    expect_outside_untouched();
  }
}

// What the walk asks of the system, which Wine cannot show in full: every open names a path
// inside the directory, none follows a link, every directory the walk stands in is held
// without delete sharing, and deleting is done through handles only.
TEST_F(TreeDeleteTest, OpensOnlyInsideWithoutFollowingLinksAndHoldsWhereItWalks) {
  tree_shapes[0].build(target_, L"");
  tree_shapes[1].build(target_, L"");
  start_recording();
  delete_directory_tree(target_.c_str());
  stop_recording();
  EXPECT_FALSE(is_directory(target_));
  std::vector<OpenedFile> opens = recorded_opened_files();
  ASSERT_GE(opens.size(), 8u);
  std::wstring inside = long_form(target_);
  std::wstring parent = long_form(scratch_.path());
  int parent_opens = 0;
  for (const OpenedFile &open : opens) {
    if (open.path == parent) {
      // the one look at the parent: its final path, nothing more
      EXPECT_EQ((DWORD)FILE_READ_ATTRIBUTES, open.access);
      parent_opens++;
      continue;
    }
    bool below = open.path == inside || open.path.compare(0, inside.size() + 1, inside + L"\\") == 0;
    EXPECT_TRUE(below) << narrow(open.path);
    EXPECT_NE(0u, open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << narrow(open.path);
    if ((open.access & FILE_LIST_DIRECTORY) != 0) {
      EXPECT_EQ(0u, open.share_mode & FILE_SHARE_DELETE) << narrow(open.path);
    }
  }
  EXPECT_EQ(1, parent_opens);
}

// Nothing to do, or nothing it may do: a missing directory, a file in its place, a path
// given with a trailing separator (deleted all the same).
TEST_F(TreeDeleteTest, MissingOrNotADirectory) {
  delete_directory_tree((scratch_ / L"missing").c_str());
  ASSERT_TRUE(RemoveDirectoryW(target_.c_str()));
  ASSERT_TRUE(write_file(target_, "a file where the directory was"));
  delete_directory_tree(target_.c_str());
  EXPECT_TRUE(is_file(target_));
  DeleteFileW(target_.c_str());
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  make_file(target_ + L"\\f.txt");
  delete_directory_tree((target_ + L"\\").c_str());
  EXPECT_FALSE(is_directory(target_));
  expect_outside_untouched();
}

TEST(ComposeLongPath, Forms) {
  struct {
    const wchar_t *path;
    const wchar_t *long_path;
  } cases[] = {
      {L"C:\\Temp\\onefile_1", L"\\\\?\\C:\\Temp\\onefile_1"},
      {L"\\\\server\\share\\t", L"\\\\?\\UNC\\server\\share\\t"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
  };
  for (const auto &c : cases) {
    wchar_t out[64];
    ASSERT_TRUE(compose_long_path(out, 64, c.path));
    EXPECT_EQ(std::wstring(c.long_path), out);
  }
  wchar_t small[8];
  EXPECT_FALSE(compose_long_path(small, 8, L"C:\\abcd"));  // 8 units and the zero do not fit
  EXPECT_EQ(L'\0', small[0]);
}

// Only names a run can have are candidates for the sweep.
TEST(StaleSweep, NameForm) {
  struct {
    const wchar_t *name;
    bool candidate;
  } cases[] = {
      {L"onefile_4242_123456_AbC-_dEf012", true},
      {L"onefile_1_000000_ABCDEFGHIJK", true},
      {L"onefile_4294967295_999999_zzzzzzzzzzz", true},
      {L"onefile_12345678901_123456_AbC-_dEf012", false},  // 11 digits: no process ID
      {L"onefile__123456_AbC-_dEf012", false},
      {L"onefile_42_12345_AbC-_dEf012", false},             // 5 digits of microseconds
      {L"onefile_42_123456_AbC-_dEf01", false},             // 10 token characters
      {L"onefile_42_123456_AbC-_dEf0123", false},           // 12
      {L"onefile_42_123456_AbC-_dEf01.", false},            // outside the token alphabet
      {L"Onefile_42_123456_AbC-_dEf012", false},
      {L"onefile_42_123456_AbC-_dEf012.old", false},
      {L"onefile_not_a_run", false},
      {L"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(c.candidate, is_target_directory_name(c.name)) << narrow(c.name);

  // The ID a name carries, read in 64 bits: ten digits can name more than any process ID.
  EXPECT_EQ(4242u, target_directory_process_id(L"onefile_4242_123456_AbC-_dEf012"));
  EXPECT_EQ(4294967328ull, target_directory_process_id(L"onefile_4294967328_123456_AbC-_dEf012"));
  wchar_t claimed[64];
  EXPECT_TRUE(compose_claimed_name(L"onefile_4242_123456_AbC-_dEf012", 7, claimed, 64));
  EXPECT_STREQ(L"onefile_7_123456_AbC-_dEf012", claimed);
  EXPECT_FALSE(compose_claimed_name(L"onefile_not_a_run", 7, claimed, 64));
}

// The sweep next to a live directory of this process's own run: left directories of the name
// form go, a held one, the own one and other names stay.
TEST(StaleSweep, RemovesLeftDirectoriesAndNothingHeldOrOtherwiseNamed) {
  ScratchDirectory temp(L"lt_sweep");
  reset_launcher_state();
  std::wstring own = temp / L"onefile_1_000001_ownownownow";
  wcscpy(launcher_state.target_directory, own.c_str());
  // The third carries this process's ID plus 2^32: read in 32 bits it would name this live
  // process and be left alone.
  const std::wstring beyond_32_bits =
      L"onefile_" + std::to_wstring(GetCurrentProcessId() + 0x100000000ull) + L"_444444_beyond32bit";
  const wchar_t *left[] = {L"onefile_7_111111_leftleft-_1", L"onefile_8_222222_left_left_2", beyond_32_bits.c_str()};
  const wchar_t *kept[] = {L"onefile_9_333333_heldheld__3", L"onefile_x", L"other_9_333333_heldheld__3"};
  for (const std::wstring &name : {std::wstring(left[0]), std::wstring(left[1]), std::wstring(left[2]), std::wstring(kept[0]),
                                   std::wstring(kept[1]), std::wstring(kept[2]), own.substr(own.rfind(L'\\') + 1)}) {
    ASSERT_TRUE(CreateDirectoryW((temp / name).c_str(), NULL));
    ASSERT_TRUE(write_file(temp / (name + L"\\f.txt"), "x"));
  }
  HANDLE held = CreateFileW((temp / kept[0]).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  sweep_stale_directories();
  CloseHandle(held);
  std::vector<std::wstring> remaining = list_tree(temp.path());
  for (const wchar_t *name : left) EXPECT_FALSE(is_directory(temp / name)) << narrow(name);
  for (const wchar_t *name : kept) EXPECT_TRUE(is_file(temp / (std::wstring(name) + L"\\f.txt"))) << narrow(name);
  EXPECT_TRUE(is_file(own + L"\\f.txt"));
  EXPECT_EQ(8u, remaining.size());  // four directories with one file each
  reset_launcher_state();
}

// Descriptors that GetSecurityInfo reports, by the last component of the handle's path.
std::vector<std::pair<std::wstring, std::wstring>> descriptor_answers;

const wchar_t *answer_descriptor(const std::wstring &path) {
  for (const auto &answer : descriptor_answers) {
    const std::wstring &name = answer.first;
    if (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
        path[path.size() - name.size() - 1] == L'\\')
      return answer.second.c_str();
  }
  return NULL;
}

// Where the platform keeps descriptors on files, a candidate goes only when its descriptor reads
// back like this run's own directory's: a protected DACL and the same owner. Wine keeps none, so
// the descriptors come through the import table here. A directory that inherited its DACL (made
// by code that is not a launcher), one protected but owned by another user and one whose
// descriptor cannot be read stay, not even renamed. When the own directory reads back
// unprotected (a platform keeping none) the name form decides; when it cannot be read, nothing
// goes.
TEST(StaleSweep, WhereDescriptorsAreKeptOnlyThoseLikeTheOwnDirectoryGo) {
  ASSERT_TRUE(install_import_hooks());
  const wchar_t PROTECTED[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const wchar_t INHERITED[] = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)";
  const wchar_t OTHER_OWNER[] = L"O:S-1-5-21-1-2-3-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const wchar_t UNREADABLE[] = L"";
  // Process IDs no process has, so only the descriptor and the claim decide.
  const std::wstring own_name = L"onefile_4000000000_000001_ownownownow";
  const std::vector<std::pair<std::wstring, std::wstring>> candidates = {
      {L"onefile_4000000001_111111_matchmatch1", PROTECTED},
      {L"onefile_4000000002_222222_inheritedd2", INHERITED},
      {L"onefile_4000000003_333333_otherowner3", OTHER_OWNER},
      {L"onefile_4000000004_444444_unreadable4", UNREADABLE},
  };
  struct Scenario {
    const char *label;
    const wchar_t *own;
    std::vector<bool> removed;  // per candidate, in the order above
    int reads;                  // descriptors read: the own directory's, and each candidate's
  } scenarios[] = {
      {"descriptors kept", PROTECTED, {true, false, false, false}, 5},
      {"none kept (the own directory reads back unprotected)", INHERITED, {true, true, true, true}, 1},
      {"the own directory unreadable", UNREADABLE, {false, false, false, false}, 1},
  };
  for (const Scenario &scenario : scenarios) {
    SCOPED_TRACE(scenario.label);
    ScratchDirectory temp(L"lt_sweep_sd");
    reset_launcher_state();
    wcscpy(launcher_state.target_directory, (temp / own_name).c_str());
    descriptor_answers = candidates;
    descriptor_answers.push_back({own_name, scenario.own});
    for (const std::wstring &name : {own_name, candidates[0].first, candidates[1].first, candidates[2].first,
                                     candidates[3].first}) {
      ASSERT_TRUE(CreateDirectoryW((temp / name).c_str(), NULL));
      ASSERT_TRUE(write_file(temp / (name + L"\\f.txt"), "x"));
    }
    set_security_answer(answer_descriptor);
    start_recording();
    sweep_stale_directories();
    stop_recording();
    set_security_answer(NULL);

    size_t kept = 1;
    for (size_t i = 0; i < candidates.size(); i++) {
      const std::wstring &name = candidates[i].first;
      EXPECT_EQ(scenario.removed[i], !is_directory(temp / name)) << narrow(name);
      if (!scenario.removed[i]) {
        EXPECT_TRUE(is_file(temp / (name + L"\\f.txt"))) << narrow(name);
        kept++;
      }
    }
    EXPECT_TRUE(is_file(temp / (own_name + L"\\f.txt")));
    EXPECT_EQ(2 * kept, list_tree(temp.path()).size()) << "a directory was renamed and left";
    // The descriptor is read through a handle that follows no link and keeps no run from
    // anything: it shares deleting as well.
    int reads = 0;
    for (const OpenedFile &open : recorded_opened_files()) {
      if ((open.access & READ_CONTROL) == 0) continue;
      reads++;
      EXPECT_NE(0u, open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << narrow(open.path);
      EXPECT_EQ((DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), open.share_mode)
          << narrow(open.path);
    }
    EXPECT_EQ(scenario.reads, reads);
  }
  descriptor_answers.clear();
  reset_launcher_state();
}

}  // namespace
