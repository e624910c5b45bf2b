// Fault scenarios seen from outside: packed exes under Wine whose temporary folder, application,
// processes, paths or environment are hostile. Each case states what the user gets (status,
// message) and what is left on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;

// The messages end with the platform's line end: the runtime writes "\n" in text mode.
const std::string EOL = "\r?\n";
const std::uint32_t ABORT_EXIT_CODE = 3;  // what the runtime's abort() leaves
const std::uint32_t ACCESS_VIOLATION = 0xC0000005;
const char TOKEN[] = "IQHFT9HQGrI";  // a random token in the launcher's own form

// "Error, failed to open '<TEMP>\onefile_...\<name>' for writing." for a file in temp_dir.
std::string open_message(const fs::path &temp_dir, const std::string &name) {
  std::string temp = std::regex_replace(to_windows_path(temp_dir), std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
  return "Error, failed to open '" + temp + R"(\\onefile_\d+_\d{6}_[A-Za-z0-9_-]{11}\\)" + name +
         "' for writing\\." + EOL;
}

std::string system_error_message(const std::string &message, long code) {
  return message + R"( \(\[Error )" + std::to_string(code) + R"(\] [^\r\n]+\))" + EOL;
}

// ---------------------------------------------------------------- file systems for TEMP

// A tmpfs mounted for one test and unmounted when it goes out of scope, also after a failed
// assertion (lazily if a straggling Wine process still has it open). Declare it after the
// TempDir that holds it, so it is unmounted before the folder is removed.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path &dir, const std::string &options, unsigned long flags = 0) : dir_(dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = "mount -t tmpfs -o " + options + " on " + dir.string() + ": " + std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount &) = delete;
  TmpfsMount &operator=(const TmpfsMount &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// The probe application with one incompressible file of SIZE bytes after the libraries.
void make_app_with_big_file(const fs::path &app, std::uint64_t size) {
  make_probe_app(app, {{"big.bin", size, 31, std::nullopt}});
}

struct FullFileSystemCase {
  const char *name;
  std::string options;  // tmpfs mount options
  std::function<std::string(const fs::path &temp)> err_regex;  // standard error, whole
  bool big_file_complete;  // big.bin (after probe.dll) made it to disk whole
};

// A TEMP that fills up while the payload is written: blocks run out in the middle of a file
// (the write fails: ERROR_DISK_FULL, 112) or inodes run out when a file is created (the
// create fails: the open message). Either way status 2, and what was written so far stays.
// The entries go in this order: probe.dll, big.bin, probe_dep.dll.
TEST(TempFaults, FullFileSystemEndsWithTheWriteOrTheOpenMessage) {
  const std::vector<FullFileSystemCase> cases = {
      {"2 MiB of blocks, 3 MiB to write", "size=2m",
       [](const fs::path &) {
         return system_error_message(R"(Error, couldn't unpack file to target path\.)", 112);
       },
       false},
      // root, target directory, probe.dll, big.bin: probe_dep.dll finds no inode left.
      {"4 inodes", "size=16m,nr_inodes=4",
       [](const fs::path &temp) { return open_message(temp, R"(probe_dep\.dll)"); }, true},
  };
  for (const FullFileSystemCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work("full");
    make_app_with_big_file(work / "app", 3 * 1024 * 1024);
    ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
    TmpfsMount temp(work / "temp", c.options);
    if (!temp.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << temp.error();

    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 2u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err_regex(work / "temp")))) << "stderr: " << run.err;
    EXPECT_FALSE(fs::exists(work / "report.txt")) << "the application ran";

    // No clean-up on a fatal path: the target directory stays with what fitted.
    std::vector<fs::path> left = onefile_dirs(work / "temp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_file(left[0] / "probe.dll"), read_file(work / "app" / "probe.dll"));
    std::string big = read_file(left[0] / "big.bin");
    if (c.big_file_complete) {
      EXPECT_EQ(big, read_file(work / "app" / "big.bin"));
    } else {
      EXPECT_LT(big.size(), 3u * 1024 * 1024);
      EXPECT_EQ(big, read_file(work / "app" / "big.bin").substr(0, big.size()));
    }
    EXPECT_FALSE(fs::exists(left[0] / "probe_dep.dll"));
  }
}

// GetTempPathW hands back a folder that does not exist as it is; the extraction creates every
// missing level on the way down, the application runs, and the clean-up removes the target
// directory only: the levels made for it stay.
TEST(TempFaults, MissingTempIsCreatedAndItsNewLevelsStay) {
  TempDir work("missing");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  const fs::path missing = work / "temp" / "not there" / "a" / "b";

  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["TMP"] = options.env["TEMP"] = to_windows_path(missing);
  options.env["OMBRIX_PROBE_STATUS"] = "7";
  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);

  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(from_windows_path(report->get("library_path")).parent_path().parent_path(), missing);
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_TRUE(fs::is_empty(missing));
}

