// The extraction run seen from outside: packed exes under Wine with their own TEMP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

// The messages end with the platform's line end: the runtime writes "\n" in text mode.
const std::string EOL = "\r?\n";
const std::string HEADER_MESSAGE = R"(Error, couldn't find attached data header\.)" + EOL;
const std::string DECODE_MESSAGE = R"(Error, couldn't decode attached data\.)" + EOL;
const std::string ENTRY_POINT_MESSAGE = R"(Error, DLL entry point not found\.)" + EOL;

std::string probe_library() { return read_file(test_app_dir("probe") / "probe.dll"); }

// A tree at the edges of the walk: nested folders, empty files, the write-chunk boundary on both
// sides, files over 1 MiB and names outside ASCII, next to the probe's own files. Random content
// keeps the payload near 8 MiB, so the parent lets go of the image's pages behind its decoder
// several times while it unpacks.
std::vector<FixtureFile> extraction_fixture() {
  std::vector<FixtureFile> files = sample_fixture();
  files.push_back({"chunk/exact.bin", 32768, 11, std::nullopt});
  files.push_back({"chunk/plus_one.bin", 32769, 12, std::nullopt});
  files.push_back({"a/b/c/d/deep.bin", 1536 * 1024 + 3, 13, std::nullopt});
  files.push_back({"large/six_mib.bin", 6 * 1024 * 1024 + 5, 14, std::nullopt});
  files.push_back({u8"ünïcödé/Ωmega/файл.txt", 0, 1, std::string(u8"содержимое")});
  return files;
}

TEST(Extraction, UnpacksEveryFileByteIdenticalAndRemovesTheDirectory) {
  TempDir work("extract");
  make_probe_app(work / "app", extraction_fixture());
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");

  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_TREE"] = "1";
  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);

  ASSERT_TRUE(run.exit_code_known) << run.error << run.err;
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  HashTree expected = hash_tree(work / "app");
  EXPECT_EQ(probe_tree(*report), expected);
  EXPECT_GT(expected.size(), 15u);
  // The library the child loaded is the first entry, inside the target directory.
  fs::path library = from_windows_path(report->get("library_path"));
  EXPECT_EQ(library.filename(), "probe.dll");
  EXPECT_EQ(library.parent_path().parent_path(), work / "temp");
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

struct MessageCase {
  const char *name;
  std::string block;       // the payload block of the crafted exe
  std::string out_regex;   // standard output, whole
  std::string err_regex;   // standard error, whole
  bool leaves_directory;   // extraction began and wrote something
};

std::vector<MessageCase> message_cases() {
  const std::string library = probe_library();
  std::string good = payload_block(entry_stream({{u"probe.dll", library}, {u"data.txt", "data"}}));
  std::string wrong_header = good;
  wrong_header[1] = 'X';
  std::string damaged = good;
  damaged[good.size() / 2] ^= 0x5A;
  std::string no_end = payload_block(entry_stream({{u"probe.dll", library}}, false));
  std::string not_a_dll = payload_block(entry_stream({{u"main.dll", std::string(4096, 'M')}}));
  std::string no_entry = payload_block(
      entry_stream({{u"no_entry.dll", read_file(test_app_dir("no_entry") / "no_entry.dll")}}));
  std::string in_the_way = payload_block(entry_stream(
      {{u"probe.dll", library}, {u"sub", "a file"}, {u"sub\\inner.txt", "below a file"}}));
  return {
      {"wrong header byte", wrong_header, HEADER_MESSAGE, "", false},
      {"damaged frame", damaged, DECODE_MESSAGE, "", true},
      {"no end marker", no_end, DECODE_MESSAGE, "", true},
      // The child fails here; the parent then ends normally and removes the directory.
      {"main library no library", not_a_dll, "",
       R"(Error, load DLL\. \(\[Error -?\d+\] [^\r\n]+\))" + EOL, false},
      {"main library without run_code", no_entry, ENTRY_POINT_MESSAGE, "", false},
      {"file in the way of a directory", in_the_way, "",
       R"(Error, failed to open 'Z:\\[^\n]*\\onefile_[^\\\n]+\\sub\\inner\.txt' for writing\.)" + EOL,
       true},
  };
}

