// The target directory's protection and the checks that keep lower-rights code from steering
// the launcher: the descriptor and share modes it asks for (seen through the import table seam,
// since Wine keeps no security descriptors on files), a target directory that exists already,
// subfolders it did not make, entry names that lead out, the held directory handle, the
// child's refusal of a target that is no plain directory, and the random token's source.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include "import_hooks.h"
#include "launcher/per_run/per_run.h"
#include "launcher/process/role.h"
#include "launcher/unpack/unpack.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/per_run/target_directory.h"
#include "launcher_test_support.h"
#include "paths/path_spec.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

namespace {

// The open-error form for a path ending in tail. A death test's own process makes a scratch
// directory of its own, so only the end of the path is the same in both processes.
class OpenMessageEndingIn : public ::testing::MatcherInterface<const std::string &> {
 public:
  explicit OpenMessageEndingIn(const std::string &tail) : tail_(tail + "' for writing.") {}
  bool MatchAndExplain(const std::string &text, ::testing::MatchResultListener *) const override {
    const std::string head = "Error, failed to open '";
    for (const char *end : {"\n", "\r\n"}) {
      std::string whole = tail_ + end;
      if (text.rfind(head, 0) == 0 && text.size() > head.size() + whole.size() &&
          text.compare(text.size() - whole.size(), whole.size(), whole) == 0 &&
          text.find('\n') == text.size() - 1)
        return true;
    }
    return false;
  }
  void DescribeTo(std::ostream *os) const override { *os << "Error, failed to open '..." << tail_; }

 private:
  std::string tail_;
};

const wchar_t USER[] = L"S-1-5-21-1-2-3-1000";
const wchar_t CONTAINER[] = L"S-1-15-2-1-2-3-4-5-6-7";
const wchar_t HIGH[] = L"S-1-16-12288";
const wchar_t MEDIUM[] = L"S-1-16-8192";

class TargetDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    reset_launcher_state();
    target_ = scratch_ / L"onefile_target";
    wcscpy(launcher_state.target_directory, target_.c_str());
  }
  void TearDown() override {
    stop_recording();
    reset_launcher_state();
  }
  ScratchDirectory scratch_{L"lt_target"};
  std::wstring target_;
};

// For each kind of token: the DACL and label handed to CreateDirectoryW, the directory made, and
// the handle held on it without delete sharing, through which it cannot be renamed.
TEST_F(TargetDirectoryTest, AsksForAProtectedDescriptorFittingTheToken) {
  struct Case {
    const char *label;
    TargetSecurityFacts facts;
    const wchar_t *dacl;
    const wchar_t *label_ace;
  } cases[] = {
      {"elevated", {true, USER, NULL, HIGH}, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       L"ML;OICI;NW;S-1-16-12288"},
      {"not elevated", {false, USER, NULL, MEDIUM}, L"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1000)",
       L"ML;OICI;NW;S-1-16-8192"},
      {"not elevated, in an AppContainer", {false, USER, CONTAINER, L"S-1-16-4096"},
       L"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1000)(A;OICI;FA;;;S-1-15-2-1-2-3-4-5-6-7)",
       L"ML;OICI;NW;S-1-16-4096"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    start_recording();
    create_target_directory_as(c.facts);
    stop_recording();
    std::vector<CreatedDirectory> requests = recorded_directory_requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(target_, requests[0].path);
    EXPECT_TRUE(requests[0].has_descriptor);
    EXPECT_EQ(std::wstring(c.dacl), requests[0].dacl);
    EXPECT_EQ(std::wstring(c.label_ace), requests[0].label);

    EXPECT_TRUE(is_directory(target_));
    HANDLE held = held_target_directory();
    ASSERT_NE((HANDLE)NULL, held);
    std::vector<OpenedFile> opens = recorded_opened_files();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(target_, opens[0].path);
    EXPECT_EQ(0u, opens[0].share_mode & FILE_SHARE_DELETE);
    EXPECT_NE(0u, opens[0].access & FILE_LIST_DIRECTORY) << "attribute access alone is not shared";
    EXPECT_EQ((DWORD)(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), opens[0].flags);
    EXPECT_FALSE(MoveFileW(target_.c_str(), (target_ + L"_moved").c_str()));
    EXPECT_FALSE(is_directory(target_ + L"_moved"));

    release_target_directory();
    EXPECT_EQ((HANDLE)NULL, held_target_directory());
    release_target_directory();  // a second release (the other thread's) does nothing
    EXPECT_TRUE(RemoveDirectoryW(target_.c_str())) << GetLastError();
  }
}

TEST_F(TargetDirectoryTest, TheProcessTokenGivesTheFactsOfThisProcess) {
  TargetSecurityFacts facts;
  read_token_facts(&facts);
  HANDLE token = NULL;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation;
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  unsigned char buffer[512];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  wchar_t *user = NULL;
  ASSERT_TRUE(ConvertSidToStringSidW(((TOKEN_USER *)buffer)->User.Sid, &user));
  CloseHandle(token);
  EXPECT_EQ(elevation.TokenIsElevated != 0, facts.elevated);
  EXPECT_STREQ(user, facts.user_sid);
  EXPECT_EQ(0, wcsncmp(facts.integrity_sid, L"S-1-16-", 7)) << narrow(facts.integrity_sid);
  EXPECT_EQ(NULL, facts.app_container);
  LocalFree(user);
}

TEST_F(TargetDirectoryTest, TextThatDoesNotFitIsNoDescriptor) {
  TargetSecurityFacts facts = {false, USER, NULL, MEDIUM};
  wchar_t sddl[TARGET_SDDL_CAPACITY];
  ASSERT_TRUE(compose_target_sddl(facts, sddl, TARGET_SDDL_CAPACITY));
  size_t length = wcslen(sddl);
  EXPECT_TRUE(compose_target_sddl(facts, sddl, length + 1));
  EXPECT_FALSE(compose_target_sddl(facts, sddl, length));
}

// A directory of the target's name that is there already was planted: the open-error form names
// it, whether it is a directory (empty or not) or a file.
TEST_F(TargetDirectoryTest, AnExistingTargetDirectoryEndsTheRun) {
  struct Plant {
    const char *label;
    bool directory;
  } plants[] = {{"a directory", true}, {"a file", false}};
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.label);
    if (plant.directory) {
      ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
      ASSERT_TRUE(write_file(target_ + L"\\main.dll", "planted"));
    } else {
      ASSERT_TRUE(write_file(target_, "planted"));
    }
    EXPECT_EXIT(create_target_directory(), ::testing::ExitedWithCode(2),
                ::testing::MakeMatcher(new OpenMessageEndingIn("\\onefile_target")));
    remove_tree(target_);
  }
}

