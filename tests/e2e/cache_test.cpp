// The verified cache end to end under Wine, as one table of cases. Each case sets up what a start
// meets (a cold or warm cache, an entry changed by someone with lower rights, debris of other
// starts and versions, a cache location that cannot be used), then starts the packed probe and
// checks, from the application's side and from outside:
//   - the application runs the packed content and only it: its own listing of its folder (size
//     and hash of every file) is the application folder's, its dependency loads from there, a
//     library planted by name is not found, and its 32-bit status comes back;
//   - where it ran: in the exe's own process from the cache entry, or, when the cache cannot be
//     used, from a per-run directory that is gone afterwards;
//   - what the cache folder holds afterwards: one entry, the packed tree exactly, and no staging;
//   - a sentinel outside the cache, and the file a planted link points to, are untouched.
//
// The exes carry the cache spec {TEMP}\ombrix-cache, so each case has a cache of its own below
// its TEMP. Wine keeps no security descriptors on files, so the descriptor and owner checks are
// not in play here: the launcher tests look at those through the import table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const std::uint32_t STATUS = 0xC0DE0007;  // all 32 bits come back
const std::regex ENTRY_NAME("[0-9a-f]{32}");
const std::regex STAGING_NAME("[0-9a-f]{32}_[0-9]{1,10}_[A-Za-z0-9_-]{11}");

struct CacheFixture {
  TempDir work{"cache"};
  fs::path app = work / "app";
  fs::path exe = work / "app.exe";
  fs::path temp = work / "temp";
  fs::path cache = work / "temp" / "ombrix-cache";
  fs::path sentinel = work / "sentinel" / "keep.txt";
  fs::path outside = work / "outside" / "payload.bin";
  std::string outside_bytes;

  CacheFixture() {
    make_probe_app(app, {{"data/payload.bin", 70000, 3, std::nullopt}, {"data/deep/notes.txt", 0, 1, "notes"}});
    write_file(sentinel, "sentinel");
    outside_bytes = read_file(app / "data" / "payload.bin");
    write_file(outside, outside_bytes);
    fs::create_directories(temp);
  }

  // The one entry in the cache folder (fails the test when there is not exactly one).
  fs::path entry() const {
    std::vector<fs::path> found;
    if (fs::is_directory(cache))
      for (const auto &item : fs::directory_iterator(cache))
        if (std::regex_match(item.path().filename().string(), ENTRY_NAME)) found.push_back(item.path());
    EXPECT_EQ(found.size(), 1u) << "entries in " << cache;
    return found.empty() ? fs::path() : found[0];
  }

