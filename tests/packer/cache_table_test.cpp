// The verified cache's pieces that the packer and the launcher share: the cache table as the
// packer writes it and the launcher reads it, and the cache folder specs the packer refuses.
// SHA-256 has its own tests (tests/common/).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "common/sha256.h"
#include "tests/support/hex.h"
#include "packer/tree/app_tree.h"
#include "packer/payload/cache_table_writer.h"
#include "packer/tree/names.h"
#include "packer/payload/payload_writer.h"
#include "payload/cache_table.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

// Hashes the whole message in a single call. The table tests use it too, as the reference for each
// record's digest.
std::string sha256_hex(const std::string &data) {
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(data.data(), data.size(), digest);
  return hex(digest, sizeof digest);
}

// ---------------------------------------------------------------- the table

struct Packed {
  // Files and stats must come from the same run, since the table is built from both together.
  ombrix::AppTree tree;
  ombrix::PayloadStats stats;
};

// The payload itself goes to a string stream and is dropped on return; callers need only the file
// list and the checks gathered while writing it.
Packed pack_folder(const fs::path &app) {
  Packed packed;
  packed.tree = ombrix::collect_app_tree(app, "");
  std::ostringstream out;
  ombrix::PayloadOptions options;
  options.level = 1;
  options.workers = 0;
  packed.stats = ombrix::write_payload(packed.tree.files, out, options);
  return packed;
}

// Reads all name_units units: a record's count covers the name alone, unlike spec_units, which
// includes a terminator.
std::string name_of(const CacheRecord &record) {
  std::u16string name;
  for (std::uint32_t i = 0; i < record.name_units; ++i) name.push_back(cache_unit(record.name, i));
  return ombrix::utf16_to_utf8(name);
}

// What the packer writes, the launcher's reader gives back: the spec, the check, and every file
// in payload order with its size, its content's SHA-256 and whether it is code.
TEST(CacheTable, ThePackersTableReadsBackFileByFile) {
  TempDir dir("cache_table");
  fs::create_directories(dir / "app");
  fs::copy_file(fixture(Fixture::RunCode), dir / "app" / "main.dll");
  write_file(dir / "app" / "data" / "notes.txt", "notes");
  write_file(dir / "app" / "data" / "fake.bin", "MZ but not really a PE");
  write_file(dir / "app" / "plugins" / "Plugin.PYD", "plugin");
  write_file(dir / "app" / "empty.txt", "");
  const Packed packed = pack_folder(dir / "app");
  for (auto check : {ombrix::CacheCheck::full, ombrix::CacheCheck::light}) {
    const std::string bytes =
        ombrix::cache_table_bytes(packed.tree.files, packed.stats.checks, check, "{CACHE_DIR}\\Ombrix\\tést");
    CacheTable table;
    ASSERT_TRUE(parse_cache_table(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &table));
    EXPECT_EQ(table.check, check == ombrix::CacheCheck::full ? CACHE_CHECK_FULL : CACHE_CHECK_LIGHT);
    std::u16string spec;
    for (std::uint32_t i = 0; i + 1 < table.spec_units; ++i) spec.push_back(cache_unit(table.spec, i));
    EXPECT_EQ(ombrix::utf16_to_utf8(spec), "{CACHE_DIR}\\Ombrix\\tést");
    ASSERT_EQ(table.entry_count, packed.tree.files.size());
    std::uint32_t offset = 0;
    CacheRecord record;
    std::map<std::string, bool> code;
    for (const ombrix::AppFile &file : packed.tree.files) {
      ASSERT_TRUE(next_cache_record(&table, &offset, &record));
      EXPECT_EQ(name_of(record), ombrix::utf16_to_utf8(file.name));
      EXPECT_EQ(record.size, file.size);
      EXPECT_EQ(hex(record.digest, 32), sha256_hex(read_file(file.source))) << file.display;
      code[file.display] = (record.flags & CACHE_ENTRY_CODE) != 0;
    }
    EXPECT_FALSE(next_cache_record(&table, &offset, &record));
    const std::map<std::string, bool> expected_code = {{"main.dll", true},         {"empty.txt", false},
                                                       {"data\\fake.bin", true},   {"data\\notes.txt", false},
                                                       {"plugins\\Plugin.PYD", true}};
    EXPECT_EQ(code, expected_code);
  }
}

