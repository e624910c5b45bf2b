#pragma once
// What the end-to-end tests share: application folders built from the probe, and the file
// listing the probe reports from inside a run compared with the host's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "tests/support/e2e.h"

namespace ombrix::e2e {

inline std::string unhex_text(const std::string &text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The tree.* lines of a probe run with OMBRIX_PROBE_TREE=1.
inline HashTree probe_tree(const ProbeReport &report) {
  HashTree tree;
  for (const auto &[key, value] : report.values)
    if (key.rfind("tree.", 0) == 0) tree[unhex_text(key.substr(5))] = value;
  return tree;
}

// A fresh application folder holding the probe (and its dependency) plus extra files.
inline void make_probe_app(const fs::path &app, const std::vector<FixtureFile> &extra = {}) {
  fs::create_directories(app);
  for (const auto &entry : fs::directory_iterator(test_app_dir("probe")))
    fs::copy(entry.path(), app / entry.path().filename(), fs::copy_options::recursive);
  write_fixture(app, extra);
}

// The value of "key=value" in test_tool's output (lines end in CR LF), or "" without one.
inline std::string tool_value(const std::string &out, const std::string &key) {
  size_t at = out.find(key + "=");
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
  size_t begin = at + key.size() + 1;
  return out.substr(begin, out.find_first_of("\r\n", begin) - begin);
}

// A packed probe started in the background (TMP and TEMP at run_dir/temp, which is made), once
// it has written its report to run_dir/report: the run, the report (empty when none came within
// 60 s or it is incomplete) and the unpacked directory it runs from (library_path's folder).
struct ReportedRun {
  std::future<WineRun> run;
  std::optional<ProbeReport> report;
  std::string directory;
};
inline ReportedRun start_until_reported(const fs::path &exe, const fs::path &run_dir, RunOptions options) {
  fs::create_directories(run_dir / "temp");
  options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(run_dir / "report");
  ReportedRun started;
  started.run = std::async(std::launch::async, run_under_wine, exe, std::vector<std::string>{}, run_dir / "temp", options);
  if (!wait_until([&] { return fs::exists(run_dir / "report"); }, std::chrono::seconds(60))) return started;
  started.report = read_probe_report(run_dir / "report");
  if (!started.report || !started.report->complete) {
    started.report.reset();
    return started;
  }
  const std::string library = started.report->get("library_path");
  started.directory = library.substr(0, library.rfind('\\'));
  return started;
}

// The run ended with status (all 32 bits), wrote nothing to its standard error and left no
// directory in temp.
inline void expect_clean_end(const WineRun &run, std::uint32_t status, const fs::path &temp) {
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, status);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(onefile_dirs(temp).empty());
}

// Packs app into exe; a failure when the packer does, with what it said. Stops the test only
// through the caller's ASSERT_TRUE: ASSERT_TRUE(pack_or_fail(app, exe)).
[[nodiscard]] inline ::testing::AssertionResult pack_or_fail(const fs::path &app, const fs::path &exe,
                                                             const std::vector<std::string> &extra = {"--quiet"}) {
  RunResult packed = pack(app, exe, extra);
  if (packed.exited && packed.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "packing " << app << " into " << exe << " failed ("
                                       << (packed.exited ? "status " + std::to_string(packed.status) : "no exit")
                                       << "): " << packed.error << packed.err;
}

}  // namespace ombrix::e2e
