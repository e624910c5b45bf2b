// The role decision and the parent's environment. Cases that
// need another process, another copy of an executable, a path of another form or an exit
// status use launcher_probe.exe. The child role needs a marked process that created the one
// deciding: cases that decide in this program run in a death test's child, which this process
// creates from its own executable.
#include <gtest/gtest.h>

#include <stdio.h>

#include "common/capacities.h"
#include "launcher/process/role.h"
#include "import_hooks.h"
#include "launcher_test_support.h"

namespace {

const wchar_t MARKER[] = L"OMBRIX_ONEFILE_PARENT";
const wchar_t CHILD_MARK[] = L"OMBRIX_ONEFILE_CHILD_MARK";
const DWORD PROBE_PARENT = 10 + ROLE_PARENT, PROBE_CHILD = 10 + ROLE_CHILD;

class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_launcher_state();
    saved_ = get_variable(MARKER, &had_marker_);
    set_variable(CHILD_MARK, NULL);
  }
  void TearDown() override {
    set_variable(MARKER, had_marker_ ? saved_.c_str() : NULL);
    set_variable(CHILD_MARK, NULL);
    reset_launcher_state();
  }
  LauncherRole role_for(const wchar_t *marker) {
    set_variable(MARKER, marker);
    reset_launcher_state();
    return decide_role();
  }
  bool had_marker_ = false;
  std::wstring saved_;
};

std::wstring own_id(void) { return std::to_wstring(GetCurrentProcessId()); }

// The ID of the process that runs the death tests. A death test's child is a new process of
// this program that runs the test body again up to the death test, so the ID is handed down in
// a variable that the first process sets and its children inherit.
std::wstring creator_id(void) {
  bool present = false;
  std::wstring id = get_variable(L"OMBRIX_TEST_CREATOR_ID", &present);
  if (!present) {
    id = own_id();
    set_variable(L"OMBRIX_TEST_CREATOR_ID", id.c_str());
  }
  return id;
}

// The role that decide_role gives with marker (null: unset) in a child of this process, as its
// exit status 10 + role.
#define EXPECT_ROLE_IN_CHILD(expected, marker)                        \
  EXPECT_EXIT(                                                        \
      {                                                               \
        set_variable(MARKER, marker);                                 \
        reset_launcher_state();                                       \
        ExitProcess(10 + decide_role());                              \
      },                                                              \
      ::testing::ExitedWithCode(10 + (expected)), "")

struct MarkerCase {
  const char *label;
  bool present;
  std::wstring (*text)(const std::wstring &creator);
  LauncherRole expected;
};

// Decided in a child of this process: creator is this process's ID, the child's creator.
const MarkerCase MARKER_CASES[] = {
    {"absent", false, [](const std::wstring &) { return std::wstring(); }, ROLE_PARENT},
    {"empty", true, [](const std::wstring &) { return std::wstring(); }, ROLE_PARENT},
    {"zero", true, [](const std::wstring &) { return std::wstring(L"0"); }, ROLE_PARENT},
    {"negative creator id", true, [](const std::wstring &c) { return L"-" + c; }, ROLE_PARENT},
    {"minus one", true, [](const std::wstring &) { return std::wstring(L"-1"); }, ROLE_PARENT},
    {"trailing letter", true, [](const std::wstring &c) { return c + L"x"; }, ROLE_PARENT},
    {"trailing blank", true, [](const std::wstring &c) { return c + L" "; }, ROLE_PARENT},
    {"hexadecimal", true, [](const std::wstring &c) { return L"0x" + c; }, ROLE_PARENT},
    {"no digit", true, [](const std::wstring &) { return std::wstring(L"+"); }, ROLE_PARENT},
    {"just above the range", true, [](const std::wstring &) { return std::wstring(L"2147483648"); },
     ROLE_PARENT},
    {"creator id plus 2^32", true,
     [](const std::wstring &c) { return std::to_wstring(std::stoull(c) + 4294967296ull); }, ROLE_PARENT},
    {"far out of range", true, [](const std::wstring &) { return std::wstring(L"99999999999999999999"); },
     ROLE_PARENT},
    // The same executable, but not an ancestor: the deciding process itself.
    {"own id", true, [](const std::wstring &) { return own_id(); }, ROLE_PARENT},
    {"creator id", true, [](const std::wstring &c) { return c; }, ROLE_CHILD},
    {"leading zeros", true, [](const std::wstring &c) { return L"000" + c; }, ROLE_CHILD},
    // wcstol's rules let these through; the {PID} expansion rejects them later.
    {"leading blank", true, [](const std::wstring &c) { return L" " + c; }, ROLE_CHILD},
    {"leading tab", true, [](const std::wstring &c) { return L"\t" + c; }, ROLE_CHILD},
    {"plus sign", true, [](const std::wstring &c) { return L"+" + c; }, ROLE_CHILD},
};

