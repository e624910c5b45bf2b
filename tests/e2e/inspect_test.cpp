// Looking inside a packed exe without running it: ombrix-pack --list, --extract and --sbom, by
// the Linux packer and by the Windows one under Wine, on the same exes. The payload's files
// are compared with what sha256sum and diff -r say of the folder that was packed; the SBOM
// goes through the CycloneDX project's own strict validator (npm, installed by the test).
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

#include "common/sha256.h"
#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/payload_builder.h"
#include "tests/support/signer.h"

namespace ombrix::e2e {
namespace {

// One argument of a packer run; paths are given to the Windows packer as Windows paths.
struct Arg {
  std::string text;
  bool path = false;
  Arg(const char *t) : text(t) {}
  Arg(std::string t) : text(std::move(t)) {}
  Arg(const fs::path &p) : text(p.string()), path(true) {}
};

enum class Side { linux_packer, windows_packer };
const Side both_sides[] = {Side::linux_packer, Side::windows_packer};
const char *side_name(Side side) { return side == Side::linux_packer ? "Linux packer" : "Windows packer"; }

RunResult run_packer(Side side, const std::vector<Arg> &args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv;
  RunOptions options;
  if (side == Side::linux_packer) {
    argv.push_back(packer_path().string());
  } else {
    argv = {"/usr/bin/wine", (out_dir() / "bin" / "ombrix-pack.exe").string()};
    options.env = wine_environment();
    options.timeout_ms = 300000;
  }
  for (const Arg &arg : args)
    argv.push_back(side == Side::windows_packer && arg.path ? to_windows_path(arg.text) : arg.text);
  for (auto &[key, value] : env) options.env[key] = value;
  return run_process(argv, options);
}

// The fixture the issue asks for: the probe (the main library), nested and non-ASCII names, an
// empty file, binary data around the decoder's buffer size, a DLL with a version resource in a
// folder, and a licence file.
fs::path make_app(const fs::path &work) {
  const fs::path app = work / "app";
  make_probe_app(app, sample_fixture());
  fs::create_directories(app / "plugins");
  fs::copy_file(test_app_dir("versioned") / "versioned.dll", app / "plugins" / "versioned.dll");
  write_file(app / "LICENSE.txt", "Permission is hereby granted\n");
  return app;
}

struct Listed {
  std::string digest;
  std::uint64_t size = 0;
};

// The file lines of --list ("<64 hex>  <size>  <name>"), by name with '/' for '\', and the
// other lines, in order.
struct Listing {
  std::vector<std::string> names;  // payload order
  std::map<std::string, Listed> files;
  std::vector<std::string> header;
};

Listing parse_listing(const std::string &text) {
  Listing listing;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const bool file_line =
        line.size() > 68 && line.find_first_not_of("0123456789abcdef") == 64 && line.compare(64, 2, "  ") == 0;
    if (!file_line) {
      listing.header.push_back(line);
      continue;
    }
    const std::size_t size_end = line.find("  ", 66);
    std::string name = line.substr(size_end + 2);
    for (char &c : name) c = c == '\\' ? '/' : c;
    listing.names.push_back(name);
    listing.files[name] = {line.substr(0, 64), std::stoull(line.substr(66, size_end - 66))};
  }
  return listing;
}

// sha256sum's digest and the size of every file below root, by relative '/' path.
std::map<std::string, Listed> expected_files(const fs::path &root) {
  std::map<std::string, Listed> files;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const RunResult sum = run_process({"sha256sum", entry.path().string()});
    EXPECT_EQ(sum.status, 0) << sum.err;
    files[fs::relative(entry.path(), root).generic_u8string()] = {sum.out.substr(0, 64), fs::file_size(entry.path())};
  }
  return files;
}

bool has_line(const Listing &listing, const std::string &line) {
  return std::find(listing.header.begin(), listing.header.end(), line) != listing.header.end();
}

// The strict validator, installed once into out/deps/cyclonedx (a second run finds it there).
fs::path cyclonedx_validator() {
  const fs::path modules = out_dir() / "deps" / "cyclonedx";
  if (!fs::exists(modules / "node_modules" / "ajv-formats-draft2019" / "package.json")) {
    fs::create_directories(modules);
    RunOptions options;
    options.timeout_ms = 300000;
    const RunResult install =
        run_process({"npm", "install", "--prefix", modules.string(), "--no-audit", "--no-fund", "--loglevel=error",
                     "@cyclonedx/cyclonedx-library@10.5.1", "ajv@8", "ajv-formats@3", "ajv-formats-draft2019@1"},
                    options);
    EXPECT_EQ(install.status, 0) << install.out << install.err;
  }
  return modules;
}

// The CycloneDX generator's scorer (cdx-validate), installed once into out/deps/cdxgen.
fs::path cdxgen_scorer() {
  const fs::path modules = out_dir() / "deps" / "cdxgen";
  const fs::path scorer = modules / "node_modules" / ".bin" / "cdx-validate";
  if (!fs::exists(scorer)) {
    fs::create_directories(modules);
    RunOptions options;
    options.timeout_ms = 300000;
    const RunResult install = run_process({"npm", "install", "--prefix", modules.string(), "--no-audit", "--no-fund",
                                           "--loglevel=error", "@cyclonedx/cdxgen@12.8.4"},
                                          options);
    EXPECT_EQ(install.status, 0) << install.out << install.err;
  }
  return scorer;
}

