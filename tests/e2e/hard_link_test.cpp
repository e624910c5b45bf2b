// A hard link to a read-only file outside, put where a start deletes: in an ended run's folder
// (the per-run sweep) and in a cache entry, which then differs from the exe's table (the
// cache's replacement). The link and the outside file are one file, so clearing the link's
// read-only attribute to delete it would change the outside file's mode (0444 to 0644 under
// Wine). Each start runs the application, and the outside file keeps its mode and content.
// Wine 8 cannot delete a read-only name without clearing the attribute, so there the link's
// name stays, and with it the folder that holds it.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const std::uint32_t STATUS = 6;
const fs::perms READ_ONLY = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// The outside file, read-only, with a hard link to it at link.
void make_linked_outside_file(const fs::path &outside, const fs::path &link) {
  write_file(outside, "outside, read-only");
  fs::permissions(outside, READ_ONLY);
  fs::create_directories(link.parent_path());
  fs::create_hard_link(outside, link);
}

void expect_outside_file_as_it_was(const fs::path &outside) {
  EXPECT_EQ(fs::status(outside).permissions(), READ_ONLY) << "the outside file's mode changed";
  EXPECT_EQ(read_file(outside), "outside, read-only");
}

WineRun start(const fs::path &exe, const fs::path &temp, const fs::path &report) {
  RunOptions options;
  options.env = probe_report_env(report);
  options.env["OMBRIX_PROBE_STATUS"] = std::to_string(STATUS);
  return run_under_wine(exe, {}, temp, options);
}

TEST(HardLink, AnEndedRunsFolderLinkingAReadOnlyFileOutsideLeavesItAsItWas) {
  TempDir work("hardlink_stale");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const fs::path temp = work / "temp";
  // The name form of a run whose parent (4242, no live process here) is gone.
  const fs::path stale = temp / "onefile_4242_123456_AbC-_dEf012";
  write_fixture(stale, {{"own.txt", 0, 1, std::string("own")}});
  make_linked_outside_file(work / "outside.txt", stale / "hard.txt");

  WineRun run = start(work / "app.exe", temp, work / "report.txt");
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, STATUS) << run.out << run.err;
  expect_outside_file_as_it_was(work / "outside.txt");
  // The sweep took the folder: its own file went, whatever became of the link's name.
  EXPECT_FALSE(fs::exists(stale / "own.txt"));
}

TEST(HardLink, ACacheEntryLinkingAReadOnlyFileOutsideIsReplacedAndLeavesItAsItWas) {
  TempDir work("hardlink_cache");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe",
                           {"--quiet", "--level", "3", "--cache", "--cache-dir", "{TEMP}\\ombrix-cache"}));
  const fs::path temp = work / "temp";
  fs::create_directories(temp);
  WineRun first = start(work / "app.exe", temp, work / "first.txt");
  ASSERT_TRUE(first.exit_code_known && first.exit_code == STATUS) << first.error << first.out << first.err;
  std::vector<fs::path> entries;
  for (const auto &item : fs::directory_iterator(temp / "ombrix-cache"))
    if (item.is_directory()) entries.push_back(item.path());
  ASSERT_EQ(entries.size(), 1u);
  // A file the exe's table does not hold: the entry differs.
  make_linked_outside_file(work / "outside.txt", entries[0] / "hard.txt");

  WineRun second = start(work / "app.exe", temp, work / "second.txt");
  ASSERT_TRUE(second.exit_code_known) << second.error;
  EXPECT_EQ(second.exit_code, STATUS) << second.out << second.err;
  auto report = read_probe_report(work / "second.txt");
  ASSERT_TRUE(report && report->complete);
  expect_outside_file_as_it_was(work / "outside.txt");
  // The application ran from an entry that matches the table: no link in its folder.
  const fs::path library = from_windows_path(report->get("library_path"));
  EXPECT_FALSE(fs::exists(library.parent_path() / "hard.txt")) << library;
}

}  // namespace
}  // namespace ombrix::e2e
