// What every launcher image does before and as it hands over, in both subsystems and both modes
// (per run, and from the cache cold and warm), under Wine:
//
//   what                                                 outcome
//   the image's import table                             exactly its list of known DLLs
//                                                        (cmake/OmbrixLauncherImports.cmake)
//   a DLL under the name of each import, and of each     none of them runs; the application
//   system DLL loaded at its use (userenv, bcrypt),      runs with its status
//   planted beside the exe
//   OMBRIX_ONEFILE_DIRECTORY and OMBRIX_ORIGINAL_ARGV0   the same value through
//   as the application reads them                        GetEnvironmentVariableW, _wgetenv and
//                                                        getenv
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const std::uint32_t STATUS = 5;

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> names;
  std::stringstream stream(text);
  for (std::string name; std::getline(stream, name, ',');) names.push_back(name + ".dll");
  std::sort(names.begin(), names.end());
  return names;
}

// One subsystem: the packer's option, the image it copies, the DLLs that image may import.
struct Subsystem {
  const char *name;
  std::vector<std::string> pack_options;
  std::vector<std::string> imports;
  fs::path image() const { return win_build_dir() / "images" / (std::string("ombrix_launcher_") + name + ".exe"); }
};

const std::vector<Subsystem> &subsystems() {
  static const std::vector<Subsystem> all = {
      {"gui", {}, split_list(OMBRIX_LAUNCHER_IMPORTS_GUI)},
      {"console", {"--console"}, split_list(OMBRIX_LAUNCHER_IMPORTS_CONSOLE)},
  };
  return all;
}

// The system DLLs the launcher loads at their use, from the system directory only.
const std::vector<std::string> LOADED_AT_USE = {"userenv.dll", "bcrypt.dll"};