// A TEMP the process cannot write to (a read-only tmpfs: root would pass a chmod): the target
// directory cannot be created, which the open message names; status 2, nothing on disk.
TEST(TempFaults, ReadOnlyTempEndsWithTheOpenMessage) {
  TempDir work("readonly");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  TmpfsMount temp(work / "temp", "size=1m", MS_RDONLY);
  if (!temp.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << temp.error();

  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp");
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(run.out, "");
  std::string target_message = std::regex_replace(open_message(work / "temp", ""), std::regex(R"(\\\\')"), "'");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(target_message))) << "stderr: " << run.err;
  EXPECT_TRUE(fs::is_empty(work / "temp"));
}

// ---------------------------------------------------------------- path lengths

// A directory below base whose Windows form is exactly units long (ASCII, components of at
// most 200 bytes, so Linux takes every one).
fs::path directory_of_windows_length(const fs::path &base, size_t units) {
  fs::path dir = base;
  size_t length = to_windows_path(base).size();
  if (units < length + 2) throw std::invalid_argument("base too long");
  while (units - length > 201) {
    dir /= std::string(200, 'p');
    length += 201;
  }
  dir /= std::string(units - length - 1, 'q');
  fs::create_directories(dir);
  if (to_windows_path(dir).size() != units) throw std::logic_error("length miscounted");
  return dir;
}

// An entry name of exactly units UTF-16 units: 200-unit folders and a file name.
std::u16string entry_name_of_length(size_t units) {
  std::u16string name;
  while (units - name.size() > 201) name += std::u16string(200, u'n') + u"\\";
  return name + std::u16string(units - name.size(), u'f');
}

std::string to_utf8_ascii(const std::u16string &text) {
  std::string out;
  for (char16_t unit : text) out += unit == u'\\' ? '/' : static_cast<char>(unit);
  return out;
}

// GetTempPathW gives at most MAX_PATH units with its final backslash, that is a folder of 258
// units, and an entry name ends within 1024 units: an entry path cannot grow beyond about
// 258 + 30 + 1 + 1023 units, far below the 4095 that the path buffers allow. So the longest
// reachable path is the one tried here: the longest TEMP with the longest name is written; a
// name one unit longer is no name the packer writes: the run ends as for any damaged stream,
// with the decode message and status 2, before anything of that entry is made, and the
// entries before it stay.
TEST(PathLimits, LongestTempWithTheLongestEntryNameIsWrittenAndOneUnitMoreIsADecodeError) {
  TempDir work("longname");
  const fs::path temp = directory_of_windows_length(work / "t", 258);
  const std::string library = read_file(test_app_dir("probe") / "probe.dll");
  const std::u16string longest = entry_name_of_length(1023);
  const std::u16string too_long = entry_name_of_length(1024);

  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", library}, {longest, "longest"}})),
                   work / "fits.exe");
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "7";
  options.env["OMBRIX_PROBE_TREE"] = "1";
  WineRun run = run_under_wine(work / "fits.exe", {}, temp, options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  fs::path target = from_windows_path(report->get("library_path")).parent_path();
  EXPECT_EQ(target.parent_path(), temp);
  HashTree expected = {{"probe.dll", fnv_text(library)}, {to_utf8_ascii(longest), fnv_text("longest")}};
  EXPECT_EQ(probe_tree(*report), expected);
  std::printf("longest entry path reached: %zu units\n",
              to_windows_path(target).size() + 1 + longest.size());
  // Whether the clean-up copes with such paths is the next test's business.
  for (const fs::path &dir : onefile_dirs(temp)) fs::remove_all(dir);

  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", library},
                                               {u"before.txt", "before"},
                                               {too_long, "too long"},
                                               {u"after.txt", "after"}})),
                   work / "too_long.exe");
  run = run_under_wine(work / "too_long.exe", {}, temp);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex("Error, couldn't decode attached data\\.\r?\n"))) << run.out;
  std::vector<fs::path> left = onefile_dirs(temp);
  ASSERT_EQ(left.size(), 1u);
  expected = {{"probe.dll", fnv_text(library)}, {"before.txt", fnv_text("before")}};
  EXPECT_EQ(hash_tree(left[0]), expected);
  EXPECT_FALSE(fs::exists(left[0] / std::string(200, 'n')));
}