RunResult validate_sbom(const std::vector<fs::path> &files) {
  std::vector<std::string> argv = {"node", (root_dir() / "tests" / "e2e" / "validate_sbom.js").string(),
                                   cyclonedx_validator().string()};
  for (const fs::path &file : files) argv.push_back(file.string());
  return run_process(argv);
}

class Inspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("inspect");
    app_ = make_app(work_->path());
    exe_ = work_->path() / "app.exe";
    const RunResult packed = run_packer(Side::linux_packer, {"--quiet", "--level", "3", "-o", exe_, app_});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }
  static void TearDownTestSuite() { delete work_; }
  static TempDir *work_;
  static fs::path app_, exe_;
};
TempDir *Inspect::work_ = nullptr;
fs::path Inspect::app_, Inspect::exe_;

// --list shows every file with the size and the SHA-256 that sha256sum gives, the main library
// first, and the exe's mode, level and SBOM; both packers print the same bytes.
TEST_F(Inspect, ListShowsEveryFileWithItsDigestAndSize) {
  const auto expected = expected_files(app_);
  ASSERT_GT(expected.size(), 12u);
  std::string linux_out;
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", exe_});
    ASSERT_EQ(run.status, 0) << run.err;
    const Listing listing = parse_listing(run.out);
    EXPECT_EQ(listing.names.size(), expected.size());
    for (const auto &[name, file] : expected) {
      const auto it = listing.files.find(name);
      ASSERT_NE(it, listing.files.end()) << name << " is not listed:\n" << run.out;
      EXPECT_EQ(it->second.digest, file.digest) << name;
      EXPECT_EQ(it->second.size, file.size) << name;
    }
    ASSERT_FALSE(listing.names.empty());
    EXPECT_EQ(listing.names.front(), "probe.dll");
    for (const char *line : {"mode: per run", "subsystem: GUI (progress window)", "level: 3", "signature: none",
                             "execution level: requireAdministrator", "icon: no", "name: app"}) {
      EXPECT_TRUE(has_line(listing, line)) << line << " missing from:\n" << run.out;
    }
    EXPECT_NE(run.out.find("sbom: CycloneDX JSON, "), std::string::npos) << run.out;
    if (side == Side::linux_packer)
      linux_out = run.out;
    else
      EXPECT_EQ(run.out, linux_out);
  }
}

// --extract gives the tree diff -r finds equal, into a new folder or an empty one; a folder
// with something in it, or a file in the folder's place, is refused and left as it was.
TEST_F(Inspect, ExtractWritesTheTreeIntoANewOrEmptyFolderOnly) {
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const fs::path base = work_->path() / (side == Side::linux_packer ? "x-linux" : "x-windows");
    fs::create_directories(base / "empty");
    fs::create_directories(base / "full");
    write_file(base / "full" / "keep.txt", "mine");
    write_file(base / "file", "a file");
    // A link in the folder's place, to an empty folder elsewhere: refused, not followed. Wine
    // shows a Unix link to a Windows program as the folder it leads to (no reparse point), so
    // only the Linux packer meets it as a link; the Windows packer checks the reparse
    // attribute, which Wine cannot set.
    const fs::path elsewhere = base.parent_path() / (base.filename().string() + "-elsewhere");
    const bool with_link = side == Side::linux_packer;
    if (with_link) {
      fs::create_directories(elsewhere);
      fs::create_directory_symlink(elsewhere, base / "link");
    }
    struct Case {
      const char *destination;
      bool accepted;
      const char *message;
    };
    // A trailing separator names the same folder: the files go there, not into a staging
    // folder inside it, and a link named so is still a link.
    const Case cases[] = {{"new", true, ""},
                          {"empty", true, ""},
                          {"slash/", true, ""},
                          {"full", false, "is not empty"},
                          {"file", false, "is not a folder"},
                          {"link", false, "is not a folder"},
                          {"link/", false, "is not a folder"},
                          {"link//", false, "is not a folder"}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.destination);
      if (!with_link && std::string(c.destination).rfind("link", 0) == 0) continue;
      const fs::path destination = base / c.destination;
      const RunResult run = run_packer(side, {"--extract", exe_, "-o", destination});
      if (c.accepted) {
        ASSERT_EQ(run.status, 0) << run.err;
        const RunResult diff = run_process({"diff", "-r", app_.string(), destination.string()});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      }
    }
    EXPECT_EQ(read_file(base / "full" / "keep.txt"), "mine");
    EXPECT_EQ(read_file(base / "file"), "a file");
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(base)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"empty", "file", "full", "new", "slash"};
    if (with_link) {
      expected.insert(expected.begin() + 3, "link");
      EXPECT_TRUE(fs::is_directory(elsewhere) && fs::is_empty(elsewhere));
    }
    EXPECT_EQ(left, expected) << "a staging folder was left";
  }
}