TEST_F(RoleTest, MarkerTexts) {
  std::wstring creator = creator_id();
  for (const MarkerCase &c : MARKER_CASES) {
    SCOPED_TRACE(c.label);
    EXPECT_ROLE_IN_CHILD(c.expected, c.present ? c.text(creator).c_str() : NULL);
  }
}

TEST_F(RoleTest, AProcessThatHasEndedGivesTheParentRole) {
  PROCESS_INFORMATION ended = {};
  std::wstring probe = helper_path(L"launcher_probe.exe");
  ASSERT_TRUE(start_process(probe, quote_argument(probe) + L" exit 0", &ended));
  WaitForSingleObject(ended.hProcess, INFINITE);
  CloseHandle(ended.hThread);
  CloseHandle(ended.hProcess);  // with the last handle gone, the ID names no process
  EXPECT_EQ(ROLE_PARENT, role_for(std::to_wstring(ended.dwProcessId).c_str()));
}

// A live helper process, ended when the test is done with it.
class LiveProcess {
 public:
  explicit LiveProcess(const std::wstring &executable,
                       const std::wstring &arguments = L"sleep 60000") {
    started_ = start_process(executable, quote_argument(executable) + L" " + arguments, &information_);
  }
  ~LiveProcess() {
    if (!started_) return;
    TerminateProcess(information_.hProcess, 0);
    WaitForSingleObject(information_.hProcess, INFINITE);
    CloseHandle(information_.hThread);
    CloseHandle(information_.hProcess);
  }
  bool started() const { return started_; }
  std::wstring id() const { return std::to_wstring(information_.dwProcessId); }

 private:
  bool started_ = false;
  PROCESS_INFORMATION information_ = {};
};

TEST_F(RoleTest, ALiveProcessRunningAnotherExecutableGivesTheParentRole) {
  LiveProcess other(helper_path(L"launcher_probe.exe"));
  ASSERT_TRUE(other.started());
  EXPECT_EQ(ROLE_PARENT, role_for(other.id().c_str()));
}

// From the probe's side: the same program from another copy of its file is not the parent; the
// same file is not either unless it started the deciding process (a live copy of the exe that
// another process names in its marker, as an attacker would, gives the parent role).
TEST_F(RoleTest, OnlyTheSameExecutableThatStartedThisProcessGivesTheChildRole) {
  ScratchDirectory copies(L"lt_copy");
  std::wstring copy = copies / L"launcher_probe.exe";
  ASSERT_TRUE(CopyFileW(helper_path(L"launcher_probe.exe").c_str(), copy.c_str(), FALSE));
  {
    LiveProcess other_copy(copy);
    ASSERT_TRUE(other_copy.started());
    EXPECT_EQ(PROBE_PARENT, run_probe(L"role", {{MARKER, other_copy.id().c_str()}}).exit_code);
  }
  LiveProcess same_file(helper_path(L"launcher_probe.exe"));
  ASSERT_TRUE(same_file.started());
  EXPECT_EQ(PROBE_PARENT, run_probe(L"role", {{MARKER, same_file.id().c_str()}}).exit_code);
  // The probe starts the same file with its own ID as marker: that child's creator.
  std::wstring probe = helper_path(L"launcher_probe.exe");
  EXPECT_EQ(PROBE_CHILD, run_probe(L"spawn-role " + quote_argument(probe) + L" 1").exit_code);
  // Its grandchild (the application starting the exe again) still finds the marked ancestor.
  EXPECT_EQ(PROBE_CHILD, run_probe(L"spawn-role " + quote_argument(probe) + L" 2").exit_code);
  // The other copy started by the probe is not the same file.
  EXPECT_EQ(PROBE_PARENT, run_probe(L"spawn-role " + quote_argument(copy) + L" 1").exit_code);
}

