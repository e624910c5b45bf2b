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
  ASSERT_TRUE(pack_or_fail(app, per_run, {"--quiet", "--level", "3", "--sign-command", signer.sign_command()}));
  ASSERT_TRUE(pack_or_fail(app, cached,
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

// Both packers with one deterministic signer (fake_signer.exe under Wine: no Windows signing tool
// runs there) write the same bytes, as without signing. The Windows packer's own start of the
// command is seen here: its quoting (a plugin whose name holds a blank and a quote), the
// output it captures and the status of a signer that fails.
TEST(Signing, BothPackersSignTheSameFolderIntoTheSameBytes) {
  TempDir work("e2e-signing-both");
  const fs::path app = work / "app", out = work / "out";
  make_probe_app(app, {{"data/notes.txt", 0, 1, "notes"}});
  fs::create_directories(app / "plugins");
  fs::copy_file(app / "probe_dep.dll", app / "plugins" / "it's a plugin.dll");
  fs::create_directories(out / "linux");
  fs::create_directories(out / "windows");
  const fs::path fake = win_build_dir() / "tests" / "support" / "fake_signer.exe";
  ASSERT_TRUE(fs::exists(fake)) << fake;

  RunOptions linux_options;
  linux_options.env = wine_environment();
  const RunResult linux_run =
      run_process({packer_path().string(), "--level", "3", "--sign-command",
                   "/usr/bin/wine " + test::shell_word(fake.string()) + " {in} {out}", "-o",
                   (out / "linux" / "app.exe").string(), app.string()},
                  linux_options);
  ASSERT_TRUE(linux_run.exited && linux_run.status == 0) << linux_run.err;

  const auto pack_on_windows = [&](const std::string &command, const fs::path &exe) {
    RunOptions options;
    options.env = wine_environment();
    options.timeout_ms = 300000;
    return run_process({"/usr/bin/wine", (out_dir() / "bin" / "ombrix-pack.exe").string(), "--level", "3",
                        "--sign-command", command, "-o", to_windows_path(exe), to_windows_path(app)},
                       options);
  };
  // Backslashes quote in the command's words, so a Windows path goes in single quotes.
  const std::string fake_word = test::shell_word(to_windows_path(fake));
  const RunResult windows_run = pack_on_windows(fake_word + " {in} {out}", out / "windows" / "app.exe");
  ASSERT_TRUE(windows_run.exited && windows_run.status == 0) << windows_run.error << windows_run.err;
  for (const RunResult *run : {&linux_run, &windows_run}) {
    EXPECT_NE(run->out.find("ombrix-pack: 0 of 4 code files unsigned (0 of 3 in the payload, the exe signed)"),
              std::string::npos)
        << run->out;
  }
  const std::string linux_exe = read_file(out / "linux" / "app.exe"), windows_exe = read_file(out / "windows" / "app.exe");
  EXPECT_NE(linux_exe.find("no signature value"), std::string::npos);
  EXPECT_TRUE(linux_exe == windows_exe) << "the Linux and Windows packers signed into different bytes";

  // A failing signer under the Windows packer: its status and its output in the message, no exe.
  fs::remove(out / "windows" / "app.exe");
  const RunResult failed = pack_on_windows(fake_word + " --fail {in}", out / "windows" / "app.exe");
  EXPECT_TRUE(failed.exited && failed.status == 1) << failed.err;
  EXPECT_NE(failed.err.find("signing 'probe.dll' failed: it ended with status 5"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("fake_signer: the token is not present"), std::string::npos) << failed.err;
  std::string left;
  for (const auto &entry : fs::recursive_directory_iterator(out / "windows")) left += " " + entry.path().string();
  EXPECT_EQ(left, "") << "the failed pack left something";
}

}  // namespace
}  // namespace ombrix::e2e
