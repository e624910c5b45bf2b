// Signed at pack time: an application of an unsigned main library, an unsigned plugin in a
// subfolder and a data file, packed with a signing command (osslsigncode and a throw-away
// certificate). What a start unpacks, per run and into the cache, is what was signed: every PE
// file verifies, the data file is as it was; the exe verifies and runs; the folder packed is
// unchanged.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/signer.h"

namespace ombrix::e2e {
namespace {

bool starts_with_mz(const fs::path &file) { return read_file(file).rfind("MZ", 0) == 0; }

TEST(Signing, WhatAStartUnpacksIsSignedPerRunAndFromTheCache) {
  TempDir work("e2e-signing");
  const fs::path app = work / "app", temp = work / "temp", cache = temp / "ombrix-cache";
  make_probe_app(app, {{"data/notes.txt", 0, 1, "notes, not code"}, {"data/table.bin", 70000, 3, std::nullopt}});
  fs::create_directories(app / "plugins");
  fs::copy_file(app / "probe_dep.dll", app / "plugins" / "plugin.dll");
  fs::create_directories(temp);
  const test::ThrowAwaySigner signer(work.path());
  const RunResult made = run_process(signer.make_command());
  ASSERT_EQ(made.status, 0) << made.err;
  const auto verify = [&](const fs::path &file) {
    const RunResult verified = run_process(signer.verify_command(file));
    EXPECT_EQ(verified.status, 0) << file << "\n" << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << file << "\n" << verified.out;
  };
  const HashTree packed = hash_tree(app);
  for (const auto &[name, hash] : packed) {
    if (starts_with_mz(app / name)) {
      const RunResult unsigned_check = run_process(signer.verify_command(app / name));
      ASSERT_NE(unsigned_check.status, 0) << name << " is signed before the pack";
    }
  }

  const fs::path per_run = work / "per-run" / "app.exe", cached = work / "cached" / "app.exe";
  fs::create_directories(per_run.parent_path());
  fs::create_directories(cached.parent_path());
  ASSERT_NO_FATAL_FAILURE(pack_or_fail(app, per_run, {"--quiet", "--level", "3", "--sign-command", signer.sign_command()}));
  ASSERT_NO_FATAL_FAILURE(pack_or_fail(app, cached,
                                       {"--quiet", "--level", "3", "--cache", "--cache-dir", "{TEMP}\\ombrix-cache",
                                        "--sign-command", signer.sign_command()}));
  verify(per_run);
  verify(cached);
  EXPECT_EQ(hash_tree(app), packed) << "the application folder changed";

  const auto start = [&](const fs::path &exe, const std::string &label) {
    RunOptions options;
    const fs::path report = work / ("report-" + label);
    options.env = probe_report_env(report);
    options.env["OMBRIX_PROBE_TREE"] = "1";
    const WineRun run = run_under_wine(exe, {"one"}, temp, options);
    EXPECT_TRUE(run.exit_code_known && run.exit_code == 0) << label << ": " << run.error << run.err;
    const auto probe = read_probe_report(report);
    EXPECT_TRUE(probe && probe->complete) << label;
    return probe ? probe_tree(*probe) : HashTree();
  };

  // Into the cache: its entry stays, so every file can be looked at.
  const HashTree cold = start(cached, "cold");
  std::vector<fs::path> entries;
  for (const auto &item : fs::directory_iterator(cache))
    if (std::regex_match(item.path().filename().string(), std::regex("[0-9a-f]{32}"))) entries.push_back(item.path());
  ASSERT_EQ(entries.size(), 1u);
  const fs::path entry = entries.front();
  const HashTree unpacked = hash_tree(entry);
  EXPECT_EQ(cold, unpacked);
  ASSERT_EQ(unpacked.size(), packed.size());
  int code_files = 0;
  for (const auto &[name, hash] : unpacked) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(packed.count(name));
    if (starts_with_mz(app / name)) {
      ++code_files;
      verify(entry / name);
      EXPECT_NE(hash, packed.at(name)) << "a PE file went in unsigned";
    } else {
      EXPECT_EQ(read_file(entry / name), read_file(app / name)) << "a data file changed";
    }
  }
  EXPECT_EQ(code_files, 3);  // probe.dll, probe_dep.dll, plugins/plugin.dll
  // A warm start runs from the same checked entry.
  EXPECT_EQ(start(cached, "warm"), unpacked);

  // Per run: the same signed files (the signer is deterministic), and the directory goes.
  EXPECT_EQ(start(per_run, "per-run"), unpacked);
  EXPECT_TRUE(onefile_dirs(temp).empty());
}

}  // namespace
}  // namespace ombrix::e2e