// The parent's extraction: the target directory gets the descriptor and is the only folder
// made by path; every folder and file below it is made new relative to a held handle (the
// target's, or its folder's), its subfolders inheriting the descriptor; files without any
// sharing, folders without delete sharing.
TEST_F(TargetDirectoryTest, ExtractionMakesTheTargetProtectedAndEverythingBelowNewThroughHandles) {
  std::vector<TestEntry> entries = {{L"main.dll", "m"}, {L"sub\\deeper\\a.txt", "a"}, {L"sub\\b.txt", "b"}};
  std::vector<unsigned char> block = build_payload(entries);
  open_payload_block(block.data(), block.size());
  launcher_state.extraction_started = 1;
  start_recording();
  run_role_on_payload(ROLE_PARENT);
  stop_recording();
  close_payload();

  std::vector<CreatedDirectory> requests;
  for (const CreatedDirectory &request : recorded_directory_requests()) {
    if (request.path == target_ || request.path.rfind(target_ + L"\\", 0) == 0) requests.push_back(request);
    else EXPECT_FALSE(request.has_descriptor) << narrow(request.path);
  }
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(target_, requests[0].path);
  EXPECT_TRUE(requests[0].has_descriptor);
  EXPECT_EQ(0u, requests[0].dacl.rfind(L"D:P(", 0)) << narrow(requests[0].dacl);

  std::vector<std::wstring> made;
  for (const OpenedFile &open : recorded_opened_files()) {
    if (open.path == target_ || open.path.rfind(target_ + L"\\", 0) != 0) continue;
    made.push_back(open.path.substr(target_.size() + 1));
    EXPECT_EQ((DWORD)CREATE_NEW, open.disposition) << narrow(open.path);
    EXPECT_NE(0u, open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << narrow(open.path);
    if (open.flags & FILE_FLAG_BACKUP_SEMANTICS) EXPECT_EQ((DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE), open.share_mode);
    else EXPECT_EQ(0u, open.share_mode) << narrow(open.path);
  }
  // One make per folder, each from the one above: sub is met again through its held handle.
  const std::vector<std::wstring> expected = {L"main.dll", L"sub", L"sub\\deeper", L"sub\\deeper\\a.txt", L"sub\\b.txt"};
  EXPECT_EQ(expected, made);
  std::string content;
  EXPECT_TRUE(read_file(target_ + L"\\sub\\deeper\\a.txt", &content) && content == "a");
  EXPECT_NE((HANDLE)NULL, held_target_directory());
}

// In both roles, a name that leads out ends the run with the decode message, and nothing is
// written outside the target directory (in the parent, not even the entries before it). A fixed
// directory, so that the death test's own process composes the same paths.
TEST_F(TargetDirectoryTest, AnEntryNameThatLeadsOutGivesTheDecodeMessage) {
  const std::wstring base = L"Z:\\tmp\\ombrix_launcher_tests_escape";
  const std::wstring target = base + L"\\target";
  remove_tree(base);
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), NULL));
  const wchar_t *names[] = {L"..\\escaped.txt", L"sub\\..\\..\\escaped.txt", L"sub/../../escaped.txt"};
  for (const wchar_t *name : names) {
    SCOPED_TRACE(narrow(name));
    for (LauncherRole role : {ROLE_PARENT, ROLE_CHILD}) {
      std::vector<TestEntry> entries = {{L"main.dll", "m"}, {name, "escaped"}};
      if (role == ROLE_CHILD) entries = {{name, "escaped"}, {L"main.dll", "m"}};
      std::vector<unsigned char> block = build_payload(entries);
      EXPECT_EXIT(
          {
            reset_launcher_state();
            wcscpy(launcher_state.target_directory, target.c_str());
            open_payload_block(block.data(), block.size());
            launcher_state.extraction_started = 1;
            run_role_on_payload(role);
          },
          ::testing::ExitedWithCode(2), "");
      EXPECT_FALSE(is_file(base + L"\\escaped.txt"));
      EXPECT_EQ(role == ROLE_PARENT, is_file(target + L"\\main.dll"));
      remove_tree(target);
    }
  }
  remove_tree(base);
}

