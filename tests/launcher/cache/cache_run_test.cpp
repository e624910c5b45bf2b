// The cache run (launcher/cache.h) in this process, on a payload and cache table that the test
// places where ombrix-pack would: it fills in this program's placement record, so open_payload
// and placed_cache_table find them as in a packed exe. Disk writes fail as on a full disk
// through the import table seam (import_hooks.h). The whole run from a packed exe is in
// tests/e2e/cache_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>

#include <regex>

#include "import_hooks.h"
#include "launcher/cache/cache.h"
#include "launcher/per_run/per_run.h"
#include "launcher/process/role.h"
#include "launcher/unpack/unpack.h"
#include "launcher/shared/launcher_state.h"
#include "launcher_test_support.h"
#include "payload/cache_table.h"
#include "payload/payload_placement.h"
#include "payload/payload_reader.h"
#include "tests/support/cache_table_builder.h"

extern "C" const unsigned char __ImageBase[];
extern "C" const volatile PayloadPlacement ombrix_payload_placement;

namespace {

// The record holds offsets from the image base, so what it points to lies in this program's
// image: its zero-filled data. The reader lets pages go once it is 2 MiB into a block, which
// would empty these private pages, so block and table stay below that.
const size_t PLACED_CAPACITY = 2 << 20;
alignas(4096) unsigned char placed_bytes[PLACED_CAPACITY];

void write_placement(uint32_t options, uint32_t payload_rva, uint64_t payload_size, uint32_t table_rva,
                     uint32_t table_size) {
  PayloadPlacement *record = (PayloadPlacement *)&ombrix_payload_placement;
  DWORD protection = 0;
  ASSERT_TRUE(VirtualProtect(record, sizeof *record, PAGE_READWRITE, &protection));
  record->options = options;
  record->payload_rva = payload_rva;
  record->payload_size = payload_size;
  record->cache_table_rva = table_rva;
  record->cache_table_size = table_size;
  VirtualProtect(record, sizeof *record, protection, &protection);
}

void place(const Bytes &block, const Bytes &table) {
  size_t table_offset = (block.size() + 7) & ~(size_t)7;
  ASSERT_LT(table_offset + table.size(), PLACED_CAPACITY);
  memcpy(placed_bytes, block.data(), block.size());
  memcpy(placed_bytes + table_offset, table.data(), table.size());
  uint32_t rva = (uint32_t)(placed_bytes - __ImageBase);
  write_placement(OMBRIX_OPTION_CACHE, rva, block.size(), rva + (uint32_t)table_offset, (uint32_t)table.size());
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

const std::vector<TestEntry> ENTRIES = {
    {L"main.dll", "MZ main library"},
    {L"dep.dll", "MZ dependency"},
    {L"data\\table.bin", patterned_content(300000, 7)},
    {L"data\\deep\\empty.txt", ""},
    {L"data\\deep\\notes.txt", "notes"},
};

class CacheRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    reset_launcher_state();
    place_payload(ENTRIES);
  }

  // A payload of files and its full-check cache table (folder: cache_), placed as the packer
  // places them.
  void place_payload(const std::vector<TestEntry> &files) {
    std::vector<PayloadEntry> entries;
    for (const TestEntry &entry : files) {
      entries.push_back({std::u16string(entry.name.begin(), entry.name.end()), bytes_of(entry.content)});
    }
    std::wstring spec = cache_;
    table_ = cache_table(entries, CACHE_CHECK_FULL, std::u16string(spec.begin(), spec.end()), {true, true});
    place(build_payload(files), table_);
  }

  // The entry the placed payload asks for, laid out as a start would leave it.
  std::wstring lay_out_entry() {
    CacheTable table{};
    EXPECT_TRUE(parse_cache_table(table_.data(), table_.size(), &table));
    wchar_t name[33];
    for (int i = 0; i < 16; i++) _snwprintf(name + 2 * i, 3, L"%02x", table.digest[i]);
    std::wstring entry = cache_ + L"\\" + name;
    CreateDirectoryW(cache_.c_str(), NULL);
    for (const TestEntry &file : ENTRIES) {
      std::wstring path = entry + L"\\" + file.name;
      for (size_t at = cache_.size(); (at = path.find(L'\\', at + 1)) != std::wstring::npos;) {
        CreateDirectoryW(path.substr(0, at).c_str(), NULL);
      }
      EXPECT_TRUE(write_file(path, file.content));
    }
    return entry;
  }
  void TearDown() override {
    set_refused_open(L"");
    set_disk_budget(-1);
    stop_recording();
    write_placement(0, 0, 0, 0, 0);
    reset_launcher_state();
  }