// The SBOM passes the strict CycloneDX 1.6 validator, names every file with its sha256sum
// digest and the DLL's version fields, and is the same bytes from two packs, from both
// packers, and through --sbom-out; SOURCE_DATE_EPOCH adds a time stamp, and nothing else does.
TEST_F(Inspect, SbomIsValidCompleteAndDeterministic) {
  const fs::path work = work_->path() / "sbom";
  fs::create_directories(work / "linux");
  fs::create_directories(work / "windows");
  // The same output file name in two folders: the application's name comes from it.
  const fs::path again = work / "linux" / "app.exe", windows_exe = work / "windows" / "app.exe";
  const fs::path side_file = work / "linux" / "app.cdx.json";
  ASSERT_EQ(
      run_packer(Side::linux_packer, {"--quiet", "--level", "3", "--sbom-out", side_file, "-o", again, app_}).status,
      0);
  const RunResult windows_pack = run_packer(Side::windows_packer, {"--quiet", "--level", "3", "-o", windows_exe, app_});
  ASSERT_EQ(windows_pack.status, 0) << windows_pack.err;

  const RunResult shown = run_packer(Side::linux_packer, {"--sbom", exe_});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string sbom = shown.out;
  EXPECT_EQ(read_file(side_file), sbom);
  for (const fs::path &exe : {again, windows_exe}) {
    for (const Side side : both_sides) {
      SCOPED_TRACE(exe.string() + ", " + side_name(side));
      const RunResult other = run_packer(side, {"--sbom", exe});
      ASSERT_EQ(other.status, 0) << other.err;
      EXPECT_TRUE(other.out == sbom) << "the SBOM differs";
    }
  }
  EXPECT_TRUE(read_file(again) == read_file(windows_exe)) << "the two packers wrote different exes";

  for (const auto &[name, file] : expected_files(app_)) {
    std::string payload_name = name;
    for (char &c : payload_name) c = c == '/' ? '\\' : c;
    std::string json_name;
    for (char c : payload_name) json_name += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::size_t at = sbom.find("\"bom-ref\": \"file:" + json_name + "\",");
    ASSERT_NE(at, std::string::npos) << name;
    const std::size_t end = sbom.find("\"type\": \"", at);
    const std::string entry = sbom.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(entry.find("\"content\": \"" + file.digest + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"value\": \"" + std::to_string(file.size) + "\""), std::string::npos) << entry;
  }
  for (const char *text : {"\"type\": \"library\",\n      \"bom-ref\": \"file:plugins\\\\versioned.dll\"",
                           "\"value\": \"3.1.4.1 (library)\"",
                           "\"publisher\": \"Versioned Pr\xc3\xbc"
                           "fung GmbH\"",
                           "\"name\": \"Versioned Product\"", "\"specVersion\": \"1.6\"",
                           "\"name\": \"ombrix:licenseFile\",\n          \"value\": \"LICENSE.txt\"",
                           "\"serialNumber\": \"urn:uuid:", "\"ref\": \"file:probe_dep.dll\",\n      \"dependsOn\": []"}) {
    EXPECT_NE(sbom.find(text), std::string::npos) << text << " missing from\n" << sbom;
  }
  EXPECT_EQ(sbom.find("timestamp"), std::string::npos);

  const fs::path dated_exe = work / "dated.exe", dated = work / "dated.json", plain = work / "plain.json";
  ASSERT_EQ(run_packer(Side::linux_packer, {"--quiet", "--level", "1", "--sbom-out", dated, "-o", dated_exe, app_},
                       {{"SOURCE_DATE_EPOCH", "1767225600"}})
                .status,
            0);
  EXPECT_NE(read_file(dated).find("\"timestamp\": \"2026-01-01T00:00:00Z\""), std::string::npos);
  write_file(plain, sbom);
  const RunResult valid = validate_sbom({plain, dated});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  // The validator is strict: a hash algorithm it does not know fails it.
  std::string broken = sbom;
  broken.replace(broken.find("\"SHA-256\""), 9, "\"SHA-999\"");
  write_file(work / "broken.json", broken);
  EXPECT_EQ(validate_sbom({work / "broken.json"}).status, 1);
}

