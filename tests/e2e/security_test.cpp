// Attacks by code with lower rights (the same user, not elevated) on an elevated launcher, each
// with the outcome it must have, under Wine:
//
//   attack                                              outcome
//   the environment names a live copy of the exe as     parent role: the real application runs
//   parent, with its spec values, and a library is      from a directory of its own and its
//   planted at the directory that names                 status comes back; the planted library
//                                                       is not run
//   TMP of 300 characters (TEMP unreadable)             the path spec message, abort; nothing at
//                                                       any drive root
//   x.dll beside the exe, in the current directory     the application's LoadLibraryW("x.dll")
//   and on PATH                                         does not find it; an x.dll in the
//                                                       application's own directory is found
//   a payload entry that leads out of the target        the decode message, status 2; nothing
//   directory ("..\", "a\..\..", "/", a drive)          written outside the target directory
//   TMP, or the cache folder, reached through a link    the application's later loads by name
//   made beforehand, which is pointed at another        and its reads by library path still
//   tree while the application runs                     come from what was unpacked and checked
//
// A target directory planted under the name the parent draws cannot be set up from outside:
// the parent draws the process ID, microseconds and random token itself. Its refusal (the
// open-error form naming it, status 2) and the descriptor and share modes the launcher asks for
// are shown in the Windows-side launcher tests, through the import table seam.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const std::string EOL = "\r?\n";
const std::uint32_t ABORT_STATUS = 3;
const std::uint32_t PLANTED_STATUS = 0x4D;

// ---------------------------------------------------------------- role injection

// The attack as an unelevated program can run it: a copy of the exe is kept running; its
// parent's process ID goes into OMBRIX_ONEFILE_PARENT with fixed spec values, and the planted
// library waits in the directory those values name. The next start of the exe must still be a parent: the marked
// process did not start it.
TEST(Attack, RoleInjectionGivesTheParentRoleAndTheRealApplicationsStatus) {
  TempDir work("inject");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "live_temp");
  fs::create_directories(work / "temp");

  // The running copy: it stays in run_code until released.
  const fs::path release = work / "release";
  RunOptions live_options;
  live_options.env = probe_report_env(work / "live.txt");
  live_options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(release);
  live_options.env["OMBRIX_PROBE_STATUS"] = "7";
  auto live = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                         work / "live_temp", live_options);
  struct Release {
    fs::path file;
    ~Release() { write_file(file, ""); }
  } release_at_end{release};
  std::optional<ProbeReport> live_report;
  for (int i = 0; i < 600 && !(live_report && live_report->complete); i++) {
    if (live.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    live_report = read_probe_report(work / "live.txt");
  }
  ASSERT_TRUE(live_report && live_report->complete) << "the running copy did not report";
  const std::string live_parent = live_report->get("ppid");
  ASSERT_FALSE(live_parent.empty());

  const fs::path planted_dir = work / "temp" / ("onefile_" + live_parent + "_000000_AAAAAAAAAAA");
  const std::string planted = read_file(test_app_dir("planted") / "planted.dll");
  write_file(planted_dir / "probe.dll", planted);

  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_ONEFILE_PARENT"] = live_parent;
  options.env["OMBRIX_ONEFILE_TIME_US"] = "000000";
  options.env["OMBRIX_ONEFILE_RANDOM"] = "AAAAAAAAAAA";
  options.env["OMBRIX_PROBE_STATUS"] = "5";
  WineRun run = run_under_wine(work / "app.exe", {"x"}, work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_NE(run.exit_code, PLANTED_STATUS) << "the planted library ran";
  EXPECT_EQ(run.exit_code, 5u) << run.out << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  // The run's own parent marked itself and unpacked into a directory of its own.
  const std::string own_parent = report->get("ppid");
  EXPECT_NE(own_parent, live_parent);
  EXPECT_EQ(report->env["OMBRIX_ONEFILE_PARENT"], std::optional<std::string>(own_parent));
  fs::path library = from_windows_path(report->get("library_path"));
  EXPECT_EQ(library.parent_path().parent_path(), work / "temp");
  EXPECT_EQ(library.parent_path().filename().string().rfind("onefile_" + own_parent + "_", 0), 0u) << library;
  // The planted directory is left as it was; the run's own directory is gone.
  EXPECT_EQ(read_file(planted_dir / "probe.dll"), planted);
  EXPECT_EQ(onefile_dirs(work / "temp"), std::vector<fs::path>{planted_dir});

  write_file(release, "");
  WineRun live_end = live.get();
  ASSERT_TRUE(live_end.exit_code_known) << live_end.error;
  EXPECT_EQ(live_end.exit_code, 7u);
}

// ---------------------------------------------------------------- an unreadable TEMP

// The onefile_* entries directly in dir.
std::vector<std::string> onefile_names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const fs::path &found : onefile_dirs(dir)) names.push_back(found.string());
  return names;
}

