// The extraction run and directory creation, on payloads built in the test and read through
// open_payload_block. CreateDirectoryW, WriteFile and the heap are observed through the import
// table seam (import_hooks.h).
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "import_hooks.h"
#include "launcher/held/open_below.h"
#include "launcher/per_run/per_run.h"
#include "launcher/process/role.h"
#include "launcher/unpack/parent_folders.h"
#include "launcher/unpack/unpack.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/per_run/target_directory.h"
#include "launcher_test_support.h"
#include "payload/cache_table.h"
#include "payload/payload_reader.h"
#include "tests/support/cache_table_builder.h"

namespace {

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    reset_launcher_state();
    target_ = scratch_ / L"target";
    wcscpy(launcher_state.target_directory, target_.c_str());
  }
  void TearDown() override {
    stop_recording();
    reset_launcher_state();
  }

  // Opens a payload over entries and runs the extraction in role, recording the calls.
  int extract(const std::vector<TestEntry> &entries, LauncherRole role, int argument_count = 0,
              wchar_t **argument_vector = nullptr) {
    block_ = build_payload(entries);
    open_payload_block(block_.data(), block_.size());
    launcher_state.extraction_started = 1;
    start_recording();
    int result = run_role_on_payload(role, argument_count, argument_vector);
    stop_recording();
    if (role == ROLE_PARENT) close_payload();
    return result;
  }

  // Every entry is in the target directory, byte-identical.
  void expect_written(const std::vector<TestEntry> &entries) {
    for (const TestEntry &entry : entries) {
      std::string written;
      ASSERT_TRUE(read_file(target_ + L"\\" + entry.name, &written)) << narrow(entry.name);
      EXPECT_TRUE(written == entry.content) << narrow(entry.name);
    }
  }

  ScratchDirectory scratch_;
  std::wstring target_;
  std::vector<unsigned char> block_;
};

std::wstring profile_directory(void) {
  wchar_t home[MAX_PATH];
  EXPECT_EQ(S_OK, SHGetFolderPathW(NULL, CSIDL_PROFILE, NULL, 0, home));
  return home;
}

// The pieces in which content of a given size reaches WriteFile: at most 32,768 bytes each.
std::vector<DWORD> expected_writes(const std::vector<TestEntry> &entries) {
  std::vector<DWORD> writes;
  for (const TestEntry &entry : entries) {
    for (size_t left = entry.content.size(); left > 0;) {
      DWORD piece = left < 32768 ? (DWORD)left : 32768;
      writes.push_back(piece);
      left -= piece;
    }
  }
  return writes;
}

TEST_F(ExtractionTest, WritesTheTreeByteIdenticalInPiecesOfAtMost32768Bytes) {
  std::vector<TestEntry> entries = {
      {L"main.dll", patterned_content(4000, 1)},
      {L"empty.txt", ""},
      {L"d1\\d2\\d3\\exact.bin", patterned_content(32768, 2)},
      {L"d1\\d2\\one_more.bin", patterned_content(32769, 3)},
      {L"d1\\big.bin", patterned_content(1536 * 1024 + 7, 4)},
      {L"d1\\d2\\d3\\empty too", ""},
      {L"\x00fcml\x00e4ut \x03a9\\\x6587\x4ef6 \x0444.txt", patterned_content(100, 5)},
      {L"d1\\d2\\second.bin", patterned_content(65536, 6)},
  };
  EXPECT_EQ(0, extract(entries, ROLE_PARENT));
  expect_written(entries);
  std::vector<std::wstring> tree = list_tree(target_);
  EXPECT_EQ(12u, tree.size());  // the eight files and four directories, nothing else
  EXPECT_EQ(expected_writes(entries), recorded_write_sizes());

  // Deepest level first; levels that fail are made top-down as the walk returns; every later
  // file in a directory already made costs no call.
  // The folder above the target directory is made sure of first; the target is then made new.
  std::wstring t = target_;
  std::vector<std::wstring> expected_directories = {scratch_.path(), t};
  EXPECT_EQ(expected_directories, recorded_created_directories());
  // Below the target, each folder is made once, top-down, from the held handle of the one
  // above: a later file in a folder made already costs no make.
  std::vector<std::wstring> folders;
  for (const OpenedFile &open : recorded_opened_files())
    if ((open.flags & FILE_FLAG_BACKUP_SEMANTICS) && open.path.rfind(t + L"\\", 0) == 0) folders.push_back(open.path);
  const std::vector<std::wstring> expected_folders = {t + L"\\d1", t + L"\\d1\\d2", t + L"\\d1\\d2\\d3",
                                                      t + L"\\\x00fcml\x00e4ut \x03a9"};
  EXPECT_EQ(expected_folders, folders);
}