// A release: SOURCE_DATE_EPOCH, --company and --security-contact, a known licence at the top
// and one beside the third party's plugin. Its SBOM is the same bytes from two packs and both
// packers, strictly valid, and the generator's scorer passes every EU CRA check and at least
// 90 % of OWASP SCVS's automatable controls (the one a packer cannot meet: a JSON signature
// inside the document; the exe's Authenticode signature covers it instead).
TEST_F(Inspect, SbomOfAReleasePassesTheGeneratorsScorer) {
  const fs::path work = work_->path() / "release";
  const fs::path app = work / "app";
  fs::create_directories(work);
  fs::copy(app_, app, fs::copy_options::recursive);
  write_file(app / "LICENSE",
             "MIT License\n\nCopyright (c) 2026 Acme\n\nPermission is hereby granted, free of charge, to any person "
             "obtaining a copy\nof this software and associated documentation files...\n\nThe above copyright "
             "notice and this permission notice shall be included in all\ncopies or substantial portions of the "
             "Software.\n");
  write_file(app / "plugins" / "COPYING",
             "This software is provided 'as-is', without any express or implied warranty...\n2. Altered source "
             "versions must be plainly marked as such, and must not be\n   misrepresented as being the original "
             "software.\n");
  const std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", "1767225600"}};
  std::vector<fs::path> documents;
  // The same exe name in three folders: the application's name comes from it.
  for (const auto &[side, name] : {std::pair<Side, const char *>{Side::linux_packer, "linux-1"},
                                   {Side::linux_packer, "linux-2"},
                                   {Side::windows_packer, "windows"}}) {
    fs::create_directories(work / name);
    const fs::path sbom = work / name / "app.json";
    const RunResult packed =
        run_packer(side,
                   {"--quiet", "--level", "1", "--company", "Acme Ltd", "--security-contact", "security@acme.example",
                    "--sbom-out", sbom, "-o", work / name / "app.exe", app},
                   env);
    ASSERT_EQ(packed.status, 0) << name << ": " << packed.err;
    documents.push_back(sbom);
  }
  const std::string sbom = read_file(documents[0]);
  for (const fs::path &other : documents) EXPECT_TRUE(read_file(other) == sbom) << other << " differs";
  for (const char *text : {"\"id\": \"MIT\"", "\"id\": \"Zlib\"", "\"timestamp\": \"2026-01-01T00:00:00Z\"",
                           "\"email\": \"security@acme.example\"", "\"type\": \"security-contact\""}) {
    EXPECT_NE(sbom.find(text), std::string::npos) << text << " missing from\n" << sbom;
  }
  const RunResult valid = validate_sbom({documents[0]});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  const fs::path report = work / "report.json";
  const RunResult scored = run_process({cdxgen_scorer().string(), "-i", documents[0].string(), "-r", "json", "-o",
                                        report.string(), "--no-include-manual"});
  ASSERT_TRUE(fs::exists(report)) << scored.out << scored.err;
  // One line per benchmark: id, passed, failed, automatable; then the failed rules.
  const RunResult scores = run_process(
      {"node", "-e",
       "const r = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
       "console.log('valid', r.schemaValid, r.deepValid);"
       "for (const b of r.benchmarks) console.log(b.id, b.pass, b.fail, b.automatable);"
       "for (const f of r.findings) if (f.status === 'fail') console.log('failed', f.ruleId, f.message);",
       report.string()});
  ASSERT_EQ(scores.status, 0) << scores.err;
  std::istringstream lines(scores.out);
  std::map<std::string, std::array<int, 3>> benchmarks;
  std::string id;
  EXPECT_NE(scores.out.find("valid true true\n"), std::string::npos) << scores.out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::array<int, 3> counts{};
    if (words >> id >> counts[0] >> counts[1] >> counts[2]) benchmarks[id] = counts;
  }
  ASSERT_TRUE(benchmarks.count("cra") && benchmarks.count("scvs")) << scores.out;
  EXPECT_EQ(benchmarks["cra"][1], 0) << scores.out;
  EXPECT_EQ(benchmarks["cra"][0], benchmarks["cra"][2]) << scores.out;
  EXPECT_GT(benchmarks["scvs"][2], 0);
  EXPECT_GE(benchmarks["scvs"][0] * 10, benchmarks["scvs"][2] * 9) << scores.out;
}

// Packed with a cache, an identity, --console and --no-sbom: --list says so, --sbom refuses.
TEST_F(Inspect, ListShowsCacheIdentityAndMissingSbom) {
  const fs::path exe = work_->path() / "identity.exe";
  const RunResult packed = run_packer(Side::linux_packer, {"--quiet",
                                                           "--level",
                                                           "2",
                                                           "--console",
                                                           "--cache",
                                                           "--cache-check",
                                                           "light",
                                                           "--no-sbom",
                                                           "--name",
                                                           "Acme.Viewer",
                                                           "--file-version",
                                                           "2.1.0.7",
                                                           "--product-name",
                                                           "Acme \xce\xa9",
                                                           "--execution-level",
                                                           "asInvoker",
                                                           "--dpi-awareness",
                                                           "per-monitor-v2",
                                                           "--utf8-code-page",
                                                           "-o",
                                                           exe,
                                                           app_});
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", exe});
    ASSERT_EQ(run.status, 0) << run.err;
    const Listing listing = parse_listing(run.out);
    for (const char *line :
         {"mode: cache (check light, folder {CACHE_DIR}\\Ombrix\\Acme.Viewer)", "subsystem: console", "level: 2",
          "name: Acme.Viewer", "execution level: asInvoker", "dpi awareness: per-monitor-v2", "code page: UTF-8",
          "file version: 2.1.0.7", "ProductName: Acme \xce\xa9", "sbom: none"}) {
      EXPECT_TRUE(has_line(listing, line)) << line << " missing from:\n" << run.out;
    }
    EXPECT_EQ(listing.files.size(), expected_files(app_).size());
    const RunResult sbom = run_packer(side, {"--sbom", exe});
    EXPECT_EQ(sbom.status, 1);
    EXPECT_NE(sbom.err.find("carries no SBOM"), std::string::npos) << sbom.err;
  }
}

// Signed after packing: --list names the signer from the certificate table, and the SBOM
// (a resource, so under the signature) reads the same as unsigned.
TEST_F(Inspect, ListNamesTheSignerOfASignedExe) {
  const fs::path work = work_->path() / "signed";
  fs::create_directories(work);
  const fs::path key = work / "key.pem", cert = work / "cert.pem", signed_exe = work / "signed.exe";
  const RunResult made =
      run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                   cert.string(), "-days", "2", "-subj", "/C=DE/O=Ombrix Test Co./CN=Ombrix throw-away signer",
                   "-addext", "extendedKeyUsage=codeSigning"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult sign = run_process({"osslsigncode", "sign", "-certs", cert.string(), "-key", key.string(), "-n",
                                      "Probe", "-h", "sha256", "-in", exe_.string(), "-out", signed_exe.string()});
  ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", signed_exe});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        has_line(parse_listing(run.out),
                 "signature: signed, its digest matches the file (the certificates are not verified here), signer: C=DE, O=Ombrix Test Co., CN=Ombrix throw-away signer"))
        << run.out;
    EXPECT_EQ(run_packer(side, {"--sbom", signed_exe}).out, run_packer(side, {"--sbom", exe_}).out);
  }
}