// GetTempPathW fails for a TMP (and TEMP) of 300 characters. The launcher must not put its
// directory at the root of the current drive instead.
TEST(Attack, ATempFolderThatCannotBeReadGivesTheSpecMessageAndNothingAtADriveRoot) {
  TempDir work("longtmp");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  const fs::path drive_c = wine_prefix() / "drive_c";
  const auto roots_before = std::make_pair(onefile_names("/"), onefile_names(drive_c));

  const std::string long_temp = "C:\\" + std::string(297, 't');
  ASSERT_EQ(long_temp.size(), 300u);
  for (const char *cwd_drive : {"Z", "C"}) {
    SCOPED_TRACE(std::string("current directory on drive ") + cwd_drive);
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["TMP"] = long_temp;
    options.env["TEMP"] = long_temp;
    options.cwd = std::string(cwd_drive) == "Z" ? work.path() : drive_c;
    WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, ABORT_STATUS) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex(R"(Error, couldn't runtime expand spec '\{TEMP\}\\onefile_\{PID\}_\{TIME_US\}_\{RANDOM\}'\.)" + EOL)))
        << run.err;
    EXPECT_FALSE(fs::exists(work / "report.txt")) << "the application ran";
    EXPECT_EQ(std::make_pair(onefile_names("/"), onefile_names(drive_c)), roots_before);
    EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  }
}

// ---------------------------------------------------------------- library search

