// What the packers take against what a packed exe unpacks, under Wine, as one table of
// application folders. Each folder is packed by the Linux and by the Windows packer (under
// Wine), which must give the same verdict:
//   - refused: status 1, a message naming the files, no exe, from both;
//   - packed: the same exe byte for byte from both, and the application, run per run and from
//     the cache (cold, then warm), reports every name, size and hash of the folder it runs
//     from, which are the folder's own.
// The refused folders are the ones whose exe would lose or merge files at unpack (a name
// beside another's 8.3 alias, which Wine gives every long name), fail at every start (device
// names), take time and memory exponential in their links, or carry an icon that is huge or
// does not load. The packed ones are their neighbours that must keep working: names only a
// locale's upper case would join, '~' names that are no alias, a link to a file. Over the whole
// case table, both packers refuse the same pairs and pack one name of each group alike.
#include <gtest/gtest.h>

#include <functional>

#include "packer/tree/names.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/icon_builder.h"

namespace ombrix::e2e {
namespace {

struct VerdictCase {
  const char *label;
  std::function<void(const fs::path &app)> arrange;  // extra files beside the probe
  std::string icon;                                   // bytes of an --icon file, when not empty
  std::vector<std::string> refusal;                   // parts of the message; empty: it packs
};

// Folders f100.. each holding a file and (all but the last) two links to the next: 2 * (levels
// - 1) links. Followed link by link, the walk would double at every level.
void link_fan_out(const fs::path &app, int levels) {
  for (int i = 0; i < levels; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    write_file(app / name / "file.txt", name);
    if (i + 1 < levels) {
      const std::string next = "../f" + std::to_string(101 + i);
      fs::create_directory_symlink(next, app / name / "l1");
      fs::create_directory_symlink(next, app / name / "l2");
    }
  }
}

// 256 entries that all point at one bitmap.
std::string amplified_icon() {
  const std::string image = test::solid_dib(16, 16, 0xFF00);
  std::string entry = test::ico_file({{16, 16, image}}).substr(6, 16);
  const std::uint32_t offset = 6 + 16 * 256;
  for (int k = 0; k < 4; ++k) entry[12 + k] = static_cast<char>((offset >> (8 * k)) & 0xFF);
  std::string file("\0\0\1\0\0\1", 6);  // an icon of 256 entries
  for (int i = 0; i < 256; ++i) file += entry;
  return file + image;
}

// The names "u<unit>.txt" for every BMP unit that Windows' case table folds together with
// another: groups of names equal but for case. all: every name of every group; else one name
// of each group, which must all stay apart.
std::vector<std::string> case_table_names(bool all, std::size_t *pairs = nullptr) {
  std::map<std::u16string, std::vector<std::u16string>> groups;
  for (unsigned unit = 0x80; unit < 0x10000; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    const std::u16string name = u"u" + std::u16string(1, static_cast<char16_t>(unit)) + u".txt";
    groups[fold_case(name)].push_back(name);
  }
  std::vector<std::string> names;
  if (pairs) *pairs = 0;
  for (const auto &[folded, group] : groups) {
    if (group.size() < 2) continue;
    if (pairs) *pairs += group.size() - 1;
    for (std::size_t i = 0; i < (all ? group.size() : 1); ++i) names.push_back(utf16_to_utf8(group[i]));
  }
  return names;
}

std::vector<VerdictCase> verdict_cases() {
  using test::png_header;
  using test::png_of_chunks;
  const std::string deflate = test::solid_png(4, 4, 0xFF).substr(8 + 25 + 8, 20);
  // The data of a PNG's one IDAT chunk (after the signature and IHDR).
  const auto png_idat = [](const std::string &png) {
    const auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(png[at])); };
    return png.substr(8 + 25 + 8, byte(33) << 24 | byte(34) << 16 | byte(35) << 8 | byte(36));
  };
  std::string v5_bitmap = test::solid_dib(16, 16, 0xFF);
  v5_bitmap[0] = 124;
  std::size_t folded_pairs = 0;
  case_table_names(true, &folded_pairs);
  const auto files = [](std::vector<std::string> paths) {
    return [paths](const fs::path &app) {
      for (const std::string &path : paths) write_file(app / fs::u8path(path), "content of " + path);
    };
  };
  return {
      {"a file beside its Wine short name", files({"ABCDEFGHIJ.txt", "ABCD~AUF.TXT"}), "",
       {"'ABCD~AUF.TXT' may be the short (8.3) name Windows gives 'ABCDEFGHIJ.txt'"}},
      {"a file beside its NTFS short name", files({"data/abcdefghij.txt", "data/ABCDEF~1.TXT"}), "",
       {"'data\\ABCDEF~1.TXT' may be the short (8.3) name Windows gives 'data\\abcdefghij.txt'"}},
      {"a folder beside a folder's short name", files({"LONGFOLDERNAME/a.txt", "LONGFO~1/b.txt"}), "",
       {"'LONGFO~1' may be the short (8.3) name Windows gives 'LONGFOLDERNAME'"}},
      {"device names", files({"CONIN$", "data/conout$.txt", "logs/Com7.log"}), "",
       {"'CONIN$' name is a reserved device name", "'data\\conout$.txt' name is a reserved device name",
        "'logs\\Com7.log' name is a reserved device name"}},
      {"40 links fanning out over 21 folders", [](const fs::path &app) { link_fan_out(app, 21); }, "",
       {"(40 problems)", "'f101' is the same folder as 'f100\\l1'",
        "'f100\\l2' is the same folder as 'f100\\l1'"}},
      {"an icon whose 256 entries share one image", files({}), amplified_icon(),
       {"is damaged (images 1 and 2 of 256 share bytes)"}},
      {"an icon PNG without image data", files({}),
       png_of_chunks({{"IHDR", png_header(32, 32, 8, 6)}, {"IEND", ""}}), {"without image data (no IDAT chunk)"}},
      {"an icon PNG of a depth its colour type forbids", files({}),
       test::ico_file({{32, 32, png_of_chunks({{"IHDR", png_header(32, 32, 4, 2)}, {"IDAT", deflate}, {"IEND", ""}})}}),
       {"holds a PNG image of an unknown kind (colour type 2, bit depth 4)"}},
      {"an icon bitmap with a V5 header", files({}), test::ico_file({{16, 16, v5_bitmap}}),
       {"holds a bitmap with a header of 124 bytes"}},
      {"an icon PNG whose data is not zlib", files({}),
       png_of_chunks({{"IHDR", png_header(16, 16, 8, 6)}, {"IDAT", "not zlib"}, {"IEND", ""}}),
       {"holds a PNG image whose data cannot be decoded"}},
      {"an icon PNG whose data is another image's", files({}),
       png_of_chunks({{"IHDR", png_header(32, 32, 8, 6)}, {"IDAT", png_idat(test::solid_png(4, 4, 0xFF))}, {"IEND", ""}}),
       {"holds a PNG image whose data decodes to 68 bytes, not the 4128 bytes its header promises"}},
      {"an 8.3-length name outside ASCII beside Wine's short name for it",
       files({"ABCDEFG\xc3\xa4.txt", "ABCD~X3K.TXT"}), "",
       {"'ABCD~X3K.TXT' may be the short (8.3) name Windows gives 'ABCDEFG\xc3\xa4.txt'"}},
      {"every group of Windows' case table", files(case_table_names(true)), "",
       {"(" + std::to_string(folded_pairs) + " problems)", "differs only in case"}},
      {"one name of each group of Windows' case table", files(case_table_names(false)), "", {}},
      // Unicode's upper case joins each pair, Windows' file systems keep them apart.
      {"names a locale would join", files({u8"µ.txt", u8"Μ.txt", u8"ı.txt", u8"I.txt", u8"ς.txt", u8"Σ.txt",
                                           u8"ſ.txt", u8"S.txt"}),
       "", {}},
      {"'~' names that are no short name of their neighbours",
       files({"ABCDEFGHIJ.txt", "ABCD~AUF.DAT", "XBCD~AUF.TXT", "t/~notes.txt", "u/ABCDEFG\xc3\xa4.txt",
              "u/AB~C_.TXT"}),
       "", {}},
      {"a link to a file inside",
       [](const fs::path &app) {
         write_file(app / "data" / "real.txt", "the real one");
         fs::create_symlink("data/real.txt", app / "alias.txt");
       },
       "", {}},
  };
}