// What an admin asks of a signed cache exe, answered by --list on both packers: the entry folder
// a start will use, and each payload PE's signature. A start under Wine then runs from exactly
// that folder, which holds the listed files. The other signature states come from an unsigned
// pack holding a DLL whose signature no longer matches it; the default cache folder's entry
// is named below {CACHE_DIR}.
TEST_F(Inspect, ListNamesTheCacheEntryAStartUsesAndEachPesSignature) {
  const fs::path work = work_->path() / "admin";
  const fs::path temp = work / "temp", cached = work / "cached.exe";
  fs::create_directories(temp);
  const test::ThrowAwaySigner signer(work);
  const RunResult made = run_process(signer.make_command());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult packed = run_packer(Side::linux_packer, {"--quiet", "--level", "3", "--cache", "--cache-dir",
                                                           "{TEMP}\\ombrix-cache", "--sign-command",
                                                           signer.sign_command(), "-o", cached, app_});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string matches =
      "signed, its digest matches the file (the certificates are not verified here), signer: CN=Ombrix throw-away "
      "signer";
  std::vector<std::string> code_names;  // '\\' names, as --list prints them
  for (const auto &[name, listed] : expected_files(app_)) {
    if (read_file(app_ / name).rfind("MZ", 0) != 0) continue;
    std::string shown = name;
    for (char &c : shown) c = c == '/' ? '\\' : c;
    code_names.push_back(shown);
  }
  ASSERT_GE(code_names.size(), 3u) << "the probe, its dependency and the plugin";
  std::string entry_line;
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", cached});
    ASSERT_EQ(run.status, 0) << run.err;
    const Listing listing = parse_listing(run.out);
    for (const std::string &name : code_names) {
      EXPECT_TRUE(has_line(listing, "signature of " + name + ": " + matches)) << name << "\n" << run.out;
    }
    EXPECT_TRUE(has_line(listing, "signature: " + matches)) << run.out;
    const auto entry = std::find_if(listing.header.begin(), listing.header.end(),
                                    [](const std::string &line) { return line.rfind("cache entry: ", 0) == 0; });
    ASSERT_NE(entry, listing.header.end()) << run.out;
    if (entry_line.empty()) entry_line = *entry;
    EXPECT_EQ(*entry, entry_line) << "both packers name the same folder";
  }
  const std::string prefix = "cache entry: {TEMP}\\ombrix-cache\\";
  ASSERT_EQ(entry_line.rfind(prefix, 0), 0u) << entry_line;
  const std::string entry_name = entry_line.substr(prefix.size());
  ASSERT_EQ(entry_name.size(), 32u) << entry_line;
  EXPECT_EQ(entry_name.find_first_not_of("0123456789abcdef"), std::string::npos) << entry_line;

  const fs::path cache = temp / "ombrix-cache";
  EXPECT_FALSE(fs::exists(cache / entry_name)) << "no start yet";
  RunOptions options;
  options.env = probe_report_env(work / "report");
  const WineRun start = run_under_wine(cached, {}, temp, options);
  ASSERT_TRUE(start.exit_code_known && start.exit_code == 0) << start.error << start.out << start.err;
  ASSERT_TRUE(fs::is_directory(cache / entry_name)) << "the named entry is where the start unpacked";
  std::vector<std::string> entries;
  for (const auto &item : fs::directory_iterator(cache)) entries.push_back(item.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{entry_name}) << "the start used no other folder";
  const std::map<std::string, Listed> unpacked = expected_files(cache / entry_name);
  const Listing listing = parse_listing(run_packer(Side::linux_packer, {"--list", cached}).out);
  ASSERT_EQ(unpacked.size(), listing.files.size());
  for (const auto &[name, listed] : listing.files) {
    ASSERT_TRUE(unpacked.count(name)) << name << " is not in the entry";
    EXPECT_EQ(unpacked.at(name).digest, listed.digest) << name;
  }

  // Unsigned, and a signature that no longer matches its DLL; the default cache folder.
  const fs::path app = work / "app", plain = work / "plain.exe";
  fs::copy(app_, app, fs::copy_options::recursive);
  const fs::path tampered = app / "plugins" / "tampered.dll";
  ASSERT_EQ(run_process({"osslsigncode", "sign", "-certs", signer.certificate.string(), "-key", signer.key.string(),
                         "-h", "sha256", "-in", (app_ / "plugins" / "versioned.dll").string(), "-out",
                         tampered.string()})
                .status,
            0);
  std::string bytes = read_file(tampered);
  bytes[0x200] = static_cast<char>(bytes[0x200] ^ 1);  // in the first section, under the signature
  write_file(tampered, bytes);
  ASSERT_EQ(run_packer(Side::linux_packer, {"--quiet", "--level", "1", "--cache", "--name", "Acme.Tool", "-o", plain,
                                            app})
                .status,
            0);
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", plain});
    ASSERT_EQ(run.status, 0) << run.err;
    const Listing listing = parse_listing(run.out);
    for (const std::string &line :
         {"signature of plugins\\tampered.dll: signed, but its digest does not match the file (it counts as "
          "unsigned), signer: CN=Ombrix throw-away signer",
          "signature of plugins\\versioned.dll: none", "signature: none"}) {
      EXPECT_TRUE(has_line(listing, line)) << line << "\n" << run.out;
    }
    for (const std::string &name : code_names) {
      if (name.find("versioned") == std::string::npos) {
        EXPECT_TRUE(has_line(listing, "signature of " + name + ": none")) << name << "\n" << run.out;
      }
    }
    EXPECT_EQ(std::count_if(listing.header.begin(), listing.header.end(),
                            [](const std::string &line) { return line.rfind("signature of LICENSE", 0) == 0; }),
              0);
    const auto entry = std::find_if(listing.header.begin(), listing.header.end(), [](const std::string &line) {
      return line.rfind("cache entry: {CACHE_DIR}\\Ombrix\\Acme.Tool\\", 0) == 0;
    });
    EXPECT_NE(entry, listing.header.end()) << run.out;
  }
}