// The clean-up must remove a target directory whatever the length of the paths inside it: a
// file whose path reaches MAX_PATH (260 units) is an ordinary payload below a long user name.
// The application ends normally here, so nothing may stay.
TEST(PathLimits, TargetHoldingAPathBeyondMaxPathIsStillRemoved) {
  TempDir work("maxpath");
  fs::create_directories(work / "temp");
  const size_t target_length = to_windows_path(work / "temp").size() + 32;  // + \onefile_<PID>_<6>_<11>
  const std::u16string name = entry_name_of_length(300 - target_length);
  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", read_file(test_app_dir("probe") / "probe.dll")},
                                               {name, "beyond MAX_PATH"}})),
                   work / "app.exe");
  // The shell's delete cannot handle such paths; Wine's then deleted the current directory
  // instead. A directory with a file of its own stands in for the user's.
  write_file(work / "cwd" / "keep" / "user-file.txt", "the user's data");
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "7";
  options.cwd = work / "cwd";
  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
  EXPECT_EQ(read_file(work / "cwd" / "keep" / "user-file.txt"), "the user's data");
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  std::vector<fs::path> left = onefile_dirs(work / "temp");
  EXPECT_TRUE(left.empty()) << "the target directory stayed after a normal end, with every file in it: "
                            << (left.empty() ? "" : to_windows_path(left[0]));
}

// One unit beyond GetTempPathW's limit, the system gives no temporary folder at all. An empty
// {TEMP} would put the target directory "\onefile_..." at the root of the current drive, where
// other users may write; the run ends with the path spec message instead (abort), and nothing is
// made at the root. (Started from the prefix's drive_c, the root is C:\, inside the build's
// Wine prefix.)
TEST(PathLimits, TempBeyondTheSystemLimitGivesTheSpecMessageAndNothingAtTheDriveRoot) {
  TempDir work("overlong");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const fs::path temp = directory_of_windows_length(work / "t", 259);
  const fs::path drive_c = wine_prefix() / "drive_c";
  const std::vector<fs::path> before = onefile_dirs(drive_c);

  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "7";
  options.cwd = drive_c;
  WineRun run = run_under_wine(work / "app.exe", {}, temp, options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, ABORT_EXIT_CODE) << run.out << run.err;
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(R"(Error, couldn't runtime expand spec '\{TEMP\}\\onefile_\{PID\}_\{TIME_US\}_\{RANDOM\}'\.)" + EOL)))
      << run.err;
  EXPECT_FALSE(fs::exists(work / "report.txt"));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_EQ(onefile_dirs(drive_c), before);
}