// A block read through open_image_payload_block gives back its pages more than a megabyte
// behind the decoder, at least a megabyte at a time. The block here lies in private pages, 100
// bytes into the first: under Wine a private page let go with MEM_RESET reads back as zeros, so
// a release that reached a byte not yet decoded would break the content or its checksum. The recorded calls show that
// the pages went at all, whole and once each.
TEST_F(ExtractionTest, AnImageBlockLetsGoOfItsPagesBehindTheDecoder) {
  std::vector<TestEntry> entries = {
      {L"main.dll", patterned_content(3 * 1024 * 1024 + 11, 7)},
      {L"d1\\second.bin", patterned_content(2 * 1024 * 1024 + 5, 8)},
      {L"d1\\d2\\third.bin", patterned_content(1024 * 1024 + 3, 9)},
  };
  std::vector<unsigned char> block = build_payload(entries);
  const size_t offset = 100;
  unsigned char *pages = (unsigned char *)VirtualAlloc(NULL, offset + block.size(),
                                                       MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(nullptr, pages);
  memcpy(pages + offset, block.data(), block.size());
  const uintptr_t block_end = (uintptr_t)(pages + offset) + block.size();

  start_recording();
  open_image_payload_block(pages + offset, block.size());
  launcher_state.extraction_started = 1;
  int result = run_role_on_payload(ROLE_PARENT);
  close_payload();
  stop_recording();
  EXPECT_EQ(0, result);
  expect_written(entries);

  // Each step is one VirtualUnlock and one MEM_RESET of the same whole pages; the steps follow
  // each other without gap or overlap from the block's first whole page on, and stay inside it.
  std::vector<ReleasedPages> releases = recorded_page_releases();
  ASSERT_EQ(0u, releases.size() % 2);
  uintptr_t expected_start = (uintptr_t)pages + 4096;
  for (size_t i = 0; i < releases.size(); i += 2) {
    const ReleasedPages &unlock = releases[i];
    const ReleasedPages &reset = releases[i + 1];
    EXPECT_EQ(RELEASE_UNLOCK, unlock.call);
    EXPECT_EQ(RELEASE_RESET, reset.call);
    EXPECT_EQ(unlock.start, reset.start);
    EXPECT_EQ(unlock.length, reset.length);
    EXPECT_EQ(expected_start, unlock.start);
    EXPECT_EQ(0u, unlock.length % 4096);
    EXPECT_GE(unlock.length, 1u << 20);
    EXPECT_LE(unlock.start + unlock.length, block_end);
    expected_start = unlock.start + unlock.length;
  }
  // All but the last two steps' worth (and the frame's last block, read after the end marker)
  // went.
  EXPECT_GE(expected_start, block_end - (2u << 20) - 262144);
  VirtualFree(pages, 0, MEM_RELEASE);
}

// A target directory that exists already was not made by this run: the open-error form names
// it and nothing in it is touched. A fixed directory, so that the death test's own process
// plants and meets the same one.
TEST_F(ExtractionTest, AnExistingTargetDirectoryIsRefusedAndLeftAsItWas) {
  const std::wstring base = L"Z:\\tmp\\ombrix_launcher_tests_existing";
  const std::wstring target = base + L"\\target";
  CreateDirectoryW(base.c_str(), NULL);
  CreateDirectoryW(target.c_str(), NULL);
  write_file(target + L"\\a.txt", std::string(5000, 'o'));

  std::vector<TestEntry> entries = {{L"a.txt", "new"}, {L"sub\\b.txt", ""}};
  EXPECT_EXIT(
      {
        wcscpy(launcher_state.target_directory, target.c_str());
        extract(entries, ROLE_PARENT);
      },
      ::testing::ExitedWithCode(2),
      "^Error, failed to open '.*ombrix_launcher_tests_existing.target' for writing\\.\n$");
  std::string content;
  ASSERT_TRUE(read_file(target + L"\\a.txt", &content));
  EXPECT_EQ(std::string(5000, 'o'), content);
  EXPECT_FALSE(is_directory(target + L"\\sub"));
  remove_tree(base);
}

std::vector<unsigned char> block_for_death_test;

std::string regex_escaped(const std::wstring &text) {
  std::string out;
  for (char c : narrow(text)) {
    if (strchr(".^$|()[]{}*+?\\", c) != NULL) out += '\\';
    out += c;
  }
  return out;
}

// Every entry is created new in a directory this run made, so a payload whose names land on one
// file ends with the open-error form naming the second entry, and the first entry's bytes stay
// as they were written: nothing is overwritten or merged. A fixed directory, so that the death
// test's own process composes the same paths; one death test per test, since its process runs
// the test's body up to it.
void expect_second_entry_refused(const std::vector<TestEntry> &entries, const std::wstring &first,
                                 const std::wstring &refused) {
  const std::wstring base = L"Z:\\tmp\\ombrix_launcher_tests_one_file";
  const std::wstring target = base + L"\\target";
  remove_tree(base);
  CreateDirectoryW(base.c_str(), NULL);
  EXPECT_EXIT(
      {
        wcscpy(launcher_state.target_directory, target.c_str());
        block_for_death_test = build_payload(entries);
        open_payload_block(block_for_death_test.data(), block_for_death_test.size());
        launcher_state.extraction_started = 1;
        run_role_on_payload(ROLE_PARENT);
      },
      ::testing::ExitedWithCode(2),
      "^Error, failed to open '.*ombrix_launcher_tests_one_file.target." + regex_escaped(refused) +
          "' for writing\\.\n$");
  std::string content;
  EXPECT_TRUE(read_file(target + L"\\" + first, &content));
  EXPECT_EQ("first", content);
  const size_t folders = first.find(L'\\') != std::wstring::npos ? 1 : 0;
  EXPECT_EQ(2u + folders, list_tree(target).size()) << "only main.dll, the first entry and its folder";
  remove_tree(base);
}

TEST_F(ExtractionTest, TheSameNameTwiceIsRefusedNotOverwritten) {
  expect_second_entry_refused({{L"main.dll", "m"}, {L"a.txt", "first"}, {L"a.txt", "second"}}, L"a.txt",
                              L"a.txt");
}

TEST_F(ExtractionTest, AFileNamedByAnotherFilesShortAliasIsRefused) {
  const std::wstring alias = short_alias(L"ABCDEFGHIJ.txt", false);
  ASSERT_NE(L"ABCDEFGHIJ.txt", alias);
  expect_second_entry_refused({{L"main.dll", "m"}, {L"ABCDEFGHIJ.txt", "first"}, {alias, "second"}},
                              L"ABCDEFGHIJ.txt", alias);
}

// The alias leads to a folder this run made under its long name; it is not taken as this run's.
TEST_F(ExtractionTest, AFolderNamedByAnotherFoldersShortAliasIsRefusedNotMerged) {
  const std::wstring alias = short_alias(L"LONGFOLDERNAME", true);
  ASSERT_NE(L"LONGFOLDERNAME", alias);
  expect_second_entry_refused(
      {{L"main.dll", "m"}, {L"LONGFOLDERNAME\\a.txt", "first"}, {alias + L"\\b.txt", "second"}},
      L"LONGFOLDERNAME\\a.txt", alias + L"\\b.txt");
}

TEST_F(ExtractionTest, APayloadWithoutEntriesCreatesNothing) {
  EXPECT_EQ(0, extract({}, ROLE_PARENT));
  EXPECT_FALSE(is_directory(target_));
  EXPECT_TRUE(recorded_created_directories().empty());
  EXPECT_TRUE(recorded_write_sizes().empty());
  EXPECT_EQ(0, created_directory_list.count);
}

// The child stops at the first name: nothing of the payload is written, no directory is made,
// and run_code's result comes back.
TEST_F(ExtractionTest, ChildRoleHandsOffWithoutWritingAnything) {
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  std::wstring library = target_ + L"\\main.dll";
  ASSERT_TRUE(CopyFileW(helper_path(L"test_main_library.dll").c_str(), library.c_str(), FALSE));
  std::string original;
  ASSERT_TRUE(read_file(library, &original));

  wchar_t first[] = L"first", second[] = L"second";
  wchar_t *arguments[] = {first, second, NULL};
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", L"7");
  set_variable(L"OMBRIX_TEST_RUN_CODE_PATH", NULL);

  // The parent's part: the directory it made, held and its identity exported.
  wcscpy(launcher_state.target_directory, target_.c_str());
  ASSERT_EQ(0u, hold_existing_target_directory());
  export_target_identity();
  release_target_directory();

  std::vector<TestEntry> entries = {{L"main.dll", "not the library"},
                                    {L"sub\\other.txt", "other"}};
  EXPECT_EQ(7, extract(entries, ROLE_CHILD, 2, arguments));
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", NULL);
  set_variable(L"OMBRIX_ONEFILE_TARGET_IDENTITY", NULL);
  release_target_directory();

  EXPECT_EQ(library, get_variable(L"OMBRIX_TEST_RUN_CODE_PATH"));
  EXPECT_TRUE(recorded_created_directories().empty());
  EXPECT_TRUE(recorded_write_sizes().empty());
  EXPECT_EQ(std::vector<std::wstring>{L"main.dll"}, list_tree(target_));
  std::string after;
  ASSERT_TRUE(read_file(library, &after));
  EXPECT_TRUE(after == original);

  HMODULE loaded = GetModuleHandleW(library.c_str());
  ASSERT_NE(nullptr, loaded);
  FreeLibrary(loaded);  // so that the scratch directory can go
}

// Building the payload is done before counting; the count covers the run alone.
long allocations_for(const std::vector<TestEntry> &entries, const std::wstring &target) {
  reset_launcher_state();
  wcscpy(launcher_state.target_directory, target.c_str());
  std::vector<unsigned char> block = build_payload(entries);
  open_payload_block(block.data(), block.size());
  start_counting_allocations();
  run_role_on_payload(ROLE_PARENT);
  long count = stop_counting_allocations();
  close_payload();
  return count;
}

// No allocation per entry beyond the folders made: 300 files in one directory cost what one file
// costs, and 300 files in 300 directories cost 299 more copies of a folder's name and the
// growth of the made folders' table (64 to 512 slots: three).
TEST_F(ExtractionTest, AllocatesNothingPerEntryBeyondTheDirectoryList) {
  // Every payload decodes to more than the decode buffer holds, so the decoder sets up its
  // streaming buffers in each run alike (a frame that fits the buffer is decoded without them).
  std::vector<TestEntry> one = {{L"dir\\file0", patterned_content(300000, 1)}};
  std::vector<TestEntry> same_directory, own_directories;
  for (int i = 0; i < 300; i++) {
    same_directory.push_back({L"dir\\file" + std::to_wstring(i), patterned_content(i * 37, i)});
    own_directories.push_back({L"dir" + std::to_wstring(i) + L"\\file", patterned_content(i * 37, i)});
  }
  long for_one = allocations_for(one, scratch_ / L"one");
  long for_same = allocations_for(same_directory, scratch_ / L"same");
  long for_own = allocations_for(own_directories, scratch_ / L"own");
  EXPECT_GE(for_one, 3);  // the seam sees allocations: at least the list's two copies and the folder's
  EXPECT_EQ(for_one, for_same);
  EXPECT_EQ(for_one + 299 + 3, for_own);
}

// A path of exactly target + "\" + name, of the given total length, with components short
// enough for the file system.
std::wstring long_component_path(size_t length) {
  std::wstring path;
  while (path.size() < length) {
    if (!path.empty()) path += L'\\';
    size_t left = length - path.size();
    size_t piece = left > 200 ? 200 : left;
    if (left > 200 && left - 200 < 2) piece = left - 2;  // never end on an empty component
    path.append(piece, L'a' + (wchar_t)(path.size() % 26));
  }
  return path;
}

// The entry's path below the target.
std::wstring extract_entry_path_of(size_t total_length, const std::wstring &scratch) {
  std::wstring target = scratch + L"\\" + long_component_path(total_length - scratch.size() - 1 - 900 - 1);
  std::wstring name = long_component_path(900);
  wcscpy(launcher_state.target_directory, target.c_str());
  std::vector<unsigned char> block = build_payload({{name, "end"}});
  open_payload_block(block.data(), block.size());
  run_role_on_payload(ROLE_PARENT);
  return target + L"\\" + name;
}

// Under Wine a Windows path maps to a Unix path below the prefix's dosdevices directory, which
// must stay below the system's 4,096 bytes: CreateFileW fails from about 4,050 units on. So a
// long path of 4,000 units is written for real, while one of exactly 4,095 units is shown to be
// composed in full and handed to the open (whose failure names it), and one unit more aborts
// before anything is opened. Runs that can end the process go into a process of their own.
class LongEntryPathTest : public ExtractionTest {
 protected:
  ScratchDirectory z_scratch_{L"lt_z", L"Z:\\tmp"};
};

TEST_F(LongEntryPathTest, WritesAnEntryPathOf4000Units) {
  const std::wstring path = extract_entry_path_of(4000, z_scratch_.path());
  EXPECT_EQ(4000u, path.size());
  std::string content;
  ASSERT_TRUE(read_file(path, &content));
  EXPECT_EQ("end", content);
  close_payload();
}

// Standard error of a run that either wrote the file (nothing said) or met the open failure
// with exactly this path (the message's line break arrives as "\r\n" in text mode).
class OpenMessageOrNothing : public ::testing::MatcherInterface<const std::string &> {
 public:
  explicit OpenMessageOrNothing(const std::wstring &path)
      : message_("Error, failed to open '" + narrow(path) + "' for writing.") {}
  bool MatchAndExplain(const std::string &text, ::testing::MatchResultListener *) const override {
    return text.empty() || text == message_ + "\n" || text == message_ + "\r\n";
  }
  void DescribeTo(std::ostream *os) const override { *os << "nothing, or " << message_; }

 private:
  std::string message_;
};

TEST_F(LongEntryPathTest, AcceptsAnEntryPathOf4095Units) {
  // A fixed directory, so that the death test's own process composes the same path.
  const std::wstring base = L"Z:\\tmp\\ombrix_launcher_tests_4095";
  CreateDirectoryW(base.c_str(), NULL);
  std::wstring target = base + L"\\" + long_component_path(4095 - base.size() - 1 - 900 - 1);
  std::wstring path = target + L"\\" + long_component_path(900);
  ASSERT_EQ(4095u, path.size());
  EXPECT_EXIT(
      {
        extract_entry_path_of(4095, base);
        // Written through the held target's handle, the file is there even where its full path
        // is past what Wine can map by name: it is looked for the same way.
        unsigned long error = 0;
        HANDLE target_handle = held_target_directory();
        const std::wstring name = path.substr(wcslen(launcher_state.target_directory) + 1);
        HANDLE file = open_below({target_handle, name.c_str(), name.size(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false},
                                 &error);
        exit(file != NULL ? 0 : 1);
      },
      [](int status) { return status == 0 || status == 2; },
      ::testing::MakeMatcher(new OpenMessageOrNothing(path)));
  remove_tree_through_unix(base);
}

TEST_F(LongEntryPathTest, AbortsOnAnEntryPathOf4096Units) {
  EXPECT_EXIT(extract_entry_path_of(4096, z_scratch_.path()),
              [](int status) { return status == 3; }, "");
}

TEST_F(ExtractionTest, AFileInTheWayOfADirectoryGivesTheOpenMessage) {
  // The payload's own file is in the way: not a directory this run made, so the open below it
  // fails.
  EXPECT_EXIT(extract({{L"blocker", "a file"}, {L"blocker\\inside.txt", "x"}}, ROLE_PARENT),
              ::testing::ExitedWithCode(2),
              "^Error, failed to open '.*blocker.inside\\.txt' for writing\\.\n$");
}

// An unpack given a cache table into a root the caller made and holds (the cache's staging
// folder): every entry must be the table's next record, of its size, and no record may be left.
struct TableCase {
  const char *what;
  std::vector<TestEntry> payload;
  std::vector<TestEntry> table;  // the entries the table is built from
  bool matches;
};

class UnpackAgainstTableTest : public ExtractionTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(UnpackAgainstTableTest, WritesOnlyWhatTheTableNames) {
  const TableCase &c = GetParam();
  std::vector<PayloadEntry> recorded;
  for (const TestEntry &entry : c.table) {
    recorded.push_back({std::u16string(entry.name.begin(), entry.name.end()),
                        Bytes(entry.content.begin(), entry.content.end())});
  }
  Bytes table_bytes = cache_table(recorded, CACHE_CHECK_FULL, u"{TEMP}\\cache");
  CacheTable table{};
  ASSERT_TRUE(parse_cache_table(table_bytes.data(), table_bytes.size(), &table));
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  HeldDirectory root = {};
  root.handle = CreateFileW(target_.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, root.handle);
  block_ = build_payload(c.payload);
  UnpackRequest request = {target_.c_str(), &root, NULL, &table};
  UnpackFailure failure;
  if (c.matches) {
    open_payload_block(block_.data(), block_.size());
    EXPECT_TRUE(unpack_payload(&request, &failure));
    close_payload();
    expect_written(c.payload);
  } else {
    EXPECT_EXIT(
        {
          // The fatal line goes to stdout; the death test reads stderr.
          fflush(stdout);
          _dup2(_fileno(stderr), _fileno(stdout));
          open_payload_block(block_.data(), block_.size());
          unpack_payload(&request, &failure);
          exit(0);
        },
        ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\n$");
  }
  CloseHandle(root.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackAgainstTableTest,
    ::testing::Values(
        TableCase{"same", {{L"main.dll", "m"}, {L"d\\a.txt", "abc"}}, {{L"main.dll", "m"}, {L"d\\a.txt", "abc"}}, true},
        TableCase{"other_name", {{L"main.dll", "m"}, {L"d\\b.txt", "abc"}}, {{L"main.dll", "m"}, {L"d\\a.txt", "abc"}},
                  false},
        TableCase{"other_case", {{L"main.dll", "m"}, {L"A.txt", "abc"}}, {{L"main.dll", "m"}, {L"a.txt", "abc"}}, false},
        TableCase{"longer_name", {{L"main.dll", "m"}, {L"a.txt2", "abc"}}, {{L"main.dll", "m"}, {L"a.txt", "abc"}},
                  false},
        TableCase{"other_size", {{L"main.dll", "m"}, {L"a.txt", "abcd"}}, {{L"main.dll", "m"}, {L"a.txt", "abc"}},
                  false},
        TableCase{"record_left", {{L"main.dll", "m"}}, {{L"main.dll", "m"}, {L"a.txt", "abc"}}, false},
        TableCase{"entry_beyond", {{L"main.dll", "m"}, {L"a.txt", "abc"}}, {{L"main.dll", "m"}}, false}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return std::string(info.param.what); });

class DirectoryTest : public ExtractionTest {};

TEST_F(DirectoryTest, SeedsTheListWithTheProfileDirectoryOnTheFirstCall) {
  std::wstring home = profile_directory();
  EXPECT_TRUE(ensure_directory(scratch_.path().c_str()));
  ASSERT_EQ(2, created_directory_list.count);
  EXPECT_EQ(home, created_directory_list.paths[0]);
  EXPECT_EQ(scratch_.path(), created_directory_list.paths[1]);

  start_recording();
  EXPECT_TRUE(ensure_directory(home.c_str()));
  std::wstring above_home = home.substr(0, home.find_last_of(L'\\'));
  EXPECT_TRUE(ensure_directory(above_home.c_str()));  // exists, but is not known in advance
  stop_recording();
  EXPECT_EQ(std::vector<std::wstring>{above_home}, recorded_created_directories());
}

TEST_F(DirectoryTest, CreatesEachLevelOnceAndSkipsKnownDirectories) {
  std::wstring t = target_;
  start_recording();
  EXPECT_TRUE(ensure_parent_directories((t + L"\\a\\b\\c\\f.txt").c_str()));
  EXPECT_TRUE(ensure_parent_directories((t + L"\\a\\b\\c\\g.txt").c_str()));
  EXPECT_TRUE(ensure_parent_directories((t + L"\\a\\b\\x\\h.txt").c_str()));
  EXPECT_TRUE(ensure_parent_directories((t + L"\\a\\i.txt").c_str()));
  stop_recording();
  std::vector<std::wstring> expected = {
      t + L"\\a\\b\\c", t + L"\\a\\b", t + L"\\a", t,  // fail, fail, fail, made
      t + L"\\a", t + L"\\a\\b", t + L"\\a\\b\\c",     // made top-down
      t + L"\\a\\b\\x",                                // one new level, one call
  };
  EXPECT_EQ(expected, recorded_created_directories());
  EXPECT_TRUE(is_directory(t + L"\\a\\b\\c"));
  EXPECT_TRUE(is_directory(t + L"\\a\\b\\x"));
  // The comparison with the list is exact: another letter case is another text and reaches
  // CreateDirectoryW, whose ERROR_ALREADY_EXISTS counts above a root.
  start_recording();
  EXPECT_TRUE(ensure_directory((t + L"\\A").c_str()));
  stop_recording();
  EXPECT_EQ(std::vector<std::wstring>{t + L"\\A"}, recorded_created_directories());
}

TEST_F(DirectoryTest, NeverPassesADriveDesignatorToCreateDirectory) {
  DWORD drives = GetLogicalDrives();
  wchar_t letter = L'Q';
  while (letter > L'D' && (drives & (1u << (letter - L'A')))) letter--;
  ASSERT_FALSE(drives & (1u << (letter - L'A'))) << "no unused drive letter";
  std::wstring drive = std::wstring(1, letter) + L":";

  start_recording();
  EXPECT_FALSE(ensure_parent_directories((drive + L"\\missing\\deeper\\f.txt").c_str()));
  EXPECT_TRUE(ensure_directory(drive.c_str()));
  stop_recording();
  std::vector<std::wstring> expected = {drive + L"\\missing\\deeper", drive + L"\\missing",
                                        drive + L"\\missing", drive + L"\\missing\\deeper"};
  EXPECT_EQ(expected, recorded_created_directories());
}

TEST_F(DirectoryTest, AFullListRecordsNothingMoreAndFallsBackOnAlreadyExists) {
  for (int i = 0; i < CREATED_DIRECTORY_LIMIT; i++) {
    created_directory_list.paths[i] = _wcsdup((L"X:\\placeholder" + std::to_wstring(i)).c_str());
  }
  created_directory_list.count = CREATED_DIRECTORY_LIMIT;
  std::wstring directory = scratch_ / L"late";
  start_recording();
  EXPECT_TRUE(ensure_directory(directory.c_str()));
  EXPECT_TRUE(ensure_directory(directory.c_str()));
  stop_recording();
  EXPECT_EQ(CREATED_DIRECTORY_LIMIT, created_directory_list.count);
  EXPECT_EQ(2u, recorded_created_directories().size());
  EXPECT_TRUE(is_directory(directory));
}

TEST_F(DirectoryTest, ADirectoryThatCannotBeMadeIsFalse) {
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  ASSERT_TRUE(write_file(target_ + L"\\file", "x"));
  // Below a file nothing can be created, whichever way the walk goes.
  EXPECT_FALSE(ensure_parent_directories((target_ + L"\\file\\sub\\f.txt").c_str()));
}

}  // namespace