// What --list shows of someone else's exe reaches a terminal escaped: a version string with
// an escape sequence and a direction override, a payload name with an override, on both
// packers.
TEST_F(Inspect, ListEscapesControlAndDirectionCharacters) {
  const fs::path work = work_->path() / "escaped";
  const fs::path app = work / "app", exe = work / "app.exe";
  make_probe_app(app);
  write_file(app / "report\xe2\x80\xaetxt.exe", "x");  // U+202E: shown as report<exe.txt> reversed
  const RunResult packed = run_packer(
      Side::linux_packer,
      {"--quiet", "--level", "1", "--product-name", "Acme \x1b]0;owned\x07\x1b[2J\xc2\x9b\xe2\x80\xae", "-o", exe, app});
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const Side side : both_sides) {
    SCOPED_TRACE(side_name(side));
    const RunResult run = run_packer(side, {"--list", exe});
    ASSERT_EQ(run.status, 0) << run.err;
    const Listing listing = parse_listing(run.out);
    EXPECT_TRUE(has_line(listing, "ProductName: Acme \\x1b]0;owned\\x07\\x1b[2J\\u009b\\u202e")) << run.out;
    EXPECT_NE(run.out.find("  report\\u202etxt.exe\n"), std::string::npos) << run.out;
    for (const char *raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
      EXPECT_EQ(run.out.find(raw), std::string::npos) << "a raw control character was printed";
    }
  }
}