// Every byte of a table matters to the reader: a truncated table, trailing bytes, a changed
// record (caught by the content digest) or a broken length are refused, never read past.
TEST(CacheTable, DamagedTablesAreRefused) {
  TempDir dir("cache_table_damage");
  fs::create_directories(dir / "app");
  fs::copy_file(fixture(Fixture::RunCode), dir / "app" / "main.dll");
  write_file(dir / "app" / "a.txt", "a");
  const Packed packed = pack_folder(dir / "app");
  const std::string good = ombrix::cache_table_bytes(packed.tree.files, packed.stats.checks,
                                                     ombrix::CacheCheck::full, "{TEMP}\\c");
  const auto parses = [](const std::string &bytes) {
    CacheTable table;
    return parse_cache_table(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &table);
  };
  // Without this, a table refused for some other reason would make every damage case below pass.
  ASSERT_TRUE(parses(good));
  // 56 + 18 = 74, where the first record starts. The terminator is bytes 72 and 73, hence records
  // - 2 in the unterminated case. A different spec here needs a different unit count.
  const std::size_t records = 56 + 2 * 9;  // header, then the 8 units of {TEMP}\c and a terminator
  struct Damage {
    const char *label;
    // Byte 8 holds the check and byte 12 the low byte of the entry count, 2 here, so the cases
    // make it 0 and 3. Within a record the size is at 0, the digest at 8 and the name's length at
    // 44.
    std::function<void(std::string &)> apply;
  } cases[] = {
      {"magic", [](std::string &b) { b[0] = 'X'; }},
      {"unknown check", [](std::string &b) { b[8] = 7; }},
      {"no entries", [](std::string &b) { b[12] = 0; }},
      {"one entry too many", [](std::string &b) { b[12] += 1; }},
      {"spec not terminated", [&](std::string &b) { b[records - 2] = 'x'; }},
      {"a record's size changed", [&](std::string &b) { b[records] ^= 1; }},
      {"a record's digest changed", [&](std::string &b) { b[records + 8] ^= 1; }},
      {"a name longer than the records", [&](std::string &b) { b[records + 44] = 0x7F; }},
      {"an empty name", [&](std::string &b) { b[records + 44] = 0; }},
      {"cut short", [](std::string &b) { b.pop_back(); }},
      {"trailing byte", [](std::string &b) { b.push_back('\0'); }},
      {"nothing", [](std::string &b) { b.clear(); }},
  };
  for (const Damage &c : cases) {
    // A fresh copy each time, so that each case carries one damage only.
    std::string bytes = good;
    c.apply(bytes);
    EXPECT_FALSE(parses(bytes)) << c.label;
  }
}

// ---------------------------------------------------------------- cache folder specs

TEST(CacheSpec, OnlyFolderKeysAtTheStartAndPlainNamesAreAccepted) {
  struct Case {
    const char *spec;
    // Matched as a substring, so the rest of the wording may change freely. The accepted cases
    // also show that keys are matched without regard to case.
    const char *problem;  // a part of the reason, or "" for a spec that is fine
  } cases[] = {
      {"{CACHE_DIR}\\Ombrix\\app", ""},
      {"{cache_dir}\\Vendor\\App 2", ""},
      {"{HOME}\\.cache\\app", ""},
      {"{TEMP}\\app-cache", ""},
      {"{PROGRAM_DIR}\\cache", "argument 0"},
      {"{CACHE_DIR}\\{PROGRAM_BASE}", "argument 0"},
      {"{Program}\\x", "argument 0"},
      {"{CACHE_DIR}\\x{PID}", "every run"},
      {"{TEMP}\\{RANDOM}", "every run"},
      {"{TEMP}\\{TIME_US}", "every run"},
      {"{TEMP}\\{TIME}", "every run"},
      {"{CACHE_DIR}\\{NOPE}", "unknown key"},
      {"C:\\cache", "must start with"},
      {"cache", "must start with"},
      {"x{CACHE_DIR}\\a", "only at its start"},
      {"{CACHE_DIR}\\{HOME}", "only at its start"},
      {"{CACHE_DIR}", "needs a folder name"},
      {"{CACHE_DIR}x", "needs a folder name"},
      {"{CACHE_DIR}\\", "folder name"},
      {"{CACHE_DIR}\\a\\\\b", "folder name"},
      {"{CACHE_DIR}\\..\\x", "'..'"},
      {"{CACHE_DIR}\\a\\.", "'.'"},
      {"{CACHE_DIR}\\a/b", "folder name"},
      {"{CACHE_DIR}\\CON", "folder name"},
      {"{CACHE_DIR}\\a:b", "folder name"},
      {"{CACHE_DIR\\a", "not closed"},
      {"{CACHE_DIR}\\a}", "closes no key"},
  };
  for (const Case &c : cases) {
    const std::string problem = ombrix::cache_spec_problem(c.spec);
    // The empty case needs its own branch: find("") succeeds in any string, so the search below
    // would accept every reason.
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.spec;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.spec << ": '" << problem << "'";
    }
  }
  // The same shape as an accepted spec, refused for its length alone; the wording is left open.
  EXPECT_NE(ombrix::cache_spec_problem("{TEMP}\\" + std::string(600, 'a')), "");
  // The default must pass the packer's own check, also for a name with a dot and a dash.
  EXPECT_EQ(ombrix::cache_spec_problem(ombrix::default_cache_spec("My.App-1")), "");
}

// The command line: --cache with a refused spec writes nothing and says why; the options that
// shape a cache need --cache.
TEST(CacheSpec, ThePackerRefusesBadCacheOptionsAndWritesNoExe) {
  TempDir dir("cache_cli");
  fs::create_directories(dir / "app");
  fs::copy_file(fixture(Fixture::RunCode), dir / "app" / "main.dll");
  struct Case {
    // Both ways of giving a value are covered, as a separate argument and after an equals sign.
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {{"--cache", "--cache-dir", "{PROGRAM_DIR}\\c"}, "argument 0"},
      {{"--cache", "--cache-dir={TEMP}\\{PID}"}, "every run"},
      {{"--cache-dir", "{TEMP}\\c"}, "need --cache"},
      {{"--cache-check", "light"}, "need --cache"},
      {{"--cache", "--cache-check", "quick"}, "full or light"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--quiet", "-o", (dir / "out.exe").string(), (dir / "app").string()});
    const RunResult result = run_packer(arguments);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // All cases share one output path and nothing removes it in between, so an exe written by one
    // case would fail the later ones as well.
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

}  // namespace