// The application loads "x.dll" by bare name (LoadLibraryW's own search order). Beside the
// exe, in the current directory and on PATH it is not found; in the application's own
// directory (the target directory) it is.
TEST(Attack, ALibraryPlantedBesideTheExeIsNotFoundButOneInTheApplicationIs) {
  TempDir work("search");
  const std::string x_library = read_file(test_app_dir("probe") / "probe_dep.dll");
  fs::create_directories(work / "exe");
  fs::create_directories(work / "on_path");
  fs::create_directories(work / "temp");
  write_file(work / "exe" / "x.dll", x_library);
  write_file(work / "on_path" / "x.dll", x_library);

  struct Case {
    const char *name;
    bool in_application;
  } cases[] = {{"x.dll planted only", false}, {"x.dll also in the application", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = work / (c.in_application ? "app_with_x" : "app");
    make_probe_app(app);
    if (c.in_application) write_file(app / "x.dll", x_library);
    const fs::path exe = work / "exe" / (c.in_application ? "with_x.exe" : "plain.exe");
    ASSERT_TRUE(pack_or_fail(app, exe));
    fs::remove(work / "report.txt");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_PROBE_LOAD"] = "x.dll";
    options.env["OMBRIX_PROBE_LOAD_FLAGS"] = "0";
    options.env["PATH"] = to_windows_path(work / "on_path") + ";C:\\windows\\system32;C:\\windows";
    options.cwd = work / "exe";
    WineRun run = run_under_wine(exe, {}, work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    if (c.in_application) {
      EXPECT_EQ(report->get("load"), "ok");
      fs::path loaded = from_windows_path(report->get("load_path"));
      fs::path library = from_windows_path(report->get("library_path"));
      EXPECT_EQ(loaded.parent_path(), library.parent_path()) << loaded;
    } else {
      EXPECT_EQ(report->get("load"), "error:126") << from_windows_path(report->get("load_path"));
    }
  }
}

// ---------------------------------------------------------------- entry names

// Crafted payloads whose second (or first) entry leads out of the target directory. The run
// ends with the decode message before anything is written there; the escaped file appears
// nowhere.
TEST(Attack, AnEntryLeadingOutOfTheTargetGivesTheDecodeMessageAndWritesNothingOutside) {
  const std::string library = read_file(test_app_dir("probe") / "probe.dll");
  const std::vector<std::u16string> names = {
      u"..\\escaped.txt", u"sub\\..\\..\\escaped.txt", u"sub/../../escaped.txt",
      u"..\\..\\escaped.txt", u"\\escaped.txt", u"Z:escaped.txt"};
  for (const std::u16string &name : names) {
    for (bool first : {false, true}) {
      SCOPED_TRACE(std::string(first ? "first" : "second") + " entry " +
                   std::string(name.begin(), name.end()));
      TempDir work("escape");
      fs::create_directories(work / "temp" / "sub");
      std::vector<RawEntry> entries = {{u"probe.dll", library}, {name, "escaped"}, {u"data.txt", "data"}};
      if (first) std::swap(entries[0], entries[1]);
      link_crafted_exe(payload_block(entry_stream(entries)), work / "crafted.exe");
      RunOptions options;
      options.cwd = work / "temp" / "sub";
      WineRun run = run_under_wine(work / "crafted.exe", {}, work / "temp", options);
      ASSERT_TRUE(run.exit_code_known) << run.error;
      EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
      EXPECT_TRUE(std::regex_match(run.out, std::regex("Error, couldn't decode attached data\\." + EOL))) << run.out;
      EXPECT_EQ(run.err, "");
      for (const auto &entry : fs::recursive_directory_iterator(work.path()))
        EXPECT_NE(entry.path().filename(), "escaped.txt") << entry.path();
      EXPECT_FALSE(fs::exists("/escaped.txt"));
      // A bad first entry stops the run before the target directory is made.
      const std::vector<fs::path> left = onefile_dirs(work / "temp");
      if (first) {
        EXPECT_TRUE(left.empty());
      } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(fs::exists(left[0] / "probe.dll"));
        EXPECT_FALSE(fs::exists(left[0] / "data.txt"));
      }
    }
  }
}

// ---------------------------------------------------------------- a link above the held directory

// The folder the run unpacks below (TMP per run, the cache folder with --cache) is reached
// through a link the user made beforehand (a redirected profile looks the same). While the
// application runs, the link is pointed at another tree laid out like the first, holding a
// planted late.dll and another data\notes.txt. The application's later load of late.dll by name
// (through the directories the launcher added) and its read of data\notes.txt beside its
// library path must still be the packed files: the launcher hands on the held directory's own
// final path, which runs through no link.
TEST(Attack, ALinkAboveTheHeldDirectoryRetargetedWhileTheApplicationRunsRedirectsNothing) {
  struct Case {
    const char *what;
    std::vector<std::string> pack_options;
    bool cache;
  } cases[] = {
      {"per run, TMP through a link", {"--quiet", "--level", "3"}, false},
      {"the cache folder through a link",
       {"--quiet", "--level", "3", "--cache", "--cache-dir", "{TEMP}\\via\\cache"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work("held-link");
    make_probe_app(work / "app", {{"data/notes.txt", 0, 1, "packed notes"}});
    fs::copy_file(work / "app" / "probe_dep.dll", work / "app" / "late.dll");
    ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", c.pack_options));
    // Per run the link is TMP itself; with the cache, a folder inside TMP.
    const fs::path real = work / "real", other = work / "other", temp = c.cache ? work / "temp" : real;
    fs::create_directories(real);
    fs::create_directories(other);
    fs::create_directories(work / "temp");
    const fs::path via = c.cache ? work / "temp" / "via" : work / "via";
    fs::create_directories(work / "unused-temp");
    fs::create_directory_symlink(real, via);

    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(work / "go");
    options.env["OMBRIX_PROBE_LATER"] = to_windows_path(work / "later.txt");
    options.env["OMBRIX_PROBE_LATER_LOAD"] = "late.dll";
    options.env["OMBRIX_PROBE_LATER_READ"] = "data\\notes.txt";
    if (!c.cache) {
      options.env["TMP"] = to_windows_path(via);
      options.env["TEMP"] = to_windows_path(via);
    }
    auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                              c.cache ? work / "temp" : work / "unused-temp", options);
    ASSERT_TRUE(wait_until([&] { return fs::exists(work / "report.txt"); }, std::chrono::seconds(60)));
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);

    // The other tree: the same layout below the link, with the attacker's files in it.
    const fs::path unpacked_below_link = c.cache ? real / "cache" : real;
    for (const auto &item : fs::recursive_directory_iterator(unpacked_below_link)) {
      const fs::path relative = fs::relative(item.path(), unpacked_below_link);
      if (item.is_directory()) fs::create_directories(other / (c.cache ? "cache" : "") / relative);
    }
    for (const auto &item : fs::recursive_directory_iterator(unpacked_below_link)) {
      if (item.path().filename() == "late.dll")
        fs::copy_file(test_app_dir("planted") / "planted.dll",
                      other / (c.cache ? "cache" : "") / fs::relative(item.path(), unpacked_below_link));
      if (item.path().filename() == "notes.txt")
        write_file(other / (c.cache ? "cache" : "") / fs::relative(item.path(), unpacked_below_link), "planted notes");
    }
    const HashTree planted = hash_tree(other, TreeListing::files_and_directories);
    fs::remove(via);
    fs::create_directory_symlink(other, via);
    write_file(work / "go", "");

    WineRun run = running.get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    auto later = read_probe_report(work / "later.txt");
    ASSERT_TRUE(later && later->complete);
    EXPECT_EQ(later->get("later_load"), "ok");
    EXPECT_EQ(later->get("later_load_text"), "probe_dep loaded") << "the planted late.dll was loaded from "
                                                                 << later->get("later_load_path");
    EXPECT_EQ(later->get("later_read"), fnv_text("packed notes")) << "the notes read were not the packed ones";
    EXPECT_NE(report->get("library_path").find(to_windows_path(real)), std::string::npos)
        << "the library path runs through the link: " << report->get("library_path");
    EXPECT_EQ(hash_tree(other, TreeListing::files_and_directories), planted) << "the other tree was touched";
    if (!c.cache) EXPECT_TRUE(onefile_dirs(real).empty()) << "the run's own directory stayed";
  }
}

// TMP and TEMP through a link: dir/via leads to dir/real, beside it dir/other (empty) and the
// current directory dir/cwd; the probe reports to dir/report.txt.
struct LinkedTemp {
  fs::path real, other, via;
  RunOptions options;
};

LinkedTemp temp_through_a_link(const fs::path &dir) {
  LinkedTemp temp{dir / "real", dir / "other", dir / "via", {}};
  fs::create_directories(temp.real);
  fs::create_directories(temp.other);
  fs::create_directories(dir / "cwd");
  fs::create_directory_symlink(temp.real, temp.via);
  temp.options.env = probe_report_env(dir / "report.txt");
  temp.options.env["TMP"] = to_windows_path(temp.via);
  temp.options.env["TEMP"] = to_windows_path(temp.via);
  return temp;
}

// The same link retargeted while the child starts, at a random moment from the child's process
// start on, repeated: the other tree holds a directory of the same name with a planted
// probe.dll (planted.dll, whose run_code gives 0x4D). Before the child holds the directory the
// child meets the other tree's one, whose identity is not the parent's, and refuses it ("Error,
// load DLL.", status 2); after, it loads through the held directory's final path. Either way
// only the packed library runs, and the other tree is left as it was.
// OMBRIX_RETARGET_SEED=<n> replays one start.
TEST(Attack, ALinkAboveTheTargetRetargetedDuringTheHandOffRunsOnlyThePackedLibrary) {
  TempDir work("handoff-link");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--level", "3"}));
  const char *replay = std::getenv("OMBRIX_RETARGET_SEED");
  const unsigned first = replay ? static_cast<unsigned>(std::stoul(replay)) : 1, last = replay ? first : 10;
  int refused = 0, ran = 0;
  for (unsigned seed = first; seed <= last; seed++) {
    std::mt19937 random(seed);
    const long delay_ms = std::uniform_int_distribution<long>(0, 400)(random);
    SCOPED_TRACE("OMBRIX_RETARGET_SEED=" + std::to_string(seed) + ", " + std::to_string(delay_ms) + " ms after the child");
    const fs::path dir = work / ("start" + std::to_string(seed));
    const LinkedTemp temp = temp_through_a_link(dir);
    const fs::path &real = temp.real, &other = temp.other, &via = temp.via;
    auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                              dir / "cwd", temp.options);
    // The child is the exe's second process; the directory is there by then.
    const std::string exe = to_windows_path(work / "app.exe");
    ASSERT_TRUE(wait_until([&] { return wine_processes_of(exe).size() >= 2; }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (const fs::path &target : onefile_dirs(real)) {
      fs::create_directories(other / target.filename());
      for (const auto &item : fs::directory_iterator(target))
        if (item.is_regular_file()) fs::copy_file(test_app_dir("planted") / "planted.dll", other / target.filename() / item.path().filename());
    }
    const HashTree planted = hash_tree(other, TreeListing::files_and_directories);
    fs::remove(via);
    fs::create_directory_symlink(other, via);
    WineRun run = running.get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_NE(run.exit_code, PLANTED_STATUS) << "the planted library ran";
    if (run.exit_code == 0) {
      ran++;
      auto report = read_probe_report(dir / "report.txt");
      ASSERT_TRUE(report && report->complete);
      EXPECT_NE(report->get("library_path").find(to_windows_path(real)), std::string::npos) << report->get("library_path");
    } else {
      refused++;
      EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
      EXPECT_NE(run.err.find("Error, load DLL."), std::string::npos) << run.err;
    }
    EXPECT_EQ(hash_tree(other, TreeListing::files_and_directories), planted) << "the other tree was touched";
  }
  std::printf("the packed library ran in %d starts; %d refused the other tree's directory\n", ran, refused);
}

// Reads inotify events from events while running has not finished, handing each to on_event
// (its watch, mask and name) until on_event returns true: the moment it acts on has come. True
// when it came; false when the run ended first.
template <typename Handler>
bool act_on_file_event(int events, std::future<WineRun> &running, Handler on_event) {
  alignas(inotify_event) char buffer[8192];
  while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pollfd ready = {events, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const ssize_t got = read(events, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (on_event(event->wd, event->mask, std::string(event->len > 0 ? event->name : ""))) return true;
    }
  }
  return false;
}

// The same retarget, timed by a file event into the hand-off's last window: the moment the child
// opens its main library to hold it, after it has checked the held directory and read its final
// path, and before the load. inotify tells of the parent's open of probe.dll (its write) and then
// the child's; at the child's the link goes over to the other tree in one rename, whose
// directory of the same name was laid out with planted.dll under every name as soon as the
// parent made the real one. Ten starts: every one runs the packed library from the real tree.
TEST(Attack, ALinkRetargetedAtTheChildsOpenOfTheMainLibraryLoadsOnlyThePackedOne) {
  TempDir work("handoff-event");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--level", "3"}));
  for (int start = 1; start <= 10; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    const fs::path dir = work / ("start" + std::to_string(start));
    const LinkedTemp temp = temp_through_a_link(dir);
    const fs::path &real = temp.real, &other = temp.other, &via = temp.via, next = dir / "via.next";
    fs::create_directory_symlink(other, next);
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, real.c_str(), IN_CREATE | IN_ONLYDIR), 0);
    auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                              dir / "cwd", temp.options);
    int target_watch = -1, opens = 0;
    const bool retargeted = act_on_file_event(events, running, [&](int watch, uint32_t mask, const std::string &name) {
      if (target_watch < 0 && (mask & IN_CREATE) && name.rfind("onefile_", 0) == 0) {
        fs::create_directories(other / name);
        for (const auto &item : fs::directory_iterator(work / "app"))
          fs::copy_file(test_app_dir("planted") / "planted.dll", other / name / item.path().filename());
        target_watch = inotify_add_watch(events, (real / name).c_str(), IN_OPEN);
      } else if (watch == target_watch && (mask & IN_OPEN) && name == "probe.dll" && ++opens == 2) {
        fs::rename(next, via);
        return true;
      }
      return false;
    });
    const HashTree planted = hash_tree(other, TreeListing::files_and_directories);
    WineRun run = running.get();
    close(events);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_TRUE(retargeted) << "the child's open of its main library was seen (" << opens << " opens)";
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    auto report = read_probe_report(dir / "report.txt");
    ASSERT_TRUE(report && report->complete);
    EXPECT_NE(report->get("library_path").find(to_windows_path(real)), std::string::npos) << report->get("library_path");
    EXPECT_EQ(hash_tree(other, TreeListing::files_and_directories), planted) << "the other tree was touched";
  }
}