// What is not a sound packed exe: a message saying what is wrong and status 1, from --list,
// --extract (which leaves no folder) and --sbom, on both packers.
TEST_F(Inspect, DamagedOrForeignInputsAreRefused) {
  const fs::path work = work_->path() / "damaged";
  fs::create_directories(work);
  const std::string bytes = read_file(exe_);
  const std::size_t block = find_payload_block(bytes);
  ASSERT_NE(block, std::string::npos);
  const std::uint64_t block_size = payload_block_size(bytes, block);
  std::string flipped = bytes;
  flipped[block + block_size / 2] ^= 0x01;
  std::string trailer = bytes;
  trailer[block + block_size - 9] ^= 0x01;  // the last of the trailer's five zero bytes
  const std::string cut_in_payload = bytes.substr(0, block + block_size / 2);
  // A payload that names a file outside the folder, and one with a name Windows cannot hold.
  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", "x"}, {u"..\\escaped.txt", "out"}})),
                   work / "escape.exe");
  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", "x"}, {u"sub\\nul.txt", "dev"}})), work / "device.exe");
  link_crafted_exe(payload_block(entry_stream({{u"probe.dll", "x"}, {u"a.txt", "1"}, {u"A.TXT", "2"}})),
                   work / "case.exe");
  // What the packer would refuse, or never writes, and a start would not unpack as listed.
  const auto crafted = [&](const char *file, const std::vector<RawEntry> &entries) {
    link_crafted_exe(payload_block(entry_stream(entries)), work / file);
  };
  crafted("twice.exe", {{u"probe.dll", "x"}, {u"a.txt", "1"}, {u"a.txt", "2"}});
  crafted("surrogates.exe", {{u"probe.dll", "x"},
                             {std::u16string(u"a") + char16_t(0xD800), "1"},
                             {std::u16string(u"a") + char16_t(0xD801), "2"}});
  crafted("file-folder.exe", {{u"probe.dll", "x"}, {u"lib", "file"}, {u"LIB\\x.txt", "in a folder"}});
  crafted("folders.exe", {{u"probe.dll", "x"}, {u"A\\y.txt", "1"}, {u"a\\x.txt", "2"}});
  crafted("main-below.exe", {{u"sub\\probe.dll", "x"}, {u"a.txt", "1"}});
  crafted("empty.exe", {});
  crafted("unsorted.exe", {{u"probe.dll", "x"}, {u"b.txt", "1"}, {u"a.txt", "2"}});
  crafted("file-after-folder.exe", {{u"probe.dll", "x"}, {u"d\\x.txt", "1"}, {u"f.txt", "2"}});
  crafted("folder-again.exe", {{u"probe.dll", "x"}, {u"a\\1", "1"}, {u"b\\1", "2"}, {u"a\\2", "3"}});
  crafted("short-alias.exe", {{u"probe.dll", "x"}, {u"ABCDEFG\u00e4.txt", "1"}, {u"ABCD~X3K.TXT", "2"}});
  crafted("control.exe", {{u"probe.dll", "x"}, {u"sub\\a\x1b[2J.txt", "1"}});
  {
    const std::string stream = entry_stream({{u"probe.dll", std::string(5000, 'x')}, {u"a.txt", "1"}});
    const Bytes content(stream.begin(), stream.end());
    FrameOptions no_checksum;
    no_checksum.checksum = false;
    no_checksum.content_size = true;
    const Bytes unchecked = ::payload_block(compress_frame(content, no_checksum));
    link_crafted_exe(std::string(unchecked.begin(), unchecked.end()), work / "no-checksum.exe");
    Bytes frames = compress_frame(Bytes(content.begin(), content.begin() + 2000));
    const Bytes second = compress_frame(Bytes(content.begin() + 2000, content.end()));
    frames.insert(frames.end(), second.begin(), second.end());
    const Bytes two = ::payload_block(frames);
    link_crafted_exe(std::string(two.begin(), two.end()), work / "two-frames.exe");
  }
  const fs::path cached = work / "cached.exe";
  ASSERT_EQ(run_packer(Side::linux_packer, {"--quiet", "--level", "1", "--cache", "-o", cached, app_}).status, 0);
  // The table is the last thing in the payload section (the launcher's code holds its magic too).
  std::string table = read_file(cached);
  const std::size_t magic = table.rfind("OmbrCch1");
  ASSERT_NE(magic, std::string::npos);
  const auto u32_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(table[at]) | static_cast<unsigned char>(table[at + 1]) << 8 |
        static_cast<unsigned char>(table[at + 2]) << 16 | static_cast<unsigned char>(table[at + 3]) << 24);
  };
  const std::size_t records = magic + 56 + 2 * u32_at(magic + 16), record_bytes = u32_at(magic + 20);
  table[records + 8] ^= 0x01;  // the first record's digest
  write_file(work / "table.exe", table);
  // The same with the table's own digest made to fit: a sound table that lies about a file.
  sha256_digest(table.data() + records, record_bytes, reinterpret_cast<unsigned char *>(&table[magic + 24]));
  write_file(work / "lying.exe", table);
  write_file(work / "flipped.exe", flipped);
  write_file(work / "trailer.exe", trailer);
  write_file(work / "cut.exe", cut_in_payload);
  write_file(work / "headers.exe", bytes.substr(0, 300));
  write_file(work / "launcher-cut.exe", bytes.substr(0, 100000));
  write_file(work / "text.exe", "just some text\n");
  struct Case {
    fs::path exe;
    const char *message;
  };
  const Case cases[] = {
      {work / "flipped.exe", "is damaged: its payload cannot be decoded"},
      {work / "table.exe", "is damaged: its cache table is not sound"},
      {work / "lying.exe", "is damaged: its cache table does not match its payload"},
      {work / "trailer.exe", "its trailer is not the packer's"},
      {work / "cut.exe", "is truncated: its payload ends at byte"},
      {work / "headers.exe", "is not an exe ombrix-pack wrote"},
      {work / "launcher-cut.exe", "is truncated: its sections end at byte"},
      {work / "text.exe", "is not an exe ombrix-pack wrote: it is not a Windows PE file (no MZ header)"},
      {exit_probe_path(), "is not an exe ombrix-pack wrote: it holds no payload placement record"},
      {test_tool_path(), "is not an exe ombrix-pack wrote"},
      {win_build_dir() / "images" / "ombrix_launcher_gui.exe", "is a launcher image that was never packed"},
      {work / "escape.exe", "which would lead out of the folder"},
      {work / "device.exe", "is damaged: its payload name 'sub\\nul.txt'"},
      {work / "case.exe", "its payload name 'A.TXT' differs only in case from 'a.txt'"},
      {work / "twice.exe", "its payload names 'a.txt' twice"},
      {work / "surrogates.exe", "its payload name 'a\\ud800' holds an unpaired surrogate"},
      {work / "file-folder.exe", "its payload name 'LIB' differs only in case from 'lib'"},
      {work / "folders.exe", "its payload name 'a' differs only in case from 'A'"},
      {work / "main-below.exe", "main library (its first entry) 'sub\\probe.dll' is not at the top"},
      {work / "empty.exe", "its payload holds no files"},
      {work / "unsorted.exe", "holds 'a.txt' out of the order the packer writes"},
      {work / "file-after-folder.exe", "holds 'f.txt' out of the order the packer writes"},
      {work / "folder-again.exe", "its payload names 'a' twice"},
      {work / "short-alias.exe", "'ABCD~X3K.TXT' may be the short (8.3) name Windows gives 'ABCDEFG\xc3\xa4.txt'"},
      {work / "control.exe", "its payload name 'sub\\a\\x1b[2J.txt' contains a control character"},
      {work / "no-checksum.exe", "its payload's frame carries no content checksum"},
      {work / "two-frames.exe", "its payload holds more than one zstd frame"},
  };
  for (const Side side : both_sides) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(side_name(side)) + ", " + c.exe.filename().string());
      const RunResult list = run_packer(side, {"--list", c.exe});
      EXPECT_EQ(list.status, 1) << list.out;
      EXPECT_NE(list.err.find(c.message), std::string::npos) << list.err;
      EXPECT_EQ(list.err.find('\x1b'), std::string::npos) << "a control character reached the terminal";
      EXPECT_EQ(list.out.find("  probe.dll"), std::string::npos) << "a damaged payload's files were listed";
      const fs::path destination = work / "out" / "tree";
      fs::create_directories(destination.parent_path());
      const RunResult extract = run_packer(side, {"--extract", c.exe, "-o", destination});
      EXPECT_EQ(extract.status, 1) << extract.out;
      EXPECT_NE(extract.err.find(c.message), std::string::npos) << extract.err;
      EXPECT_TRUE(fs::is_empty(destination.parent_path())) << "something was left behind";
      EXPECT_FALSE(fs::exists(work / "escaped.txt"));
    }
  }
}