// The folder as the packers see it: every file, a link to a file as the file it leads to.
HashTree packed_tree(const fs::path &app) {
  HashTree tree = hash_tree(app);
  for (const auto &entry : fs::recursive_directory_iterator(app)) {
    if (entry.is_symlink() && fs::is_regular_file(entry.path())) {
      // Lexically: fs::relative would resolve the link to the file it leads to.
      tree[entry.path().lexically_relative(app).generic_u8string()] = fnv_text(read_file(entry.path()));
    }
  }
  return tree;
}

// The application's report of its own folder, from a run of exe with TEMP below work.
HashTree unpacked_tree(const fs::path &exe, const fs::path &work, const std::string &label) {
  fs::create_directories(work / "temp");
  RunOptions options;
  options.env = probe_report_env(work / (label + ".txt"));
  options.env["OMBRIX_PROBE_TREE"] = "1";
  WineRun run = run_under_wine(exe, {}, work / "temp", options);
  EXPECT_TRUE(run.exit_code_known && run.exit_code == 0) << label << ": " << run.error << run.out << run.err;
  auto report = read_probe_report(work / (label + ".txt"));
  EXPECT_TRUE(report && report->complete) << label;
  return report ? probe_tree(*report) : HashTree();
}

TEST(PackVerdict, BothPackersRefuseAtPackTimeOrTheExeUnpacksExactly) {
  for (const VerdictCase &c : verdict_cases()) {
    SCOPED_TRACE(c.label);
    TempDir work("verdict");
    const fs::path app = work / "app";
    make_probe_app(app);
    c.arrange(app);
    std::vector<std::string> linux_options = {"--quiet", "--level", "3"};
    std::vector<std::string> windows_options = linux_options;
    if (!c.icon.empty()) {
      write_file(work / "icon.ico", c.icon);
      linux_options.insert(linux_options.end(), {"--icon", (work / "icon.ico").string()});
      windows_options.insert(windows_options.end(), {"--icon", to_windows_path(work / "icon.ico")});
    }
    // The exe's name is in its version resource: the same name in two folders.
    fs::create_directories(work / "linux");
    fs::create_directories(work / "windows");
    const RunResult on_linux = pack(app, work / "linux" / "app.exe", linux_options);
    const RunResult on_windows = pack_on_windows(app, work / "windows" / "app.exe", windows_options);
    harness_note(std::string(c.label) + ": packed in " + std::to_string(on_linux.seconds) + " s (Linux), " +
                 std::to_string(on_windows.seconds) + " s (Windows, under Wine)");
    ASSERT_FALSE(on_linux.timed_out || on_windows.timed_out);

    if (!c.refusal.empty()) {
      for (const RunResult *run : {&on_linux, &on_windows}) {
        EXPECT_TRUE(run->exited && run->status == 1) << run->status << run->err;
        for (const std::string &part : c.refusal) EXPECT_NE(run->err.find(part), std::string::npos) << run->err;
      }
      EXPECT_FALSE(fs::exists(work / "linux" / "app.exe"));
      EXPECT_FALSE(fs::exists(work / "windows" / "app.exe"));
      continue;
    }

    ASSERT_TRUE(on_linux.exited && on_linux.status == 0) << on_linux.err;
    ASSERT_TRUE(on_windows.exited && on_windows.status == 0) << on_windows.err;
    EXPECT_TRUE(read_file(work / "linux" / "app.exe") == read_file(work / "windows" / "app.exe")) << "the two packers' exes differ";
    const HashTree expected = packed_tree(app);
    EXPECT_EQ(unpacked_tree(work / "linux" / "app.exe", work.path(), "per-run"), expected);

    std::vector<std::string> cached = linux_options;
    cached.insert(cached.end(), {"--cache", "--cache-dir", "{TEMP}\\ombrix-cache"});
    const RunResult packed_cached = pack(app, work / "cached.exe", cached);
    ASSERT_TRUE(packed_cached.exited && packed_cached.status == 0) << packed_cached.err;
    EXPECT_EQ(unpacked_tree(work / "cached.exe", work.path(), "cold"), expected);
    EXPECT_EQ(unpacked_tree(work / "cached.exe", work.path(), "warm"), expected);
    // Both starts ran from the one cache entry, none per run.
    EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  }
}

// The tests' own packing step: a refused folder is a failure that carries the packer's status
// and message (so ASSERT_TRUE(pack_or_fail(...)) stops the test with them) and leaves no exe;
// a good folder packs.
TEST(PackVerdict, PackOrFailReportsThePackersRefusal) {
  TempDir work("pack_or_fail");
  const ::testing::AssertionResult missing = pack_or_fail(work / "no such folder", work / "missing.exe");
  EXPECT_FALSE(missing);
  const std::string message = missing.message();
  EXPECT_NE(message.find("status 1"), std::string::npos) << message;
  EXPECT_NE(message.find("APP_DIR '" + (work / "no such folder").string() + "' does not exist"), std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(work / "missing.exe"));
  make_probe_app(work / "app");
  EXPECT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  EXPECT_TRUE(fs::is_regular_file(work / "app.exe"));
}

}  // namespace
}  // namespace ombrix::e2e