  ScratchDirectory scratch_{L"lt_cache_run"};
  std::wstring cache_ = scratch_ / L"cache";
  Bytes table_;
};

// A disk that fills while the first start unpacks: the write fails, the staging folder goes
// with what was written into it, nothing is published, and the run is left to the per-run mode
// (false), which then unpacks the same payload from its start into a directory of its own.
// The disk fills at the first write, inside a file in a folder, and at the last byte.
TEST_F(CacheRunTest, ADiskThatFillsDuringTheFirstUnpackPublishesNothingAndLeavesTheRunPerRun) {
  long long total = 0;
  for (const TestEntry &entry : ENTRIES) total += (long long)entry.content.size();
  struct Case {
    const char *label;
    long long budget;
  } cases[] = {
      {"the first write", 0},
      {"inside a file in a folder", 15 + 13 + 100000},
      {"the last byte", total - 1},
  };
  const std::wregex staging_name(L"[0-9a-f]{32}_[0-9]{1,10}_[A-Za-z0-9_-]{11}");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    reset_launcher_state();
    set_disk_budget(c.budget);
    start_recording();
    int status = -1;
    EXPECT_FALSE(run_from_cache(0, nullptr, NULL, &status));
    stop_recording();
    EXPECT_EQ(set_disk_budget(-1), 1) << "exactly one write failed, and nothing was written after it";
    EXPECT_EQ(status, -1);

    bool staged = false;
    for (const std::wstring &made : recorded_created_directories()) {
      size_t cut = made.rfind(L'\\');
      staged |= made.substr(0, cut) == cache_ && std::regex_match(made.substr(cut + 1), staging_name);
    }
    EXPECT_TRUE(staged) << "the unpack went into a staging folder";
    EXPECT_TRUE(is_directory(cache_));
    EXPECT_EQ(list_tree(cache_), std::vector<std::wstring>()) << "no entry, no staging";
    EXPECT_EQ(launcher_state.target_directory[0], L'\0');

    // The per-run mode's unpack of the same placed payload.
    std::wstring target = scratch_ / (L"run " + widen(c.label));
    wcscpy(launcher_state.target_directory, target.c_str());
    open_payload();
    EXPECT_EQ(run_role_on_payload(ROLE_PARENT), 0);
    close_payload();
    for (const TestEntry &entry : ENTRIES) {
      std::string written;
      ASSERT_TRUE(read_file(target + L"\\" + entry.name, &written)) << narrow(entry.name);
      EXPECT_TRUE(written == entry.content) << narrow(entry.name);
    }
    EXPECT_EQ(list_tree(cache_), std::vector<std::wstring>());
  }
}

// Another process changes the staging folder once its files are written (here at the moment the
// unpack makes its last file: dep.dll, written before, goes): the check before the publish,
// which walks from the staging folder's own handle, sees it, the folder is never published; it
// goes, and the run is left to the per-run mode, with nothing of it in the cache folder.
int last_file_makes;

bool remove_a_file_at_the_last_make(const wchar_t *path, DWORD, DWORD) {
  static const std::wregex last(L"(.*\\\\[0-9a-f]{32}_[0-9]{1,10}_[A-Za-z0-9_-]{11})\\\\data\\\\deep\\\\notes\\.txt");
  std::wcmatch found;
  if (!std::regex_match(path, found, last)) return false;
  last_file_makes++;
  return DeleteFileW((found[1].str() + L"\\dep.dll").c_str()) != FALSE;
}

TEST_F(CacheRunTest, AStagingFolderChangedAfterItsFilesAreWrittenIsNeverPublished) {
  last_file_makes = 0;
  set_open_action(remove_a_file_at_the_last_make);
  int status = -1;
  EXPECT_FALSE(run_from_cache(0, nullptr, NULL, &status));
  set_open_action(NULL);
  EXPECT_EQ(last_file_makes, 1) << "the last file was made once, in the staging folder";
  EXPECT_EQ(status, -1);
  EXPECT_EQ(list_tree(cache_), std::vector<std::wstring>()) << "nothing published, no staging left";
}

