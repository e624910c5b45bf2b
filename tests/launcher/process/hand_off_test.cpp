// The child's hand-off to the main library (hand_off.h), run by launcher_probe.exe: run_code's
// result, the load and entry point messages, and where dependencies come from.
#include <gtest/gtest.h>

#include <stdio.h>

#include "launcher/per_run/per_run.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/per_run/target_directory.h"
#include "import_hooks.h"
#include "launcher_test_support.h"

namespace {

class HandOffTest : public ::testing::Test {
 protected:
  // Runs the probe's hand-off of library with the scratch directory as target directory.
  ProcessResult hand_off(const std::wstring &library, const EnvironmentChanges &changes = {},
                         const std::wstring &directory = std::wstring()) {
    return run_probe(L"handoff " + quote_argument(library) + L" " + quote_argument(target_.path()) +
                         L" extra",
                     changes, directory);
  }
  void place(const std::wstring &helper, const std::wstring &name) {
    ASSERT_TRUE(CopyFileW(helper_path(helper).c_str(), (target_ / name).c_str(), FALSE));
  }
  ScratchDirectory target_{L"lt_handoff"};
};

// The runtime writes standard output and error in text mode: "\n" arrives as "\r\n".
std::string text_lines(const std::string &written) {
  std::string lines;
  for (size_t i = 0; i < written.size(); i++) {
    if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') continue;
    lines += written[i];
  }
  return lines;
}

// "Error, load DLL. ([Error <code>] <English system text>)\n" for the code that the line names.
void expect_load_error_line(const std::string &line) {
  long code = 0;
  ASSERT_EQ(1, sscanf(line.c_str(), "Error, load DLL. ([Error %ld] ", &code)) << line;
  char text[1024] = "";
  char *allocated = NULL;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                NULL, (DWORD)code, 1033, (LPSTR)&allocated, 0, NULL);
  ASSERT_GT(length, 0u) << "no system text for " << code;
  while (length > 0 && (allocated[length - 1] == '\r' || allocated[length - 1] == '\n')) length--;
  snprintf(text, sizeof text, "Error, load DLL. ([Error %ld] %.*s)\n", code, (int)length, allocated);
  LocalFree(allocated);
  EXPECT_EQ(std::string(text), text_lines(line));
}

TEST_F(HandOffTest, RunCodeResultBecomesTheExitStatus) {
  place(L"test_main_library.dll", L"main.dll");
  struct {
    const wchar_t *result;
    DWORD status;
  } cases[] = {{L"0", 0}, {L"7", 7}, {L"-5", 0xFFFFFFFB}, {L"-1", 0xFFFFFFFF}, {L"300", 300}};
  for (const auto &c : cases) {
    ProcessResult run = hand_off(target_ / L"main.dll", {{L"OMBRIX_TEST_RUN_CODE_RESULT", c.result}});
    EXPECT_EQ(c.status, run.exit_code) << narrow(c.result);
    // run_code gets the argument vector and the library's path.
    EXPECT_NE(std::string::npos, run.out.find("argc=5 ")) << run.out;
    EXPECT_NE(std::string::npos,
              text_lines(run.out).find("[extra] path=" + narrow(target_ / L"main.dll") + "\n"))
        << run.out;
    EXPECT_EQ("", run.err);
  }
}

TEST_F(HandOffTest, AMissingLibraryGivesTheLoadMessageOnStandardError) {
  ProcessResult run = hand_off(target_ / L"missing.dll");
  EXPECT_EQ(2u, run.exit_code);
  EXPECT_EQ("", run.out);
  expect_load_error_line(run.err);
}