std::wstring swap_letter_case(const std::wstring &path) {
  std::wstring swapped = path;
  for (wchar_t &c : swapped) {
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    else if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return swapped;
}

// The parent started through another form of its path: both sides normalise to one text.
TEST_F(RoleTest, TheParentReachedThroughAnotherLetterCaseGivesTheChildRole) {
  std::wstring probe = helper_path(L"launcher_probe.exe");
  std::wstring other_case = swap_letter_case(probe);
  ASSERT_TRUE(is_file(other_case)) << "the file system does not fold letter case here";
  ProcessResult run = run_process(other_case, quote_argument(other_case) + L" spawn-role " +
                                                  quote_argument(probe) + L" 1");
  EXPECT_EQ(PROBE_CHILD, run.exit_code);
}

// Wine reports a process's image in the long form even when it was started through a short
// directory form, so the two forms are put to decide_role through the import table seam: the
// marked process (this one, the creator of the deciding child) answers with one form, the own
// module with the other.
TEST_F(RoleTest, TheParentReachedThroughAShortDirectoryFormGivesTheChildRole) {
  ASSERT_TRUE(install_import_hooks());
  ScratchDirectory scratch(L"lt_short");
  std::wstring long_directory = scratch / L"A Directory With A Long Name";
  ASSERT_TRUE(CreateDirectoryW(long_directory.c_str(), NULL));
  wchar_t short_directory[MAX_PATH];
  ASSERT_GT(GetShortPathNameW(long_directory.c_str(), short_directory, MAX_PATH), 0u);
  ASSERT_NE(long_directory, short_directory) << "no short names on this file system";
  std::wstring long_form = long_directory + L"\\launcher.exe";
  std::wstring short_form = std::wstring(short_directory) + L"\\launcher.exe";
  ASSERT_TRUE(CopyFileW(helper_path(L"launcher_probe.exe").c_str(), long_form.c_str(), FALSE));
  ASSERT_TRUE(is_file(short_form));
  std::wstring other = scratch / L"launcher.exe";  // a different file
  const std::wstring no_path;
  const std::wstring cut_path = L"C:\\" + std::wstring(PATH_CAPACITY, L'l') + L"\\launcher.exe";
  ASSERT_TRUE(CopyFileW(helper_path(L"launcher_probe.exe").c_str(), other.c_str(), FALSE));

  struct {
    const std::wstring &own, &marked;
    LauncherRole expected;
  } cases[] = {
      {long_form, short_form, ROLE_CHILD},
      {short_form, long_form, ROLE_CHILD},
      {short_form, swap_letter_case(long_form), ROLE_CHILD},
      {long_form, other, ROLE_PARENT},
      {no_path, long_form, ROLE_PARENT},  // the own module path could not be read
      {cut_path, cut_path, ROLE_PARENT},  // too long: the own name cut, the marked one refused
  };
  std::wstring creator = creator_id();
  for (const auto &c : cases) {
    SCOPED_TRACE(narrow(c.own) + " / " + narrow(c.marked));
    set_module_path_override(c.own.c_str(), c.marked.c_str());
    EXPECT_ROLE_IN_CHILD(c.expected, creator.c_str());
    set_module_path_override(NULL, NULL);
  }
}

// A launcher at a path of 2,048 units or more still recognises a parent running its own file:
// the marked process's image path has the capacity of the launcher's own. Wine 8 can neither
// start an executable from a path beyond MAX_PATH nor report a final path that long, so the two
// module file name queries answer through the import table seam with the path of a real file
// below a directory of more than 2,048 units; the marker names this process, the deciding
// child's creator.
TEST_F(RoleTest, ALauncherAtAPathOver2048UnitsRecognisesItsParent) {
  ASSERT_TRUE(install_import_hooks());
  ScratchDirectory scratch(L"lt_long");
  std::wstring directory = scratch.path();
  while (directory.size() < 2200) {
    directory += L"\\" + std::wstring(200, L'l');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + directory).c_str(), NULL)) << GetLastError();
  }
  std::wstring image = directory + L"\\launcher.exe";
  ASSERT_TRUE(CopyFileW(helper_path(L"launcher_probe.exe").c_str(), (L"\\\\?\\" + image).c_str(), FALSE));

  std::wstring creator = creator_id();
  set_module_path_override(image.c_str(), image.c_str());
  // Exit status 10 + role when both queries (the other process's image path and the own one)
  // asked with the same capacity, else 30.
  EXPECT_EXIT(
      {
        set_variable(MARKER, creator.c_str());
        set_module_path_override(image.c_str(), image.c_str());
        reset_launcher_state();
        LauncherRole role = decide_role();
        std::vector<DWORD> both(2, MODULE_PATH_CAPACITY);
        bool same = recorded_module_path_capacities() == both;
        ExitProcess(same ? 10 + role : 30);
      },
      ::testing::ExitedWithCode(10 + ROLE_CHILD), "");
  set_module_path_override(NULL, NULL);
  remove_tree(L"\\\\?\\" + scratch.path());
}