// The new options' misuse: a message and status 1, and no exe written.
TEST_F(Inspect, OptionMisuseIsRefused) {
  const fs::path out = work_->path() / "misuse.exe";
  struct Case {
    std::vector<Arg> args;
    std::map<std::string, std::string> env;
    const char *message;
  };
  const Case cases[] = {
      {{"--list", exe_, app_}, {}, "--list takes no APP_DIR"},
      {{"--list", exe_, "-o", out}, {}, "--list takes no -o"},
      {{"--extract", exe_}, {}, "--extract needs -o DIR"},
      {{"--list", exe_, "--sbom", exe_}, {}, "cannot be combined"},
      {{"--no-sbom", "--sbom-out", work_->path() / "x.json", "-o", out, app_}, {}, "--sbom-out needs the SBOM"},
      {{"--sbom-out", out, "-o", out, app_}, {}, "is the output exe itself"},
      {{"--sbom-out", work_->path() / "no-such-folder" / "x.json", "-o", out, app_}, {}, "does not exist"},
      {{"-o", out, app_}, {{"SOURCE_DATE_EPOCH", "yesterday"}}, "SOURCE_DATE_EPOCH 'yesterday'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult run = run_packer(Side::linux_packer, c.args, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
  const RunResult help = run_packer(Side::linux_packer, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *text : {"--list EXE", "--extract EXE -o DIR", "--sbom EXE", "--no-sbom", "--sbom-out FILE"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// Seeded random trees through pack, --list and --extract (Linux packer): nested folders, names
// from a pool of scripts, sizes from empty to 2.5 MB of incompressible bytes, so that the
// payload's end, and files' ends, fall at changing places against the reader's 1 MiB window of
// the file and its 131,072-byte decode buffer. OMBRIX_INSPECT_SEED=N replays tree N alone.
TEST_F(Inspect, SeededTreesRoundTrip) {
  unsigned first = 1, last = 8;
  if (const char *replay = std::getenv("OMBRIX_INSPECT_SEED")) first = last = static_cast<unsigned>(std::atoi(replay));
  static const char *const words[] = {"data", "Lib",  "r\xc3\xa9sum\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                      "a b",  "v1.2", "\xf0\x9f\x98\x80",     "x"};
  for (unsigned seed = first; seed <= last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (OMBRIX_INSPECT_SEED=" + std::to_string(seed) + " replays it)");
    std::mt19937 random(seed);
    const fs::path work = work_->path() / ("seed-" + std::to_string(seed));
    const fs::path app = work / "app", exe = work / "app.exe", out = work / "out";
    make_probe_app(app);
    std::vector<FixtureFile> files;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      std::string path;
      for (int depth = static_cast<int>(random() % 4); depth > 0; --depth) {
        path += std::string(words[random() % 8]) + "/";
      }
      path += "f" + std::to_string(i) + " " + words[random() % 8] + ".bin";
      const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 1u << 20, 2500000};
      const std::size_t size = random() % 2 ? sizes[random() % 7] : random() % 300000;
      files.push_back({path, size, static_cast<std::uint32_t>(random()), std::nullopt});
    }
    write_fixture(app, files);
    ASSERT_EQ(run_packer(Side::linux_packer, {"--quiet", "--level", "1", "-o", exe, app}).status, 0);
    const RunResult list = run_packer(Side::linux_packer, {"--list", exe});
    ASSERT_EQ(list.status, 0) << list.err;
    const Listing listing = parse_listing(list.out);
    const auto expected = expected_files(app);
    ASSERT_EQ(listing.files.size(), expected.size());
    for (const auto &[name, file] : expected) {
      ASSERT_EQ(listing.files.count(name), 1u) << name;
      EXPECT_EQ(listing.files.at(name).digest, file.digest) << name;
      EXPECT_EQ(listing.files.at(name).size, file.size) << name;
    }
    const RunResult extract = run_packer(Side::linux_packer, {"--extract", exe, "-o", out});
    ASSERT_EQ(extract.status, 0) << extract.err;
    const RunResult diff = run_process({"diff", "-r", app.string(), out.string()});
    EXPECT_EQ(diff.status, 0) << diff.out;
    fs::remove_all(work);
  }
}

}  // namespace
}  // namespace ombrix::e2e