// Each fatal form on its own stream, status 2. The directory stays once extraction has begun:
// fatal paths do not clean up.
TEST(Extraction, FatalMessagesAppearExactlyOnTheirStreamWithStatusTwo) {
  for (const MessageCase &c : message_cases()) {
    SCOPED_TRACE(c.name);
    TempDir work("message");
    link_crafted_exe(c.block, work / "crafted.exe");
    fs::create_directories(work / "temp");
    WineRun run = run_under_wine(work / "crafted.exe", {}, work / "temp");
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out_regex))) << "stdout: " << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err_regex))) << "stderr: " << run.err;
    EXPECT_EQ(onefile_dirs(work / "temp").size(), c.leaves_directory ? 1u : 0u);
  }
}

// A payload without entries gives the parent nothing to write; the child then has no library
// to run and ends like a payload that cannot be decoded.
TEST(Extraction, EmptyPayloadCreatesNoDirectory) {
  TempDir work("empty");
  link_crafted_exe(payload_block(entry_stream({})), work / "crafted.exe");
  fs::create_directories(work / "temp");
  WineRun run = run_under_wine(work / "crafted.exe", {}, work / "temp");
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_TRUE(std::regex_match(run.out, std::regex(DECODE_MESSAGE))) << run.out;
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

unsigned env_number(const char *name, unsigned fallback) {
  const char *value = std::getenv(name);
  return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// One byte of the frame changed at a seeded offset: the run either ends with status 2 and one
// of the launcher's messages, or runs with every file identical to the input. Never a crash, a
// hang, or a damaged file handed to the application. OMBRIX_DAMAGE_SEED=<n> replays one case;
// OMBRIX_DAMAGE_CASES sets how many.
TEST(Extraction, DamagedPayloadNeverHandsDamagedFilesToTheApplication) {
  TempDir work("damage");
  make_probe_app(work / "app", {{"data/a.bin", 200000, 21, std::nullopt},
                                {"data/b.txt", 5000, 22, std::string(5000, 'b')},
                                {"c.bin", 70000, 23, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "good.exe"));
  const std::string exe = read_file(work / "good.exe");
  const size_t block = find_payload_block(exe);
  ASSERT_NE(block, std::string::npos);
  const uint64_t frame_size = payload_block_size(exe, block) - 16;
  const HashTree expected = hash_tree(work / "app");
  const std::regex any_message(
      "(" + DECODE_MESSAGE + "|" + HEADER_MESSAGE + "|" + ENTRY_POINT_MESSAGE + "|" +
      R"(Error, load DLL\. \(\[Error -?\d+\] [^\r\n]+\))" + EOL + "|" +
      R"(Error, couldn't unpack file to target path\. \(\[Error -?\d+\] [^\r\n]+\))" + EOL + "|" +
      R"(Error, failed to open '[^\n]*' for writing\.)" + EOL + ")");

  const char *replay = std::getenv("OMBRIX_DAMAGE_SEED");
  unsigned first = replay ? env_number("OMBRIX_DAMAGE_SEED", 1) : 1;
  unsigned last = replay ? first : env_number("OMBRIX_DAMAGE_CASES", 100);
  int decoded_anyway = 0;
  for (unsigned seed = first; seed <= last; seed++) {
    std::mt19937_64 random(seed);
    size_t offset = block + 3 + random() % frame_size;
    unsigned char change = static_cast<unsigned char>(1 + random() % 255);
    SCOPED_TRACE("OMBRIX_DAMAGE_SEED=" + std::to_string(seed) + " offset " + std::to_string(offset));
    std::string damaged = exe;
    damaged[offset] = static_cast<char>(damaged[offset] ^ change);
    fs::path case_dir = work / ("case" + std::to_string(seed));
    write_file(case_dir / "damaged.exe", damaged);
    fs::create_directories(case_dir / "temp");
    RunOptions options;
    options.env = probe_report_env(case_dir / "report.txt");
    options.env["OMBRIX_PROBE_TREE"] = "1";
    options.timeout_ms = 60000;
    WineRun run = run_under_wine(case_dir / "damaged.exe", {}, case_dir / "temp", options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    auto report = read_probe_report(case_dir / "report.txt");
    if (run.exit_code == 0) {
      ASSERT_TRUE(report && report->complete);
      EXPECT_EQ(probe_tree(*report), expected);
      decoded_anyway++;
    } else {
      EXPECT_EQ(run.exit_code, 2u) << run.out << run.err;
      EXPECT_FALSE(report.has_value()) << "the application ran on a damaged payload";
      EXPECT_TRUE(std::regex_match(run.out + run.err, any_message)) << run.out << run.err;
    }
    fs::remove_all(case_dir);
  }
  std::printf("damaged payloads that still decoded: %d\n", decoded_anyway);
}

}  // namespace
}  // namespace ombrix::e2e