// Non-ASCII characters and blanks in both the exe's path and TEMP: everything arrives, the
// status is passed on, the directory is removed.
TEST(PathLimits, NonAsciiAndBlanksInTheExePathAndInTemp) {
  TempDir work("unicode");
  make_probe_app(work / "app");
  const fs::path exe = work / u8"dir with blanks" / u8"Ünï cødé 日本 😀" / u8"my app.exe";
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(pack_or_fail(work / "app", exe));
  const fs::path temp = work / u8"tëmp dir" / u8"Ω 😀 temp";
  fs::create_directories(temp);

  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "7";
  WineRun run = run_under_wine(exe, {u8"ärg one", "two"}, temp, options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(report->argv, (std::vector<std::string>{to_windows_path(exe), u8"ärg one", "two"}));
  EXPECT_EQ(from_windows_path(report->get("library_path")).parent_path().parent_path(), temp);
  EXPECT_TRUE(fs::is_empty(temp));
}

// An exe path beyond the 2,048 units that a smaller image-path buffer would hold. The risk is a
// child that does not recognise its parent and unpacks and starts a child again, without end:
// the run must end, with one target directory at most.
//
// Wine 8 cannot take this further: CreateProcessW fails for an application name of MAX_PATH
// units or more (seen: error 2 at 260 to 520 units, a crash inside CreateProcessW at 1100 and
// 2100), so neither exit_probe nor the launcher can start a program there. The test starts the launcher
// with `wine` itself (so the status is the low byte and TEMP is the prefix's own) and skips
// the rest, saying why, when the child could not be started.
TEST(PathLimits, ExePathBeyond2048UnitsRunsOnceWithoutLooping) {
  TempDir work("longexe");
  make_probe_app(work / "app");
  const fs::path exe = directory_of_windows_length(work / "x", 2100 - 8) / "app.exe";
  ASSERT_GT(to_windows_path(exe).size(), 2048u);
  ASSERT_TRUE(pack_or_fail(work / "app", exe));
  // The TEMP that Wine gives a program started from Linux: the prefix's own.
  RunResult echo = run_wine({"cmd", "/c", "echo %TEMP%"});
  std::string temp_text = echo.out.substr(0, echo.out.find_first_of("\r\n"));
  ASSERT_TRUE(echo.exited && echo.status == 0 && temp_text.size() > 3) << echo.out << echo.err;
  const fs::path prefix_temp = from_windows_path(temp_text);
  fs::create_directories(prefix_temp);
  const std::vector<fs::path> before = onefile_dirs(prefix_temp);

  std::atomic<size_t> most_directories{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      std::vector<fs::path> now = onefile_dirs(prefix_temp);
      size_t added = 0;
      for (const fs::path &dir : now) added += std::find(before.begin(), before.end(), dir) == before.end();
      if (added > most_directories) most_directories = added;
      std::this_thread::sleep_for(20ms);
    }
  });
  RunOptions options;
  options.env = {{"OMBRIX_PROBE_REPORT", to_windows_path(work / "report.txt")}, {"OMBRIX_PROBE_STATUS", "7"}};
  options.timeout_ms = 60000;
  RunResult run = run_wine({exe.string()}, options);
  done = true;
  watcher.join();
  std::vector<fs::path> left;
  for (const fs::path &dir : onefile_dirs(prefix_temp))
    if (std::find(before.begin(), before.end(), dir) == before.end()) left.push_back(dir);
  for (const fs::path &dir : left) fs::remove_all(dir);

  ASSERT_FALSE(run.timed_out) << "the launcher did not end";
  EXPECT_LE(most_directories.load(), 1u) << "more than one target directory: the child unpacked again";
  auto report = read_probe_report(work / "report.txt");
  if (!report) {
    GTEST_SKIP() << "Wine could not start the child at a " << to_windows_path(exe).size()
                 << "-unit path (status " << run.status << ", stderr: " << run.err.substr(0, 200) << ")";
  }
  EXPECT_TRUE(report->complete);
  EXPECT_EQ(run.status, 7);
  EXPECT_TRUE(left.empty());
}

// ---------------------------------------------------------------- the application fails