TEST_F(HandOffTest, ADamagedLibraryGivesTheLoadMessageOnStandardError) {
  std::string library;
  ASSERT_TRUE(read_file(helper_path(L"test_main_library.dll"), &library));
  ASSERT_TRUE(write_file(target_ / L"cut.dll", library.substr(0, 700)));
  ASSERT_TRUE(write_file(target_ / L"text.dll", "MZ this is not a library"));
  for (const wchar_t *name : {L"cut.dll", L"text.dll"}) {
    ProcessResult run = hand_off(target_ / name);
    EXPECT_EQ(2u, run.exit_code) << narrow(name);
    EXPECT_EQ("", run.out) << narrow(name);
    expect_load_error_line(run.err);
  }
}

TEST_F(HandOffTest, ALibraryWithoutRunCodeGivesTheEntryPointMessageOnStandardOutput) {
  place(L"test_no_entry_library.dll", L"main.dll");
  ProcessResult run = hand_off(target_ / L"main.dll");
  EXPECT_EQ(2u, run.exit_code);
  EXPECT_EQ("Error, DLL entry point not found.\n", text_lines(run.out));
  EXPECT_EQ("", run.err);
}

// The dependency comes from beside the main library (or from the target directory), never from
// the current directory, where a library of the same name is planted.
TEST_F(HandOffTest, DependenciesComeFromTheLibraryDirectoryNotTheCurrentDirectory) {
  std::wstring planted = program_directory() + L"\\planted";
  std::wstring good = program_directory() + L"\\good";
  ASSERT_TRUE(CopyFileW((good + L"\\test_dependent_library.dll").c_str(),
                        (target_ / L"main.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((good + L"\\ombrix_test_dep.dll").c_str(),
                        (target_ / L"ombrix_test_dep.dll").c_str(), FALSE));
  ASSERT_TRUE(is_file(planted + L"\\ombrix_test_dep.dll"));

  // Control: an ordinary load from the planted directory picks the planted library.
  ProcessResult control = run_probe(L"load-plain " + quote_argument(target_ / L"main.dll"), {}, planted);
  EXPECT_EQ(2u, control.exit_code) << "the plant is not what an ordinary load would pick";

  EXPECT_EQ(1u, hand_off(target_ / L"main.dll", {}, planted).exit_code);

  // A main library in a subdirectory finds its dependency in the target directory ...
  ASSERT_TRUE(CreateDirectoryW((target_ / L"bin").c_str(), NULL));
  ASSERT_TRUE(CopyFileW((good + L"\\test_dependent_library.dll").c_str(),
                        (target_ / L"bin\\main.dll").c_str(), FALSE));
  EXPECT_EQ(1u, hand_off(target_ / L"bin\\main.dll", {}, planted).exit_code);

  // ... and beside itself when the target directory has none (Wine searches directories added
  // with AddDllDirectory even without the flags, so only this case needs the library's own
  // directory in the search).
  ASSERT_TRUE(MoveFileW((target_ / L"ombrix_test_dep.dll").c_str(),
                        (target_ / L"bin\\ombrix_test_dep.dll").c_str()));
  EXPECT_EQ(1u, hand_off(target_ / L"bin\\main.dll", {}, planted).exit_code);
}

// The directory the child opens by name is not the one the parent made: the folder above was
// renamed and replaced (as Wine allows under a live run), and the replacement holds a library of
// the main library's name. The child refuses to load from it. The planted library has no
// run_code, so a load would end with the entry point message instead.
TEST_F(HandOffTest, ADirectoryPutInPlaceOfTheParentsIsNotLoadedFrom) {
  ScratchDirectory scratch(L"lt_swapped");
  const std::wstring temp = scratch / L"temp", moved = scratch / L"temp-moved";
  const std::wstring target = temp + L"\\onefile_1_000001_swappedswa";
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), NULL));
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), NULL));
  ASSERT_TRUE(CopyFileW(helper_path(L"test_main_library.dll").c_str(), (target + L"\\main.dll").c_str(), FALSE));
  EXPECT_EXIT(
      {
        reset_launcher_state();
        wcscpy(launcher_state.target_directory, target.c_str());
        // The parent's part: the directory it made, held and exported.
        if (hold_existing_target_directory() != 0) exit(90);
        export_target_identity();
        release_target_directory();
        if (!MoveFileExW(temp.c_str(), moved.c_str(), 0) || !CreateDirectoryW(temp.c_str(), NULL) ||
            !CreateDirectoryW(target.c_str(), NULL) ||
            !CopyFileW(helper_path(L"test_no_entry_library.dll").c_str(), (target + L"\\main.dll").c_str(), FALSE))
          exit(91);
        exit(hand_off_from_held_target(L"main.dll", 0, nullptr));
      },
      ::testing::ExitedWithCode(2), "Error, load DLL\\. \\(\\[Error 1006\\]");
}

