// The packer on its own: packed with nothing else in reach, by the Linux and the Windows
// build alike, and signed after packing.
#include <gtest/gtest.h>

#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/icon_builder.h"

namespace ombrix::e2e {
namespace {

// PATH empty: neither packer may need another program.
RunResult pack_alone(const fs::path &app, const fs::path &exe, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv = {packer_path().string(), "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", exe.string(), app.string()});
  RunOptions options;
  options.env["PATH"] = "";
  return run_process(argv, options);
}

// out/bin/ombrix-pack.exe under Wine, with the Unix PATH empty as well.
RunResult pack_alone_on_windows(const fs::path &app, const fs::path &exe, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/wine", (out_dir() / "bin" / "ombrix-pack.exe").string(), "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", to_windows_path(exe), to_windows_path(app)});
  RunOptions options;
  options.env = wine_environment();
  options.env["PATH"] = "";
  options.timeout_ms = 300000;
  return run_process(argv, options);
}

// Every identity option, with an icon of bitmaps and a PNG written to work/icon.ico.
std::vector<std::string> identity_options(const fs::path &work) {
  using namespace ombrix::test;
  write_file(work / "icon.ico", ico_file({{16, 16, solid_dib(16, 16, 0xFF0000)}, {32, 32, solid_dib(32, 32, 0x00FF00)},
                                          {256, 256, solid_png(256, 256, 0x0000FF)}}));
  return {"--icon", (work / "icon.ico").string(), "--file-version", "1.2.3.4", "--product-version", "5.6.7.8",
          "--file-version-text", "1.2.3.4-rc1", "--product-version-text", "5.6", "--product-name", "Probe \xce\xa9",
          "--description", "The probe", "--company", "Ombrix Test Co.", "--copyright", "\xc2\xa9 2026",
          "--original-filename", "probe.exe", "--internal-name", "probe", "--execution-level", "asInvoker",
          "--dpi-awareness", "per-monitor-v2", "--utf8-code-page"};
}

// Runs the probe application packed in exe and compares what it unpacked with app.
void expect_runs_with_every_file(const fs::path &exe, const fs::path &app, const fs::path &work) {
  const fs::path temp = work / ("temp-" + exe.stem().string()), report = work / ("report-" + exe.stem().string());
  fs::create_directories(temp);
  RunOptions options;
  options.env = probe_report_env(report);
  options.env["OMBRIX_PROBE_TREE"] = "1";
  const WineRun run = run_under_wine(exe, {"one", "two"}, temp, options);
  ASSERT_TRUE(run.exit_code_known) << run.error << run.err;
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  const auto probe = read_probe_report(report);
  ASSERT_TRUE(probe && probe->complete);
  const HashTree expected = hash_tree(app);
  EXPECT_GT(expected.size(), 10u);
  EXPECT_EQ(probe_tree(*probe), expected);
  EXPECT_TRUE(onefile_dirs(temp).empty());
}

TEST(Standalone, LinuxAndWindowsPackersWriteTheSameExeAndItRuns) {
  TempDir work("standalone");
  make_probe_app(work / "app", sample_fixture());
  struct Variant {
    const char *label;
    std::vector<std::string> options;
  };
  const Variant variants[] = {{"gui", {}},
                              {"console", {"--console", "--level", "3", "--name", "Probe.Console"}},
                              {"identity", identity_options(work.path())}};
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.label);
    // One file name in two folders: the manifest's default name is the output's stem.
    const fs::path linux_exe = work / "linux" / v.label / "app.exe", windows_exe = work / "windows" / v.label / "app.exe";
    fs::create_directories(linux_exe.parent_path());
    fs::create_directories(windows_exe.parent_path());
    const RunResult linux_run = pack_alone(work / "app", linux_exe, v.options);
    ASSERT_TRUE(linux_run.exited && linux_run.status == 0) << linux_run.err;
    const RunResult windows_run = pack_alone_on_windows(work / "app", windows_exe, v.options);
    ASSERT_TRUE(windows_run.exited && windows_run.status == 0) << windows_run.error << windows_run.err;
    const std::string a = read_file(linux_exe), b = read_file(windows_exe);
    EXPECT_GT(a.size(), 100000u);
    EXPECT_TRUE(a == b) << "the Linux and Windows packers wrote different bytes";
    expect_runs_with_every_file(linux_exe, work / "app", work.path());
  }
}

// Authenticode after packing: the signature covers the resources and the payload section. A
// throw-away certificate, made here, signs an exe with every identity option; the signed exe
// verifies and runs; one byte changed in the signed file, in the payload or in the icon
// among the resources, and verification fails.
TEST(Standalone, SignedExeVerifiesRunsAndNoticesAPayloadOrResourceChange) {
  TempDir work("signing");
  make_probe_app(work / "app", sample_fixture());
  const fs::path exe = work / "app.exe", signed_exe = work / "signed.exe", tampered = work / "tampered.exe";
  const fs::path key = work / "key.pem", cert = work / "cert.pem";
  ASSERT_EQ(pack_alone(work / "app", exe, identity_options(work.path())).status, 0);
  const RunResult made = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                      "/CN=Ombrix throw-away signer", "-addext", "extendedKeyUsage=codeSigning"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult sign = run_process({"osslsigncode", "sign", "-certs", cert.string(), "-key", key.string(), "-n",
                                      "Probe", "-h", "sha256", "-in", exe.string(), "-out", signed_exe.string()});
  ASSERT_EQ(sign.status, 0) << sign.out << sign.err;

  const auto verify = [&](const fs::path &file) {
    return run_process({"osslsigncode", "verify", "-CAfile", cert.string(), "-in", file.string()});
  };
  const RunResult good = verify(signed_exe);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("Signature verification: ok"), std::string::npos) << good.out;

  // The signature went after the sections; the payload block is where the packer put it.
  std::string bytes = read_file(signed_exe);
  const std::string unsigned_bytes = read_file(exe);
  EXPECT_GT(bytes.size(), unsigned_bytes.size());
  const std::size_t block = find_payload_block(bytes);
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(block, find_payload_block(unsigned_bytes));
  // The 256 px icon image's PNG lies among the resources, before the payload.
  const std::size_t png = bytes.find("\x89PNG\r\n\x1a\n");
  ASSERT_NE(png, std::string::npos);
  EXPECT_LT(png, block) << "the resources come before the payload";
  for (const std::size_t at : {block + payload_block_size(bytes, block) / 2, png + 100}) {
    SCOPED_TRACE(at == png + 100 ? "a resource byte" : "a payload byte");
    std::string changed = bytes;
    changed[at] ^= 0x01;
    write_file(tampered, changed);
    const RunResult bad = verify(tampered);
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_NE((bad.out + bad.err).find("MISMATCH"), std::string::npos) << bad.out << bad.err;
  }

  expect_runs_with_every_file(signed_exe, work / "app", work.path());
}

}  // namespace
}  // namespace ombrix::e2e