// The main library's own dependency is missing from the payload. A copy beside the exe and
// one in the current directory must not stand in for it: the library's dependencies are looked
// for in its own directory, the target directory and System32 only.
TEST(ChildFaults, MainLibraryMissingADependencyEndsWithLoadDllError126) {
  TempDir work("nodep");
  fs::copy(hello_app_dir(), work / "app", fs::copy_options::recursive);
  fs::rename(work / "app" / "greeting.dll", work / "greeting.dll");
  fs::create_directories(work / "bin");
  fs::copy_file(work / "greeting.dll", work / "bin" / "greeting.dll");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "bin" / "hello.exe"));
  fs::create_directories(work / "temp");

  RunOptions options;
  options.cwd = work.path();
  WineRun run = run_under_wine(work / "bin" / "hello.exe", {}, work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(system_error_message(R"(Error, load DLL\.)", 126))))
      << "stderr: " << run.err;
  // The child failed; the parent ended normally and removed the directory.
  EXPECT_TRUE(fs::is_empty(work / "temp"));
}

TEST(ChildFaults, CrashingChildPassesItsCodeOnAndTheDirectoryGoes) {
  TempDir work("crash");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_CRASH"] = "1";
  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, ACCESS_VIOLATION);
  auto report = read_probe_report(work / "report.txt");
  EXPECT_TRUE(report && report->complete) << "the application did not run before the crash";
  EXPECT_TRUE(fs::is_empty(work / "temp"));
}

// ---------------------------------------------------------------- killed from outside

std::future<WineRun> run_in_background(const fs::path &exe, std::vector<std::string> args, const fs::path &temp,
                                       RunOptions options) {
  return std::async(std::launch::async, [=] { return run_under_wine(exe, args, temp, options); });
}

std::optional<ProbeReport> wait_for_report(const fs::path &file, std::chrono::milliseconds limit = 60s) {
  std::optional<ProbeReport> report;
  wait_until([&] { return (report = read_probe_report(file)) && report->complete; }, limit);
  if (report && !report->complete) report.reset();
  return report;
}

struct KillMethod {
  const char *name;
  // Ends the process with this Windows process ID, running the exe at windows_path; which is
  // "oldest" or "newest" of the Wine processes that run it.
  std::function<void(const std::string &windows_pid, const std::string &windows_path, bool newest)> kill;
};

const std::vector<KillMethod> &kill_methods() {
  static const std::vector<KillMethod> methods = {
      {"taskkill /F", [](const std::string &pid, const std::string &, bool) {
         RunResult killed = run_wine({"taskkill", "/F", "/PID", pid});
         EXPECT_TRUE(killed.exited && killed.status == 0) << killed.out << killed.err;
       }},
      {"SIGKILL to the Wine process", [](const std::string &, const std::string &path, bool newest) {
         std::vector<pid_t> pids = wine_processes_of(path);
         ASSERT_FALSE(pids.empty()) << "no Wine process runs " << path;
         ::kill(newest ? pids.back() : pids.front(), SIGKILL);
       }},
  };
  return methods;
}

// The exit code that the system records for a process killed this way: load_main.exe running
// the probe, watched by exit_probe directly, with no launcher in between. A private copy of
// load_main.exe, so that no other test's process is taken for it.
std::uint32_t code_of_a_killed_process(const KillMethod &method, const fs::path &work) {
  fs::create_directories(work / "control_temp");
  const fs::path load_main = work / "control" / "load_main.exe";
  fs::create_directories(load_main.parent_path());
  fs::copy_file(load_main_path(), load_main);
  RunOptions options;
  options.env = probe_report_env(work / "control.txt");
  options.env["OMBRIX_PROBE_SLEEP_MS"] = "60000";
  const fs::path library = test_app_dir("probe") / "probe.dll";
  auto running = run_in_background(load_main, {to_windows_path(library)}, work / "control_temp", options);
  auto report = wait_for_report(work / "control.txt");
  EXPECT_TRUE(report.has_value()) << "the control never ran";
  if (report) method.kill(report->get("pid"), to_windows_path(load_main), true);
  WineRun run = running.get();
  EXPECT_TRUE(run.exit_code_known) << run.error;
  EXPECT_LT(run.seconds, 50.0) << "the control was not killed";
  return run.exit_code;
}