// gtest's regular expression for exactly text: every punctuation character escaped.
std::string literal_pattern(const std::string &text) {
  std::string pattern;
  for (char c : text) {
    if (ispunct((unsigned char)c)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Windows' code integrity and application control refuse the main library (simulated: the
// LoadLibraryExW the hand-off makes fails with each code they give). The message keeps the
// load form with the code and the system's text, then names the file and the policy; status 2.
// An ordinary load failure keeps the one line.
TEST_F(HandOffTest, ALoadRefusedByPolicyNamesTheFile) {
  place(L"test_main_library.dll", L"main.dll");
  const std::wstring library = target_ / L"main.dll";
  // The parent's part (the directory held and its identity exported), then the hand-off with
  // its load failing with code.
  const auto refused_hand_off = [this](const std::wstring &library, DWORD code) {
    if (!install_import_hooks()) exit(90);
    reset_launcher_state();
    wcscpy(launcher_state.target_directory, target_.path().c_str());
    if (hold_existing_target_directory() != 0) exit(91);
    export_target_identity();
    release_target_directory();
    set_refused_library_load(code);
    exit(hand_off_from_held_target(library.substr(target_.path().size() + 1).c_str(), 0, nullptr));
  };
  const DWORD refusals[] = {577, 786, 1260, 3060, 4551, 4552, 4553, 4554, 4555, 4556,
                            4557, 4558, 4559, 4580, 4581, 4582};
  for (DWORD code : refusals) {
    SCOPED_TRACE(code);
    char text[1024] = "no system text for this code";
    char *allocated = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 1033, (LPSTR)&allocated, 0, NULL);
    if (length > 0) {
      while (length > 0 && (allocated[length - 1] == '\r' || allocated[length - 1] == '\n')) length--;
      snprintf(text, sizeof text, "%.*s", (int)length, allocated);
      LocalFree(allocated);
    }
    const std::string load_line = "Error, load DLL. ([Error " + std::to_string(code) + "] " + text + ")";
    // The death test's process makes a scratch directory of its own, with its process ID in the
    // name: the line names that one's library.
    const std::string policy_line = "\\main.dll' was refused by Windows' code integrity or application control "
                                    "policy (Smart App Control, App Control for Business or AppLocker).";
    EXPECT_EXIT(refused_hand_off(library, code), ::testing::ExitedWithCode(2),
                "^" + literal_pattern(load_line) + "\r?\n'" + literal_pattern(narrow(target_.path().substr(0, target_.path().rfind(L'\\') + 1))) +
                    ".*lt_handoff_\\d+" + literal_pattern(policy_line) + "\r?\n$");
  }
  // Not a policy's refusal: the one line of before, without the file.
  for (DWORD code : {(DWORD)ERROR_BAD_EXE_FORMAT, (DWORD)ERROR_ACCESS_DENIED, (DWORD)ERROR_MOD_NOT_FOUND}) {
    SCOPED_TRACE(code);
    EXPECT_EXIT(
        refused_hand_off(library, code),
        ::testing::ExitedWithCode(2), "^Error, load DLL\\. \\(\\[Error " + std::to_string(code) + "\\] .*\\)\r?\n$");
  }
}

}  // namespace
