// The stale directory sweep.
#include <gtest/gtest.h>

#include <string.h>

#include "import_hooks.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/per_run/stale_sweep.h"
#include "launcher/per_run/run_names.h"
#include "launcher/held/tree_delete.h"
#include "launcher_test_support.h"

namespace {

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

// A left directory swapped for a link to an outside folder after the listing, at the very moment
// the claim opens it: the claim's own handle shows a link the system followed (its path on the
// volume is the outside folder's), so it is refused: the outside folder is neither moved nor
// emptied, and what went aside is not touched either.
TEST(StaleSweep, ALeftDirectorySwappedForALinkAfterTheListingLeavesTheLinksTargetAlone) {
  ScratchDirectory outside(L"lt_sweep_outside");
  ScratchDirectory temp(L"lt_sweep_swap");
  ASSERT_TRUE(install_import_hooks());
  reset_launcher_state();
  const std::wstring own = temp / L"onefile_1_000001_ownownownow";
  wcscpy(launcher_state.target_directory, own.c_str());
  ASSERT_TRUE(CreateDirectoryW(own.c_str(), NULL));
  const LinkSwap swap = {temp / L"onefile_7_111111_leftleft-_1", temp / L"aside", outside.path()};
  ASSERT_TRUE(CreateDirectoryW(swap.candidate.c_str(), NULL));
  ASSERT_TRUE(write_file(swap.candidate + L"\\f.txt", "left"));
  ASSERT_TRUE(write_file(outside / L"keep.txt", "keep me"));
  ASSERT_FALSE(unix_path_of(swap.outside).empty());
  arm_link_swap(swap);
  sweep_stale_directories();
  set_open_action(NULL);
  std::string left;
  EXPECT_TRUE(read_file(swap.aside + L"\\f.txt", &left) && left == "left");
  expect_link_swap_refused(swap);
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
    // Every descriptor is read through a handle that follows no link. The own directory's keeps
    // no run from anything (it shares deleting as well); a candidate's is the claim's own handle,
    // with delete access and without delete sharing, so the directory judged is the one renamed
    // and nobody renames or deletes it in between.
    int reads = 0;
    for (const OpenedFile &open : recorded_opened_files()) {
      if ((open.access & READ_CONTROL) == 0) continue;
      reads++;
      EXPECT_NE(0u, open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << narrow(open.path);
      const bool own = open.path.find(own_name) != std::wstring::npos;
      EXPECT_EQ(own ? (DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
                    : (DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE),
                open.share_mode)
          << narrow(open.path);
      if (!own) EXPECT_NE(0u, open.access & DELETE) << narrow(open.path);
    }
    EXPECT_EQ(scenario.reads, reads);
  }
  descriptor_answers.clear();
  reset_launcher_state();
}

}  // namespace