// A payload that can never unpack (a name the system refuses) fails every start, after its
// directory was made. Each failing start still sweeps what earlier ones left: however many
// starts fail, only the last one's directory stays, for the next start to remove.
TEST(StartFaults, FailingStartsLeaveAtMostTheLastOnesDirectory) {
  TempDir work("failing-starts");
  fs::create_directories(work / "temp");
  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", read_file(test_app_dir("probe") / "probe.dll")},
                                               {u"refused<name.txt", "never written"}})),
                   work / "app.exe");
  std::vector<fs::path> previous;
  for (int start = 1; start <= 4; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    WineRun run = run_under_wine(work / "app.exe", {}, work / "temp");
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
    EXPECT_NE(run.err.find("Error, failed to open '"), std::string::npos) << run.err;
    std::vector<fs::path> left = onefile_dirs(work / "temp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(left[0] / "probe.dll")) << "this start's own directory stays";
    EXPECT_EQ(std::find(previous.begin(), previous.end(), left[0]), previous.end()) << "an earlier start's stayed";
    previous.push_back(left[0]);
  }
}

// The child ends from outside while the parent waits: the parent passes on the code the system
// recorded for the killed child (the same as for any process killed this way) and removes the
// target directory.
TEST(KilledFromOutside, ChildKilledMakesTheParentPassItsCodeOnAndClean) {
  for (const KillMethod &method : kill_methods()) {
    SCOPED_TRACE(method.name);
    TempDir work("killchild");
    const std::uint32_t killed_code = code_of_a_killed_process(method, work.path());
    make_probe_app(work / "app");
    ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
    fs::create_directories(work / "temp");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_PROBE_SLEEP_MS"] = "60000";
    auto running = run_in_background(work / "app.exe", {}, work / "temp", options);
    auto report = wait_for_report(work / "report.txt");
    ASSERT_TRUE(report.has_value());
    method.kill(report->get("pid"), to_windows_path(work / "app.exe"), true);
    WineRun run = running.get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_LT(run.seconds, 50.0);
    EXPECT_EQ(run.exit_code, killed_code);
    EXPECT_TRUE(fs::is_empty(work / "temp"));
    std::printf("%s: killed child's code 0x%08X, parent's status 0x%08X\n", method.name, killed_code,
                run.exit_code);
  }
}

// The parent ends from outside while the child runs. No clean-up runs then: the parent's status
// is the killed process's code, the child ends with it (its job closes), and the target
// directory stays with every file as it was unpacked, for the next start's sweep (see the
// recovery tests).
TEST(KilledFromOutside, ParentKilledEndsTheChildAndLeavesTheDirectoryForTheNextStart) {
  for (const KillMethod &method : kill_methods()) {
    SCOPED_TRACE(method.name);
    TempDir work("killparent");
    const std::uint32_t killed_code = code_of_a_killed_process(method, work.path());
    make_probe_app(work / "app");
    ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
    fs::create_directories(work / "temp");
    const std::string exe_path = to_windows_path(work / "app.exe");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_PROBE_SLEEP_MS"] = "3000";
    auto running = run_in_background(work / "app.exe", {}, work / "temp", options);
    auto report = wait_for_report(work / "report.txt");
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(report->env["OMBRIX_ONEFILE_PARENT"].has_value());
    method.kill(*report->env["OMBRIX_ONEFILE_PARENT"], exe_path, false);
    WineRun run = running.get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, killed_code);
    bool child_was_running = !wine_processes_of(exe_path).empty();
    EXPECT_TRUE(wait_until([&] { return wine_processes_of(exe_path).empty(); }, 30s)) << "the child never ended";
    std::vector<fs::path> left = onefile_dirs(work / "temp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(hash_tree(left[0]), hash_tree(work / "app"));
    std::printf("%s: parent's status 0x%08X, child still seen right after the kill: %s, left: %s\n", method.name,
                run.exit_code, child_was_running ? "yes" : "no", left[0].filename().c_str());
  }
}

// ---------------------------------------------------------------- hostile environments

// A live process whose report gives its IDs: keeps running until stop().
struct Sleeper {
  std::future<WineRun> run;
  ProbeReport report;
  void stop() {
    if (!run.valid()) return;
    run_wine({"taskkill", "/F", "/PID", report.get("pid")});
    run.get();
  }
};