// An old entry (another content's) swapped for a link to an outside folder between the cache
// sweep's listing and its claim: the claim refuses it and the outside folder is left alone. The
// run goes on to the application, a real main library here (its run_code gives 5).
TEST_F(CacheRunTest, AnOldEntrySwappedForALinkAfterTheSweepsListingLeavesTheLinksTargetAlone) {
  std::string library;
  ASSERT_TRUE(read_file(helper_path(L"test_main_library.dll"), &library));
  const std::vector<TestEntry> runnable = {{L"main.dll", library}, {L"data\\notes.txt", "notes"}};
  place_payload(runnable);
  ScratchDirectory outside(L"lt_cache_outside");
  ASSERT_TRUE(write_file(outside / L"keep.txt", "keep me"));
  ASSERT_TRUE(CreateDirectoryW(cache_.c_str(), NULL));
  const LinkSwap swap = {cache_ + L"\\ffffffffffffffffffffffffffffffff", cache_ + L"\\aside", outside.path()};
  ASSERT_TRUE(CreateDirectoryW(swap.candidate.c_str(), NULL));
  ASSERT_TRUE(write_file(swap.candidate + L"\\old.txt", "an older version"));
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", L"5");
  arm_link_swap(swap);
  int status = -1;
  EXPECT_TRUE(run_from_cache(0, nullptr, NULL, &status));
  set_open_action(NULL);
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", NULL);
  EXPECT_EQ(status, 5);
  expect_link_swap_refused(swap);
  std::string old;
  EXPECT_TRUE(read_file(swap.aside + L"\\old.txt", &old) && old == "an older version");
}

// Another start's rename or claim of the entry in its last step: its handle (delete access, no
// delete sharing) makes the entry's open meet a sharing violation for a moment. The check looks
// again a moment later instead of taking the entry for one that differs (whose claim would fail
// the same way and leave the run per run): the run goes on from the cache.
HANDLE acting_on_entry;
std::wstring busy_entry;

DWORD WINAPI let_go_of_the_entry(void *) {
  Sleep(50);
  CloseHandle(acting_on_entry);
  return 0;
}