  std::vector<std::string> cache_names() const {
    std::vector<std::string> names;
    if (fs::is_directory(cache))
      for (const auto &item : fs::directory_iterator(cache)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  WineRun start(const fs::path &report, const std::string &load = "probe_dep.dll", const fs::path &exe_path = {}) const {
    RunOptions options;
    options.env = probe_report_env(report);
    options.env["OMBRIX_PROBE_TREE"] = "1";
    options.env["OMBRIX_PROBE_LOAD"] = load;
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(STATUS);
    return run_under_wine(exe_path.empty() ? exe : exe_path, {"one", "two words"}, temp, options);
  }

  // A first start, so the entry is there.
  void warm() const {
    WineRun run = start(work / "warm.txt");
    ASSERT_TRUE(run.exit_code_known && run.exit_code == STATUS) << run.error << run.out << run.err;
  }
};

[[nodiscard]] ::testing::AssertionResult pack_cached(const fs::path &app, const fs::path &exe,
                                                    const std::vector<std::string> &extra = {}) {
  std::vector<std::string> options = {"--quiet", "--level", "3", "--cache", "--cache-dir", "{TEMP}\\ombrix-cache"};
  options.insert(options.end(), extra.begin(), extra.end());
  return pack_or_fail(app, exe, options);
}

void flip_byte(const fs::path &file, std::size_t at) {
  std::string bytes = read_file(file);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  write_file(file, bytes);
}

// A file's modification time set far back: a file written again (a new unpack) has a new one.
// (Inode numbers do not tell: the file system gives a deleted file's number to the next file.)
const fs::file_time_type LONG_AGO = fs::file_time_type() + std::chrono::hours(24 * 365 * 30);
void age(const fs::path &file) { fs::last_write_time(file, LONG_AGO); }
bool aged(const fs::path &file) { return fs::last_write_time(file) == LONG_AGO; }

struct CacheCase {
  const char *name;
  std::function<void(CacheFixture &)> before;  // the state the start meets
  std::string load = "probe_dep.dll";           // the library the application loads by name
  bool per_run = false;                          // the cache cannot be used: per-run mode
  int starts = 1;                                // at once
  std::function<void(CacheFixture &)> after;     // checks of the case's own
};

const CacheCase CASES[] = {
    {"cold start", nullptr},
    {"warm start",
     [](CacheFixture &f) {
       f.warm();
       age(f.entry() / "data" / "payload.bin");
     },
     "probe_dep.dll", false, 1,
     [](CacheFixture &f) { EXPECT_TRUE(aged(f.entry() / "data" / "payload.bin")) << "a warm start unpacked again"; }},
    {"a byte changed in the main library",
     [](CacheFixture &f) { f.warm(), flip_byte(f.entry() / "probe.dll", 5000); }},
    {"a byte changed in a dependency",
     [](CacheFixture &f) { f.warm(), flip_byte(f.entry() / "probe_dep.dll", 3000); }},
    {"a byte changed in a data file",
     [](CacheFixture &f) { f.warm(), flip_byte(f.entry() / "data" / "payload.bin", 69999); }},
    {"a file deleted", [](CacheFixture &f) { f.warm(), fs::remove(f.entry() / "data" / "deep" / "notes.txt"); }},
    {"a file truncated",
     [](CacheFixture &f) {
       f.warm();
       fs::resize_file(f.entry() / "probe_dep.dll", fs::file_size(f.entry() / "probe_dep.dll") / 2);
     }},
    {"a file replaced by a symbolic link to an outside file of the same bytes",
     [](CacheFixture &f) {
       f.warm();
       fs::remove(f.entry() / "data" / "payload.bin");
       fs::create_symlink(f.outside, f.entry() / "data" / "payload.bin");
     }},
    {"an extra library planted that the application loads by name",
     [](CacheFixture &f) {
       f.warm();
       fs::copy_file(f.app / "probe_dep.dll", f.entry() / "extra.dll");
     },
     "extra.dll"},
    {"staging left by a start killed half-way",
     [](CacheFixture &f) {
       f.warm();
       const std::string name = f.entry().filename().string();
       const fs::path staging = f.cache / (name + "_4000000_AbCdEfGhIjK");
       fs::rename(f.entry(), staging);
       fs::remove(staging / "probe_dep.dll");
     }},
    {"an entry of an older digest",
     [](CacheFixture &f) {
       make_probe_app(f.work / "old_app", {{"data/payload.bin", 1000, 9, std::nullopt}});
       ASSERT_TRUE(pack_cached(f.work / "old_app", f.work / "old.exe"));
       WineRun old = f.start(f.work / "old.txt", "probe_dep.dll", f.work / "old.exe");
       ASSERT_TRUE(old.exit_code_known && old.exit_code == STATUS) << old.error << old.err;
       ASSERT_EQ(f.cache_names().size(), 1u);
     }},
    {"16 cold starts at once", nullptr, "probe_dep.dll", false, 16},
    {"a cache location that is a file", [](CacheFixture &f) { write_file(f.cache, "not a folder"); },
     "probe_dep.dll", true, 1,
     [](CacheFixture &f) { EXPECT_EQ(read_file(f.cache), "not a folder"); }},
    {"a cache location that is read-only",
     [](CacheFixture &f) {
       fs::create_directories(f.cache);
       RunResult locked = run_process({"chattr", "+i", f.cache.string()});
       ASSERT_TRUE(locked.exited && locked.status == 0) << "chattr +i: " << locked.err;
     },
     "probe_dep.dll", true, 1,
     [](CacheFixture &f) {
       EXPECT_TRUE(f.cache_names().empty());
       run_process({"chattr", "-i", f.cache.string()});
     }},
};

TEST(Cache, EveryStartRunsThePackedContentAndOnlyIt) {
  for (const CacheCase &c : CASES) {
    SCOPED_TRACE(c.name);
    CacheFixture f;
    ASSERT_TRUE(pack_cached(f.app, f.exe));
    if (c.before) c.before(f);
    if (::testing::Test::HasFatalFailure()) return;
    const auto began = std::chrono::steady_clock::now();

    std::vector<std::future<WineRun>> runs;
    for (int i = 0; i < c.starts; ++i) {
      const fs::path report = f.work / ("report" + std::to_string(i) + ".txt");
      runs.push_back(std::async(std::launch::async, [&f, report, &c] { return f.start(report, c.load); }));
    }
    for (int i = 0; i < c.starts; ++i) {
      SCOPED_TRACE("start " + std::to_string(i));
      WineRun run = runs[i].get();
      ASSERT_TRUE(run.exit_code_known) << run.error;
      EXPECT_EQ(run.exit_code, STATUS) << run.out << run.err;
      EXPECT_EQ(run.out + run.err, "");
      auto report = read_probe_report(f.work / ("report" + std::to_string(i) + ".txt"));
      ASSERT_TRUE(report && report->complete);
      EXPECT_EQ(probe_tree(*report), hash_tree(f.app)) << "the application's view of its folder";
      EXPECT_EQ(report->argv.size(), 3u);
      EXPECT_EQ(report->env["OMBRIX_ORIGINAL_ARGV0"], std::optional<std::string>(to_windows_path(f.exe)));
      EXPECT_TRUE(report->env["OMBRIX_ONEFILE_DIRECTORY"].has_value());
      // The launcher's own hand-over between parent and child: a run from the cache has none.
      EXPECT_EQ(report->env["OMBRIX_ONEFILE_TARGET_IDENTITY"].has_value(), c.per_run);
      const fs::path library = from_windows_path(report->get("library_path"));
      if (c.load == "extra.dll") {
        EXPECT_EQ(report->get("load"), "error:126") << "the planted library was found";
      } else {
        EXPECT_EQ(report->get("load"), "ok");
        EXPECT_EQ(from_windows_path(report->get("load_path")).parent_path(), library.parent_path());
        EXPECT_EQ(report->get("load_text"), "probe_dep loaded");
      }
      if (c.per_run) {
        EXPECT_EQ(library.parent_path().parent_path(), f.temp);
        EXPECT_EQ(library.parent_path().filename().string().rfind("onefile_", 0), 0u) << library;
      } else {
        // One process: the application runs in the exe's own, from the entry.
        EXPECT_EQ(report->get("module"), to_windows_path(f.exe));
        EXPECT_EQ(report->env["OMBRIX_ONEFILE_PARENT"], std::nullopt);
        EXPECT_EQ(library.parent_path().parent_path(), f.cache);
        EXPECT_TRUE(std::regex_match(library.parent_path().filename().string(), ENTRY_NAME)) << library;
      }
    }
    std::printf("[cache] %s: %.2f s\n", c.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());

    EXPECT_TRUE(onefile_dirs(f.temp).empty());
    EXPECT_EQ(read_file(f.sentinel), "sentinel");
    EXPECT_EQ(read_file(f.outside), f.outside_bytes);
    if (!c.per_run) {
      const fs::path entry = f.entry();
      EXPECT_TRUE(tree_differences(hash_tree(entry, TreeListing::files_and_directories),
                                   hash_tree(f.app, TreeListing::files_and_directories))
                      .empty());
      for (const std::string &name : f.cache_names()) {
        if (name == entry.filename().string()) continue;
        // What Wine cannot remove: a Unix symbolic link stays in the claimed entry, and with it
        // the claimed entry; nothing else may be left.
        EXPECT_TRUE(std::regex_match(name, STAGING_NAME)) << name;
        for (const auto &item : fs::recursive_directory_iterator(f.cache / name))
          EXPECT_TRUE(item.is_symlink() || item.is_directory()) << "left in " << name << ": " << item.path();
      }
    }
    if (c.after) c.after(f);
  }
}

// The light check, chosen at pack time, trusts the content of data files: a data byte changed
// in place is what the application then reads (and the entry stays), while a code file changed
// the same way is found and the entry unpacked again.
TEST(Cache, TheLightCheckTrustsDataContentButNotCode) {
  struct Case {
    const char *name;
    std::string file;
    bool unpacked_again;
  } cases[] = {{"a data byte", "data/payload.bin", false}, {"a code byte", "probe_dep.dll", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CacheFixture f;
    ASSERT_TRUE(pack_cached(f.app, f.exe, {"--cache-check", "light"}));
    f.warm();
    const fs::path changed = f.entry() / c.file;
    flip_byte(changed, 1000);
    const std::string changed_bytes = read_file(changed);
    age(f.entry() / "probe.dll");
    WineRun run = f.start(f.work / "report.txt");
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, STATUS) << run.out << run.err;
    auto report = read_probe_report(f.work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    HashTree expected = hash_tree(f.app);
    if (!c.unpacked_again) expected[c.file] = fnv_text(changed_bytes);
    EXPECT_EQ(probe_tree(*report), expected);
    EXPECT_EQ(read_file(f.entry() / c.file) == read_file(f.app / c.file), c.unpacked_again);
    EXPECT_EQ(aged(f.entry() / "probe.dll"), !c.unpacked_again);
  }
}

// The entry's name planted as a link to a file outside the cache folder (the user can write the
// folder): the start must replace what differs, and Wine follows such a link when it is opened
// by name. The claim acts only on what it checked, so the outside file is neither moved nor
// deleted; the packed content runs (per run, since the entry cannot be claimed).
TEST(Cache, AnEntryNamePlantedAsALinkToAnOutsideFileLeavesThatFileAlone) {
  CacheFixture f;
  ASSERT_TRUE(pack_cached(f.app, f.exe));
  f.warm();
  const fs::path entry = f.entry();
  ASSERT_FALSE(entry.empty());
  fs::remove_all(entry);
  fs::create_symlink(f.outside, entry);
  WineRun run = f.start(f.work / "report.txt");
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, STATUS) << run.out << run.err;
  auto report = read_probe_report(f.work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(probe_tree(*report), hash_tree(f.app));
  ASSERT_TRUE(fs::exists(f.outside)) << "the outside file was moved or deleted";
  EXPECT_EQ(read_file(f.outside), f.outside_bytes);
  EXPECT_EQ(read_file(f.sentinel), "sentinel");
}

// The application's argument 0 is the exe's full path, as a per-run child's is, whatever the
// starter wrote there; OMBRIX_ORIGINAL_ARGV0 keeps what it wrote. The first start unpacks, the
// others run from the entry.
TEST(Cache, ArgumentZeroIsTheExesFullPathWhateverTheStarterWrote) {
  CacheFixture f;
  ASSERT_TRUE(pack_cached(f.app, f.exe));
  const std::string exe = to_windows_path(f.exe);
  const struct {
    const char *what;
    std::string written;  // argument 0 as the command line gives it
    std::string line_head;
  } cases[] = {
      {"a bare name", "app.exe", "app.exe"},
      {"an empty argument 0", "", "\"\""},
      {"another program's path", "C:\\windows\\system32\\notepad.exe", "C:\\windows\\system32\\notepad.exe"},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path report_file = f.work / ("argv0-" + std::to_string(index++) + ".txt");
    RunOptions options;
    options.env = probe_report_env(report_file);
    options.image = exe;
    WineRun run = run_with_exit_probe(c.line_head + " one \"two words\"", f.temp, options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    auto report = read_probe_report(report_file);
    ASSERT_TRUE(report && report->complete);
    EXPECT_EQ(report->argv, (std::vector<std::string>{exe, "one", "two words"}));
    EXPECT_EQ(report->env["OMBRIX_ORIGINAL_ARGV0"], std::optional<std::string>(c.written));
    EXPECT_EQ(from_windows_path(report->get("library_path")).parent_path(), f.entry());
  }
}

}  // namespace
}  // namespace ombrix::e2e