Sleeper start_sleeper(const fs::path &exe, const std::vector<std::string> &args, const fs::path &temp,
                      const fs::path &report_file) {
  RunOptions options;
  options.env = probe_report_env(report_file);
  options.env["OMBRIX_PROBE_SLEEP_MS"] = "90000";
  fs::create_directories(temp);
  Sleeper sleeper;
  sleeper.run = run_in_background(exe, args, temp, options);
  auto report = wait_for_report(report_file);
  if (report) sleeper.report = *report;
  return sleeper;
}

// The target directory a parent role makes: onefile_<own PID>_<6 digits>_<token>.
void expect_own_target_directory(const ProbeReport &report, const fs::path &temp) {
  fs::path target = from_windows_path(report.get("library_path")).parent_path();
  EXPECT_EQ(target.parent_path(), temp);
  std::string marker = report.env.at("OMBRIX_ONEFILE_PARENT").value_or("");
  std::string time_us = report.env.at("OMBRIX_ONEFILE_TIME_US").value_or("");
  std::string random = report.env.at("OMBRIX_ONEFILE_RANDOM").value_or("");
  EXPECT_TRUE(std::regex_match(time_us, std::regex(R"(\d{6})"))) << time_us;
  EXPECT_TRUE(std::regex_match(random, std::regex(R"([A-Za-z0-9_-]{11})"))) << random;
  EXPECT_EQ(target.filename().string(), "onefile_" + marker + "_" + time_us + "_" + random);
}

// A marker that names a live process which is not this exe's parent: another program, or the
// same program started from another copy of its file (its parent or its child). The instance
// becomes a parent in every respect: its own marker, its own target directory, its own child.
TEST(HostileEnvironment, MarkerNamingAnotherRunningProgramGivesAParentOfItsOwn) {
  TempDir work("marker");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "copy");
  fs::copy_file(work / "app.exe", work / "copy" / "app.exe");
  const fs::path library = test_app_dir("probe") / "probe.dll";

  Sleeper foreign = start_sleeper(load_main_path(), {to_windows_path(library)}, work / "foreign_temp",
                                  work / "foreign.txt");
  Sleeper copy = start_sleeper(work / "copy" / "app.exe", {}, work / "copy_temp", work / "copy.txt");
  ASSERT_TRUE(foreign.report.complete && copy.report.complete);
  const std::string copy_parent = copy.report.env["OMBRIX_ONEFILE_PARENT"].value_or("");
  const std::vector<fs::path> copy_dirs = onefile_dirs(work / "copy_temp");
  ASSERT_EQ(copy_dirs.size(), 1u);

  const std::vector<std::pair<const char *, std::string>> markers = {
      {"another program (load_main.exe)", foreign.report.get("pid")},
      {"the parent of a running copy of this exe", copy_parent},
      {"the child of a running copy of this exe", copy.report.get("pid")},
  };
  for (const auto &[name, marker] : markers) {
    SCOPED_TRACE(name);
    fs::path temp = work / "temp";
    fs::create_directories(temp);
    fs::remove(work / "report.txt");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_ONEFILE_PARENT"] = marker;
    options.env["OMBRIX_PROBE_STATUS"] = "7";
    WineRun run = run_under_wine(work / "app.exe", {}, temp, options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    EXPECT_NE(report->env["OMBRIX_ONEFILE_PARENT"].value_or(""), marker);
    expect_own_target_directory(*report, temp);
    EXPECT_TRUE(fs::is_empty(temp));
  }
  // The copy's run is untouched.
  EXPECT_EQ(onefile_dirs(work / "copy_temp"), copy_dirs);
  EXPECT_EQ(hash_tree(copy_dirs[0]), hash_tree(work / "app"));
  foreign.stop();
  copy.stop();
  EXPECT_TRUE(onefile_dirs(work / "copy_temp").empty());
}