bool act_on_the_entry_at_its_first_open(const wchar_t *path, DWORD, DWORD) {
  size_t length = wcslen(path), name = busy_entry.size() - busy_entry.rfind(L'\\');
  if (length < name || busy_entry.compare(busy_entry.size() - name, name, path + length - name) != 0) return false;
  set_open_action(NULL);  // the open below goes through the same hook
  acting_on_entry = CreateFileW(busy_entry.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (acting_on_entry != INVALID_HANDLE_VALUE) CloseHandle(CreateThread(NULL, 0, let_go_of_the_entry, NULL, 0, NULL));
  return true;
}

TEST_F(CacheRunTest, AnEntryAnotherProcessActsOnForAMomentIsLookedAtAgain) {
  std::string library;
  ASSERT_TRUE(read_file(helper_path(L"test_main_library.dll"), &library));
  const std::vector<TestEntry> runnable = {{L"main.dll", library}, {L"data\\notes.txt", "notes"}};
  place_payload(runnable);
  int status = -1;
  // The first start unpacks and publishes; the second finds the entry busy at its first look.
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", L"5");
  ASSERT_TRUE(run_from_cache(0, nullptr, NULL, &status));
  const std::vector<std::wstring> names = list_tree(cache_);
  ASSERT_FALSE(names.empty());
  busy_entry = cache_ + L"\\" + names[0].substr(0, names[0].find(L'\\'));
  reset_launcher_state();
  status = -1;
  set_open_action(act_on_the_entry_at_its_first_open);
  EXPECT_TRUE(run_from_cache(0, nullptr, NULL, &status)) << "the run went per run";
  set_open_action(NULL);
  set_variable(L"OMBRIX_TEST_RUN_CODE_RESULT", NULL);
  EXPECT_NE(acting_on_entry, INVALID_HANDLE_VALUE) << "the entry was acted on at its first open";
  EXPECT_EQ(status, 5);
}

// An entry another process holds for as long as it likes (list access without sharing, or
// delete access): the start looks again for about 100 ms, once, then leaves it to the per-run
// mode (false) without touching the entry and without a word. A second start of the same
// process waits no more than the first.
TEST_F(CacheRunTest, AnEntryHeldByAnotherProcessCostsOneBriefWaitAndIsLeftAlone) {
  const std::wstring entry = lay_out_entry();
  const std::vector<std::wstring> laid_out = list_tree(entry);
  struct Hold {
    const char *what;
    DWORD access, share;
  } holds[] = {{"list access, no sharing", FILE_LIST_DIRECTORY, 0},
               {"delete access", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}};
  for (const Hold &hold : holds) {
    SCOPED_TRACE(hold.what);
    HANDLE held = CreateFileW(entry.c_str(), hold.access, hold.share, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (int start = 0; start < 2; start++) {
      reset_launcher_state();
      set_disk_budget(0);
      start_recording();
      int status = -1;
      EXPECT_FALSE(run_from_cache(0, nullptr, NULL, &status));
      stop_recording();
      EXPECT_EQ(set_disk_budget(-1), 0) << "nothing was written";
      DWORD slept = 0;
      for (DWORD sleep : recorded_sleeps()) slept += sleep;
      EXPECT_GT(slept, 0u) << "the busy entry was looked at again";
      EXPECT_LE(slept, 100u) << "one brief wait";
    }
    CloseHandle(held);
    EXPECT_EQ(list_tree(entry), laid_out);
    EXPECT_EQ(list_tree(cache_).size(), laid_out.size() + 1) << "nothing beside the entry";
  }
}

// Two names that reach one folder of the staging folder (a folder and its 8.3 alias): the
// second entry is not written through the first one's folder, nothing is published, and the
// run is left to the per-run mode, whose unpack refuses the same payload (extraction_test.cpp).
TEST_F(CacheRunTest, NamesThatReachOneFolderPublishNothing) {
  const std::wstring alias = short_alias(L"LONGFOLDERNAME", true);
  ASSERT_NE(alias, L"LONGFOLDERNAME");
  const std::vector<TestEntry> merged = {
      {L"main.dll", "MZ main library"}, {L"LONGFOLDERNAME\\a.txt", "first"}, {alias + L"\\b.txt", "second"}};
  place_payload(merged);
  int status = -1;
  EXPECT_FALSE(run_from_cache(0, nullptr, NULL, &status));
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(is_directory(cache_));
  EXPECT_EQ(list_tree(cache_), std::vector<std::wstring>()) << "no entry, no staging";
}

// An entry whose check runs out of handles (under Wine the server's open-file limit, which an
// entry of 20,000 files passes) was not found to differ, and another unpack would run out the
// same way: the run goes per run at once, and the entry stays as it was, held by nothing. The
// handles run out at the entry itself, at a folder in it and at a file in a folder.
TEST_F(CacheRunTest, AnEntryThatCannotBeHeldForWantOfHandlesStaysAndTheRunGoesPerRun) {
  const std::wstring entry = lay_out_entry();
  const std::vector<std::wstring> laid_out = list_tree(entry);
  ASSERT_EQ(laid_out.size(), 7u);
  for (const wchar_t *refused : {L"", L"\\data", L"\\data\\deep\\notes.txt"}) {
    SCOPED_TRACE(narrow(refused));
    reset_launcher_state();
    set_refused_open(entry.substr(entry.rfind(L'\\')) + refused);
    set_disk_budget(0);
    int status = -1;
    EXPECT_FALSE(run_from_cache(0, nullptr, NULL, &status));
    EXPECT_GE(set_refused_open(L""), 1) << "the open was asked for";
    EXPECT_EQ(set_disk_budget(-1), 0) << "nothing was written";
    EXPECT_EQ(list_tree(cache_).size(), laid_out.size() + 1) << "nothing beside the entry";
    EXPECT_EQ(list_tree(entry), laid_out);
    for (const TestEntry &file : ENTRIES) {
      std::string content;
      EXPECT_TRUE(read_file(entry + L"\\" + file.name, &content) && content == file.content) << narrow(file.name);
    }
    std::wstring moved = entry + L"\\dep moved.dll";
    EXPECT_TRUE(MoveFileW((entry + L"\\dep.dll").c_str(), moved.c_str())) << "a hold was left";
    MoveFileW(moved.c_str(), (entry + L"\\dep.dll").c_str());
  }
}

}  // namespace