// The child opens the target directory before loading anything from it; what is not a plain
// directory is refused with the load message.
TEST_F(TargetDirectoryTest, TheChildRefusesATargetThatIsNoDirectory) {
  ASSERT_TRUE(write_file(target_, "a file where the directory should be"));
  EXPECT_EQ((unsigned long)ERROR_DIRECTORY, hold_existing_target_directory());
  EXPECT_EQ((HANDLE)NULL, held_target_directory());
  DeleteFileW(target_.c_str());
  EXPECT_NE(0ul, hold_existing_target_directory());  // missing
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  EXPECT_EQ(0ul, hold_existing_target_directory());
  EXPECT_NE((HANDLE)NULL, held_target_directory());
}

LONG WINAPI seed_one(void *, unsigned char *buffer, ULONG size, ULONG flags) {
  if (size != 4 || flags != 2) return 0xC000000D;  // STATUS_INVALID_PARAMETER
  memcpy(buffer, "\x01\x00\x00\x00", 4);
  return 0;
}
LONG WINAPI generator_fails(void *, unsigned char *, ULONG, ULONG) { return 0xC0000001; }

// A fresh token comes from the system's generator (here answering with seed 1, whose token is
// known), and a generator that fails ends the process instead of giving a guessable token.
TEST(RandomToken, AFreshTokenIsSeededByTheSystemGenerator) {
  ASSERT_TRUE(install_import_hooks());
  bool had = false;
  std::wstring saved = get_variable(L"OMBRIX_ONEFILE_RANDOM", &had);
  set_variable(L"OMBRIX_ONEFILE_RANDOM", NULL);
  set_random_generator_override(seed_one);
  wchar_t token[64];
  bool expanded = expand_path_spec(token, L"{RANDOM}", 64);
  set_random_generator_override(NULL);
  EXPECT_TRUE(expanded);
  EXPECT_STREQ(L"IQHFT9HQGrI", token);

  set_variable(L"OMBRIX_ONEFILE_RANDOM", NULL);
  EXPECT_EXIT(
      {
        set_random_generator_override(generator_fails);
        expand_path_spec(token, L"{RANDOM}", 64);
      },
      [](int status) { return status == 3; }, "");

  // The real generator: two draws in a row differ and keep the token's form.
  wchar_t first[64], second[64];
  ASSERT_TRUE(expand_path_spec(first, L"{RANDOM}", 64));
  set_variable(L"OMBRIX_ONEFILE_RANDOM", NULL);
  ASSERT_TRUE(expand_path_spec(second, L"{RANDOM}", 64));
  EXPECT_EQ(11u, wcslen(first));
  EXPECT_STRNE(first, second);
  set_variable(L"OMBRIX_ONEFILE_RANDOM", had ? saved.c_str() : NULL);
}

}  // namespace