// Whatever an inherited environment holds in the spec-value variables, a parent removes them
// before it expands its target directory: paths that climb out of TEMP and overlong text are
// harmless, and the child sees fresh values in the launcher's own form.
TEST(HostileEnvironment, SpecValueVariablesAreHarmlessForAParent) {
  TempDir work("specvalues");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const std::string climb = "..\\..\\elsewhere";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OMBRIX_ONEFILE_RANDOM", climb},        {"OMBRIX_ONEFILE_TIME_US", climb},
      {"OMBRIX_ONEFILE_START", climb},         {"OMBRIX_ONEFILE_RANDOM", std::string(5000, 'A')},
      {"OMBRIX_ONEFILE_TIME_US", std::string(5000, '9')}, {"OMBRIX_ONEFILE_START", std::string(5000, '1')},
  };
  for (const auto &[variable, value] : cases) {
    SCOPED_TRACE(variable + "=" + value.substr(0, 20) + (value.size() > 20 ? "..." : ""));
    fs::path temp = work / "a" / "b" / "temp";
    fs::create_directories(temp);
    fs::remove(work / "report.txt");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env[variable] = value;
    options.env["OMBRIX_PROBE_STATUS"] = "7";
    WineRun run = run_under_wine(work / "app.exe", {}, temp, options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    expect_own_target_directory(*report, temp);
    // {TIME} is not part of the target directory: the parent leaves no value for it.
    EXPECT_FALSE(report->env["OMBRIX_ONEFILE_START"].has_value());
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_FALSE(fs::exists(work / "a" / "elsewhere"));
    EXPECT_FALSE(fs::exists(work / "a" / "b" / "elsewhere"));
  }
}

// The child side: an instance whose marker names a live parent of this very exe, started by
// someone else with planted spec values, must not load a library from where those values
// point. The live parent did not start it, so it is a parent of its own whatever the values
// are (in the launcher's form or climbing out, overlong or not): it unpacks and runs the real
// application from a directory of its own and loads nothing planted.
TEST(HostileEnvironment, PlantedSpecValuesBesideALiveParentLoadNothingPlanted) {
  TempDir work("childside");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  Sleeper parent = start_sleeper(work / "app.exe", {}, work / "parent_temp", work / "parent.txt");
  ASSERT_TRUE(parent.report.complete);
  const std::string parent_pid = parent.report.env["OMBRIX_ONEFILE_PARENT"].value_or("");
  ASSERT_FALSE(parent_pid.empty());

  // Where each value would send the load, every one holding the probe library.
  const fs::path temp = work / "temp";
  const std::string well_formed_dir = "onefile_" + parent_pid + "_123456_" + TOKEN;
  for (const fs::path &dir : {temp / well_formed_dir, temp / "elsewhere", work / "elsewhere",
                              temp / (std::string("elsewhere_") + TOKEN), work / (std::string("elsewhere_") + TOKEN)})
    make_probe_app(dir);

  struct Case {
    const char *name;
    std::string time_us, random, start;
  };
  const std::string climb = "..\\..\\elsewhere";
  const std::vector<Case> cases = {
      {"values in the launcher's form", "123456", TOKEN, ""},
      {"climbing random token", "123456", climb, ""},
      {"climbing microseconds", climb, TOKEN, ""},
      {"overlong random token", "123456", std::string(5000, 'A'), ""},
      {"overlong microseconds", std::string(5000, '1'), TOKEN, ""},
      {"climbing start time", "123456", TOKEN, climb},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work / "report.txt");
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    options.env["OMBRIX_PROBE_STATUS"] = "7";
    options.env["OMBRIX_ONEFILE_PARENT"] = parent_pid;
    options.env["OMBRIX_ONEFILE_TIME_US"] = c.time_us;
    options.env["OMBRIX_ONEFILE_RANDOM"] = c.random;
    if (!c.start.empty()) options.env["OMBRIX_ONEFILE_START"] = c.start;
    WineRun run = run_under_wine(work / "app.exe", {}, temp, options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 7u) << run.out << run.err;
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    expect_own_target_directory(*report, temp);
    EXPECT_NE(report->env["OMBRIX_ONEFILE_PARENT"], std::optional<std::string>(parent_pid));
    // Only the planted folders are left: the run's own directory is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 3);
  }
  parent.stop();
  EXPECT_TRUE(onefile_dirs(work / "parent_temp").empty());
}

}  // namespace
}  // namespace ombrix::e2e