// The DLL names of an image's import table, as objdump reads them, in lower case and sorted.
std::vector<std::string> imported_dlls(const fs::path &image) {
  RunResult dump = run_process({OMBRIX_CROSS_OBJDUMP, "-p", image.string()});
  EXPECT_TRUE(dump.exited && dump.status == 0) << dump.err;
  std::vector<std::string> names;
  const std::regex dll(R"(DLL Name: (\S+))");
  for (auto it = std::sregex_iterator(dump.out.begin(), dump.out.end(), dll); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LauncherImages, EachImportsExactlyItsListOfKnownDlls) {
  TempDir work("imports");
  make_probe_app(work / "app");
  for (const Subsystem &subsystem : subsystems()) {
    SCOPED_TRACE(subsystem.name);
    EXPECT_EQ(imported_dlls(subsystem.image()), subsystem.imports) << subsystem.image();
    // The packer adds sections to a copy of the image: a packed exe imports the same.
    const fs::path exe = work / (std::string(subsystem.name) + ".exe");
    std::vector<std::string> options = {"--quiet", "--level", "3"};
    options.insert(options.end(), subsystem.pack_options.begin(), subsystem.pack_options.end());
    ASSERT_TRUE(pack_or_fail(work / "app", exe, options));
    EXPECT_EQ(imported_dlls(exe), subsystem.imports);
  }
}

// One way of running: the subsystem, per run or from a cache, and how many starts in a row
// (the cache's first start unpacks, the second checks and runs from the entry).
struct Start {
  const Subsystem &subsystem;
  bool cache;
  std::string label() const { return std::string(subsystem.name) + (cache ? ", cache" : ", per run"); }
  std::vector<std::string> pack_options() const {
    std::vector<std::string> options = {"--quiet", "--level", "3"};
    options.insert(options.end(), subsystem.pack_options.begin(), subsystem.pack_options.end());
    if (cache) options.insert(options.end(), {"--cache", "--cache-dir", "{TEMP}\\ombrix-cache"});
    return options;
  }
  int starts() const { return cache ? 2 : 1; }
};

std::vector<Start> every_start() {
  std::vector<Start> starts;
  for (const Subsystem &subsystem : subsystems())
    for (bool cache : {false, true}) starts.push_back({subsystem, cache});
  return starts;
}

// The files in dir, by name, sorted.
std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mark DLL beside the exe under the name of every DLL the image imports and of those loaded
// at their use, as a Downloads folder may hold them: none of them runs (it would leave a mark),
// and the application runs with its status. The control load at the end shows that the mark
// DLL, once loaded, does leave its mark.
TEST(LauncherImages, NoDllPlantedBesideTheExeRuns) {
  const fs::path mark_dll = test_app_dir("planted_mark") / "planted_mark.dll";
  ASSERT_TRUE(fs::exists(mark_dll));
  for (const Start &start : every_start()) {
    SCOPED_TRACE(start.label());
    TempDir work("planting");
    make_probe_app(work / "app");
    fs::create_directories(work / "downloads");
    const fs::path exe = work / "downloads" / "app.exe";
    ASSERT_TRUE(pack_or_fail(work / "app", exe, start.pack_options()));
    std::vector<std::string> planted = start.subsystem.imports;
    planted.insert(planted.end(), LOADED_AT_USE.begin(), LOADED_AT_USE.end());
    for (const std::string &name : planted) fs::copy_file(mark_dll, work / "downloads" / name);
    fs::create_directories(work / "marks");
    fs::create_directories(work / "temp");
    for (int i = 0; i < start.starts(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      RunOptions options;
      options.env = probe_report_env(work / ("report" + std::to_string(i)));
      options.env["OMBRIX_PLANTED_MARK_DIR"] = to_windows_path(work / "marks");
      options.env["OMBRIX_PROBE_STATUS"] = std::to_string(STATUS);
      WineRun run = run_under_wine(exe, {}, work / "temp", options);
      ASSERT_TRUE(run.exit_code_known) << run.error;
      EXPECT_EQ(run.exit_code, STATUS) << run.out << run.err;
      auto report = read_probe_report(work / ("report" + std::to_string(i)));
      EXPECT_TRUE(report && report->complete) << "the application did not run";
      EXPECT_EQ(names_in(work / "marks"), std::vector<std::string>{}) << "a planted DLL ran";
      EXPECT_TRUE(onefile_dirs(work / "temp").empty());
    }
    // The control: the application loads a copy by its full path, and its mark appears.
    fs::copy_file(mark_dll, work / "downloads" / "control.dll");
    RunOptions options;
    options.env = probe_report_env(work / "control_report");
    options.env["OMBRIX_PLANTED_MARK_DIR"] = to_windows_path(work / "marks");
    options.env["OMBRIX_PROBE_LOAD"] = to_windows_path(work / "downloads" / "control.dll");
    options.env["OMBRIX_PROBE_LOAD_FLAGS"] = "0";
    WineRun control = run_under_wine(exe, {}, work / "temp", options);
    ASSERT_TRUE(control.exit_code_known) << control.error;
    EXPECT_EQ(control.exit_code, 0u) << control.out << control.err;
    EXPECT_EQ(names_in(work / "marks"), std::vector<std::string>{"control.dll.mark"});
  }
}

// A value of the probe's wgetenv. and getenv. lines: nothing for "~", else the hex decoded.
std::optional<std::string> runtime_value(const ProbeReport &report, const std::string &key) {
  auto found = report.values.find(key);
  if (found == report.values.end() || found->second == "~") return std::nullopt;
  return unhex_text(found->second);
}

// The two variables for the application, as its C runtime (msvcrt.dll, shared with the
// launcher) holds them and as the process environment does: one value, in either mode. From
// the cache the application runs in the launcher's own process, whose runtime had copied the
// environment before the launcher set them.
TEST(LauncherImages, TheApplicationReadsItsVariablesThroughEveryRuntimeView) {
  for (const Start &start : every_start()) {
    SCOPED_TRACE(start.label());
    TempDir work("variables");
    make_probe_app(work / "app");
    fs::create_directories(work / "temp");
    const fs::path exe = work / "app.exe";
    ASSERT_TRUE(pack_or_fail(work / "app", exe, start.pack_options()));
    for (int i = 0; i < start.starts(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      RunOptions options;
      options.env = probe_report_env(work / ("report" + std::to_string(i)));
      WineRun run = run_under_wine(exe, {}, work / "temp", options);
      ASSERT_TRUE(run.exit_code_known) << run.error;
      EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
      auto report = read_probe_report(work / ("report" + std::to_string(i)));
      ASSERT_TRUE(report && report->complete);
      const std::map<std::string, std::string> expected = {
          {"OMBRIX_ORIGINAL_ARGV0", to_windows_path(exe)},
          {"OMBRIX_ONEFILE_DIRECTORY", report->env["OMBRIX_ONEFILE_DIRECTORY"].value_or("")}};
      for (const auto &[name, value] : expected) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(report->env[name], std::optional<std::string>(value));
        EXPECT_EQ(runtime_value(*report, "wgetenv." + name), std::optional<std::string>(value));
        EXPECT_EQ(runtime_value(*report, "getenv." + name), std::optional<std::string>(value));
      }
      // The exe's own directory (in short form, which this folder's names need not differ from).
      auto directory = winepath("-l", report->env["OMBRIX_ONEFILE_DIRECTORY"].value_or(""));
      ASSERT_TRUE(directory.has_value());
      EXPECT_EQ(from_windows_path(*directory), work.path());
      // The child mark is the launcher's, between parent and child: never the application's.
      EXPECT_EQ(report->env["OMBRIX_ONEFILE_CHILD_MARK"], std::nullopt);
    }
  }
}

}  // namespace
}  // namespace ombrix::e2e