// A start that a launcher started as its child (its child mark equal to its marker) and that
// cannot verify its parent ends with the message instead of taking the parent role, which would
// unpack and start a child again; the image query is made to fail as where the system refuses
// it. Without the mark, or with one that is not the marker, such a start is a parent as before
// (the environment an unelevated program hands down names a parent of its choosing). A child
// that verified its parent removes the mark, so the processes its application starts are
// decided afresh. Exit status 10 + role, + 20 when the mark was still set.
TEST_F(RoleTest, AChildThatCannotVerifyItsParentEndsWithAMessage) {
  ASSERT_TRUE(install_import_hooks());
  std::wstring creator = creator_id();
  LiveProcess other(helper_path(L"launcher_probe.exe"));
  ASSERT_TRUE(other.started());
  const std::wstring other_id = other.id(), creator_plus = creator + L"0";
  const DWORD QUERY_WORKS = 0;
  struct {
    const char *label;
    const std::wstring &marker;
    const std::wstring *mark;  // null: unset
    DWORD query_failure;
    int status;                // the exit status, 2 for the message
    const char *message;       // what standard error matches
  } cases[] = {
      {"verified: the mark goes", creator, &creator, QUERY_WORKS, 10 + ROLE_CHILD, ""},
      {"marked, query refused", creator, &creator, ERROR_ACCESS_DENIED, 2,
       "^Error, couldn't verify parent process \\(\\[Error 5\\] .+\\)\r?\n$"},
      {"marked, another program", other_id, &other_id, QUERY_WORKS, 2,
       "^Error, couldn't verify parent process\\.\r?\n$"},
      {"unmarked, query refused", creator, nullptr, ERROR_ACCESS_DENIED, 10 + ROLE_PARENT, ""},
      {"mark of another marker, query refused", creator, &creator_plus, ERROR_ACCESS_DENIED, 10 + ROLE_PARENT + 20, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(
        {
          set_variable(MARKER, c.marker.c_str());
          set_variable(CHILD_MARK, c.mark != nullptr ? c.mark->c_str() : NULL);
          set_marked_image_query_failure(c.query_failure);
          reset_launcher_state();
          LauncherRole role = decide_role();
          bool marked = false;
          get_variable(CHILD_MARK, &marked);
          ExitProcess(10 + role + (marked ? 20 : 0));
        },
        ::testing::ExitedWithCode(c.status), c.message);
  }
  set_marked_image_query_failure(0);
}

}  // namespace