// The folder the unpack goes into is reached through a link (TMP per run, the cache folder with
// --cache), and the link is pointed at another tree the moment the unpack's first file, the
// main library, is closed after its write (a file event): the rest of the application, a 30 MB
// file among it, is still to come. Every file must still go below the directory the launcher
// holds, none into the other tree, and the start either runs the application with all its files
// or fails with a message. The other tree holds an empty folder of the held directory's name
// (per run) or an empty cache folder, laid out as soon as the launcher's directory appears.
TEST(Attack, ALinkAboveTheUnpackRetargetedAfterItsFirstFileSendsNothingElsewhere) {
  struct Case {
    const char *what;
    bool cache;
  } cases[] = {{"per run, TMP through a link", false}, {"cold cache, the cache folder through a link", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work("unpack-link");
    make_probe_app(work / "app", {{"data/notes.txt", 0, 1, "packed notes"}, {"data/big.bin", 30u << 20, 7}});
    std::vector<std::string> pack_options = {"--quiet", "--level", "1"};
    if (c.cache) pack_options.insert(pack_options.end(), {"--cache", "--cache-dir", "{TEMP}\\via\\cache"});
    ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", pack_options));
    const fs::path real = work / "real", other = work / "other", temp = work / "temp";
    const fs::path via = c.cache ? temp / "via" : work / "via", next = work / "via.next";
    // Where the launcher makes its directory: TMP itself, or the cache folder below the link.
    const fs::path made_in = c.cache ? real / "cache" : real;
    fs::create_directories(made_in);
    fs::create_directories(c.cache ? other / "cache" : other);
    fs::create_directories(temp);
    fs::create_directory_symlink(real, via);
    fs::create_directory_symlink(other, next);
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    if (!c.cache) {
      options.env["TMP"] = to_windows_path(via);
      options.env["TEMP"] = to_windows_path(via);
    }
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, made_in.c_str(), IN_CREATE | IN_ONLYDIR), 0);
    auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{}, temp,
                              options);
    int directory_watch = -1;
    std::string directory;
    const bool retargeted = act_on_file_event(events, running, [&](int watch, uint32_t mask, const std::string &name) {
      if (directory_watch < 0 && (mask & IN_CREATE) && (mask & IN_ISDIR)) {
        directory = name;
        if (!c.cache) fs::create_directories(other / name);
        directory_watch = inotify_add_watch(events, (made_in / name).c_str(), IN_CLOSE_WRITE);
      } else if (watch == directory_watch && (mask & IN_CLOSE_WRITE) && name == "probe.dll") {
        fs::rename(next, via);
        return true;
      }
      return false;
    });
    WineRun run = running.get();
    close(events);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    ASSERT_TRUE(retargeted) << "the first file's write was not seen";
    // Nothing of the application went into the other tree: it holds what was laid out there.
    HashTree expected_other;
    if (!c.cache) expected_other[directory] = "dir";
    else expected_other["cache"] = "dir";
    EXPECT_EQ(hash_tree(other, TreeListing::files_and_directories), expected_other) << "a file went outside";
    // The directory the launcher held has every file of the application, or is gone with the run
    // (the per-run clean-up, a cache entry published under its own name).
    const HashTree app = hash_tree(work / "app");
    for (const auto &item : fs::directory_iterator(made_in)) {
      SCOPED_TRACE(item.path().string());
      EXPECT_EQ(hash_tree(item.path()), app) << "the held directory misses files";
    }
    if (run.exit_code == 0) {
      auto report = read_probe_report(work / "report.txt");
      ASSERT_TRUE(report && report->complete);
      EXPECT_NE(report->get("library_path").find(to_windows_path(real)), std::string::npos) << report->get("library_path");
    } else {
      EXPECT_NE(run.err.find("Error, "), std::string::npos) << "a failed start says why: status " << run.exit_code
                                                            << ", " << run.err;
    }
    std::printf("%s: status %u, %s\n", c.what, run.exit_code, run.err.c_str());
  }
}

}  // namespace
// While the application runs, another process renames the temp folder above the target
// directory (Wine allows it with handles open below; Windows refuses) and puts a folder of the
// same name in its place, with a directory of the target's name that holds keep\v.txt. The
// clean-up finds the run's directory by what it holds, not by its name: nothing in the
// replacement is deleted. Wine reports the name a handle was opened by, so the moved directory
// cannot be found there and stays in the renamed folder; the run still ends with its status.
TEST(Attack, ATempFolderRenamedAndReplacedUnderARunLosesNothingInTheReplacement) {
  TempDir work("moved");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const fs::path temp = work / "temp", moved = work / "temp-moved", report = work / "report", go = work / "go";
  fs::create_directories(temp);
  RunOptions options;
  options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(report);
  options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(go);
  options.env["OMBRIX_PROBE_STATUS"] = "23";
  auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{}, temp,
                            options);
  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, std::chrono::seconds(60)));
  const std::vector<fs::path> targets = onefile_dirs(temp);
  ASSERT_EQ(targets.size(), 1u);
  fs::rename(temp, moved);
  const fs::path planted = temp / targets[0].filename();
  write_file(planted / "keep" / "v.txt", "keep me");
  write_file(go, "");
  WineRun run = running.get();
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 23u) << run.err;
  EXPECT_EQ(read_file(planted / "keep" / "v.txt"), "keep me");
}

}  // namespace ombrix::e2e
