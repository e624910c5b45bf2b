// The packer's payload writer into the launcher's own reader, on the host: layout, frame
// settings, entry stream and order.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "packer/tree/app_tree.h"
#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/base/pack_error.h"
#include "packer/payload/payload_writer.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"
#include "tests/fuzz/fuzz_trap.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

std::uint64_t get_u64_le(const std::string &bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct DecodedEntry {
  std::u16string name;
  std::string content;
};

struct DecodedBlock {
  std::vector<DecodedEntry> entries;
  ZSTD_frameHeader frame{};
};

// The launcher's own walk, on the host: its reader and entry stream, names, sizes and content
// as the extraction run pulls them, then the check that the frame ends at the end marker.
struct LauncherWalk {
  const std::string *block;
  std::vector<DecodedEntry> *entries;
};

void walk_as_the_launcher(void *context) {
  const LauncherWalk &walk = *static_cast<LauncherWalk *>(context);
  open_payload_block(reinterpret_cast<const unsigned char *>(walk.block->data()), walk.block->size());
  static wchar_t name[ENTRY_NAME_CAPACITY];
  while (read_entry_name(name)) {
    walk.entries->emplace_back();
    DecodedEntry &entry = walk.entries->back();
    for (const wchar_t *unit = name; *unit != L'\0'; ++unit) entry.name.push_back(static_cast<char16_t>(*unit));
    const std::uint64_t size = read_entry_size();
    entry.content.resize(size);
    read_payload(entry.content.data(), size);
  }
  finish_payload();
}

// Checks the block layout, then reads it with the launcher's reader; fails the test on any
// deviation or fatal end.
DecodedBlock decode_block(const std::string &block) {
  DecodedBlock decoded;
  EXPECT_GE(block.size(), static_cast<std::size_t>(PAYLOAD_FRAME_OVERHEAD));
  if (block.size() < PAYLOAD_FRAME_OVERHEAD) return decoded;
  const char *frame = block.data() + PAYLOAD_HEADER_SIZE;
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, block.size() - PAYLOAD_HEADER_SIZE);
  EXPECT_FALSE(ZSTD_isError(frame_size));
  EXPECT_EQ(block.size(), frame_size + PAYLOAD_FRAME_OVERHEAD) << "exactly one frame, then the trailer";
  const std::size_t trailer = PAYLOAD_HEADER_SIZE + frame_size;
  EXPECT_EQ(block.substr(trailer, PAYLOAD_TRAILER_ZERO_BYTES), std::string(PAYLOAD_TRAILER_ZERO_BYTES, '\0'));
  EXPECT_EQ(get_u64_le(block, trailer + PAYLOAD_TRAILER_ZERO_BYTES), block.size() - 8);
  EXPECT_EQ(ZSTD_getFrameHeader(&decoded.frame, frame, frame_size), 0u);

  LauncherWalk walk{&block, &decoded.entries};
  const TrapKind ended = run_trapped(walk_as_the_launcher, &walk);
  EXPECT_EQ(ended, TRAP_NONE) << "the launcher's reader ended with: " << trap_message();
  close_payload();
  return decoded;
}

std::string write_block(const std::vector<ombrix::AppFile> &files, int level = 3) {
  std::ostringstream out(std::ios::binary);
  ombrix::PayloadOptions options;
  options.level = level;
  const ombrix::PayloadStats stats = ombrix::write_payload(files, out, options);
  const std::string block = out.str();
  EXPECT_EQ(stats.block_size, block.size());
  return block;
}

// A tree with the cases that matter for the format and the order.
struct SampleTree {
  TempDir dir{"packer"};
  std::vector<std::pair<std::string, std::string>> files;  // UTF-8 path with '/', content
  SampleTree() {
    files = {
        {"main.dll", read_file(fixture(Fixture::RunCode))},
        {"Zeta.txt", "upper case sorts first"},
        {"alpha.txt", "alpha"},
        {"empty.bin", ""},
        {"\xc3\xbc.txt", "u with diaeresis"},                     // ü.txt
        {"\xf0\x9f\x98\x80.txt", "smile"},                        // U+1F600, a surrogate pair
        {"\xef\xbc\x81.txt", "fullwidth exclamation mark"},         // U+FF01
        {"a/c.txt", "c"},
        {"a/z.txt", sample_bytes(300000, 7)},                    // several zstd blocks
        {"a/b/y.txt", "y"},
        {"a-b/q.txt", "q"},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x87.bin", sample_bytes(131073, 3)},  // 日本/デ.bin
    };
    for (const auto &[name, content] : files) write_file(dir / name, content);
  }
};

TEST(PayloadRoundTrip, DecodesToTheTreeInPayloadOrder) {
  SampleTree tree;
  const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
  const DecodedBlock decoded = decode_block(write_block(collected.files));

  // Main library first, then the top level by UTF-16 unit, then each folder's files
  // together, folders depth first. A plain sort of whole paths would put a-b\q.txt before
  // a\c.txt ('-' < '\'); code point order would put U+FF01 before U+1F600, whose first
  // UTF-16 unit is 0xD83D.
  const std::vector<std::u16string> expected_order = {
      u"main.dll",  u"Zeta.txt",  u"alpha.txt",  u"empty.bin", u"\u00fc.txt", u"\U0001F600.txt",
      u"\uff01.txt", u"a\\c.txt", u"a\\z.txt", u"a\\b\\y.txt", u"a-b\\q.txt",
      u"\u65e5\u672c\\\u30c7.bin",
  };
  ASSERT_EQ(decoded.entries.size(), expected_order.size());
  for (std::size_t i = 0; i < expected_order.size(); ++i) {
    EXPECT_EQ(decoded.entries[i].name, expected_order[i]) << "entry " << i;
  }
  for (const auto &[name, content] : tree.files) {
    std::u16string payload_name = *ombrix::utf8_to_utf16(name);
    for (char16_t &u : payload_name) u = u == u'/' ? u'\\' : u;
    bool found = false;
    for (const DecodedEntry &entry : decoded.entries) {
      if (entry.name != payload_name) continue;
      found = true;
      EXPECT_EQ(entry.content.size(), content.size()) << name;
      EXPECT_TRUE(entry.content == content) << name;
    }
    EXPECT_TRUE(found) << name;
  }
}

// Random trees through collection, the writer and the launcher's reader: every file comes back
// with its name and bytes, in the order collected. Names mix ASCII punctuation, Latin, CJK,
// surrogate pairs and a path of exactly the longest name the launcher holds; sizes fall on and
// around the decode buffer's 131,072 bytes. OMBRIX_ROUNDTRIP_SEED=<n> replays one seed.
TEST(PayloadRoundTrip, RandomTreesComeBackThroughTheLaunchersReader) {
  std::vector<std::uint64_t> seeds;
  if (const char *replay = std::getenv("OMBRIX_ROUNDTRIP_SEED")) {
    seeds.push_back(std::strtoull(replay, nullptr, 10));
  } else {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) seeds.push_back(seed);
  }
  static const char *const pieces[] = {"a", "Z", "0", " ", ".", "-", "_", "(", "]", "'", ",", "~", "!",
                                       "\xc3\xbc", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xef\xbc\x81"};
  static const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 262145};
  for (std::uint64_t seed : seeds) {
    SCOPED_TRACE("OMBRIX_ROUNDTRIP_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TempDir dir{"roundtrip"};
    std::map<std::u16string, std::string> expected;  // payload name -> content
    auto add = [&](const std::string &relative, const std::string &content) {
      write_file(dir / relative, content);
      std::u16string name = *ombrix::utf8_to_utf16(relative);
      for (char16_t &u : name) u = u == u'/' ? u'\\' : u;
      expected[name] = content;
    };
    add("main.dll", read_file(fixture(Fixture::RunCode)));
    // A counter, then random pieces, then '_' and a letter: unique in any letter case, never a
    // device name, never ending in a dot or a blank, never of the 8.3 alias shape (a '~' and
    // only letters or digits after it), which beside an 8.3-length name outside ASCII is refused.
    int counter = 0;
    auto component = [&] {
      std::string text = std::to_string(counter++) + "_";
      for (std::size_t i = rng() % 12; i > 0; --i) text += pieces[rng() % std::size(pieces)];
      return text + "_z";
    };
    std::vector<std::string> folders = {""};
    for (std::size_t i = rng() % 6; i > 0; --i) {
      folders.push_back(folders[rng() % folders.size()] + component() + "/");
    }
    for (std::size_t i = 1 + rng() % 20; i > 0; --i) {
      const std::size_t size = rng() % 3 == 0 ? sizes[rng() % std::size(sizes)] : rng() % 5000;
      add(folders[rng() % folders.size()] + component(), sample_bytes(size, static_cast<std::uint32_t>(rng())));
    }
    // The longest name the launcher holds: four folders of 200 units and a file of 219.
    std::string longest;
    for (int i = 0; i < 4; ++i) longest += std::string(200, static_cast<char>('p' + i)) + "/";
    add(longest + std::string(ombrix::max_entry_name_units - longest.size(), 'f'), "at the limit");

    const ombrix::AppTree collected = ombrix::collect_app_tree(dir.path(), "");
    const DecodedBlock decoded = decode_block(write_block(collected.files, 1 + static_cast<int>(rng() % 9)));
    ASSERT_EQ(decoded.entries.size(), collected.files.size());
    ASSERT_EQ(decoded.entries.size(), expected.size());
    EXPECT_EQ(decoded.entries.front().name, u"main.dll");
    for (std::size_t i = 0; i < decoded.entries.size(); ++i) {
      const DecodedEntry &entry = decoded.entries[i];
      EXPECT_EQ(entry.name, collected.files[i].name) << "entry " << i;
      const auto found = expected.find(entry.name);
      ASSERT_NE(found, expected.end()) << ombrix::utf16_to_utf8(entry.name);
      EXPECT_TRUE(entry.content == found->second) << ombrix::utf16_to_utf8(entry.name);
    }
  }
}

TEST(PayloadRoundTrip, FrameHasChecksumContentSizeAndBoundedWindow) {
  SampleTree tree;
  const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
  for (int level : {1, ombrix::default_level, 22}) {
    SCOPED_TRACE(level);
    const DecodedBlock decoded = decode_block(write_block(collected.files, level));
    EXPECT_EQ(decoded.frame.checksumFlag, 1u);
    EXPECT_EQ(decoded.frame.frameContentSize, ombrix::entry_stream_size(collected.files));
    EXPECT_LE(decoded.frame.windowSize, 1ull << PAYLOAD_WINDOW_LOG_MAX);
    EXPECT_EQ(decoded.frame.dictID, 0u);
  }
}

TEST(PayloadRoundTrip, SameFilesGiveSameBytesWhateverTheWorkerCount) {
  SampleTree tree;
  const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
  std::string blocks[3];
  for (int workers = 1; workers <= 3; ++workers) {
    std::ostringstream out(std::ios::binary);
    ombrix::PayloadOptions options;
    options.level = 9;
    options.workers = workers;
    ombrix::write_payload(collected.files, out, options);
    blocks[workers - 1] = out.str();
  }
  EXPECT_TRUE(blocks[0] == blocks[1]);
  EXPECT_TRUE(blocks[1] == blocks[2]);
}

// Between collection and reading, alpha.txt is changed or swapped; the packer reads only
// the file it checked, through the handle it opened.
TEST(PayloadRoundTrip, FileChangedOrSwappedAfterCollectingIsRefused) {
  struct Swap {
    const char *label;
    std::function<void(const fs::path &file, const fs::path &outside)> apply;
    const char *message;
  };
  const Swap swaps[] = {
      {"shorter", [](const fs::path &f, const fs::path &) { write_file(f, "y"); }, "changed size after it was checked"},
      {"longer", [](const fs::path &f, const fs::path &) { write_file(f, std::string(20, 'x')); },
       "changed size after it was checked"},
      {"replaced by another file of the same size",
       [](const fs::path &f, const fs::path &) {
         write_file(f.string() + ".new", "ALPHA");
         fs::rename(f.string() + ".new", f);
       },
       "was replaced after it was checked"},
      {"replaced by a link to a file outside",
       [](const fs::path &f, const fs::path &outside) {
         write_file(outside, "SECRT");
         fs::remove(f);
         fs::create_symlink(outside, f);
       },
       "is a symbolic link"},
  };
  for (const Swap &swap : swaps) {
    SCOPED_TRACE(swap.label);
    SampleTree tree;
    TempDir elsewhere{"packer"};
    const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
    swap.apply(tree.dir / "alpha.txt", elsewhere / "secret.txt");
    std::ostringstream out(std::ios::binary);
    try {
      ombrix::write_payload(collected.files, out, ombrix::PayloadOptions{});
      ADD_FAILURE() << "no error";
    } catch (const ombrix::PackError &error) {
      EXPECT_NE(std::string(error.what()).find("'alpha.txt' " + std::string(swap.message)), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(out.str().find("SECRT"), std::string::npos);
  }
}

// A block that passes the limit stops the compressor at once, not after the last file:
// 64 MiB of incompressible data against a 256 KiB limit, single- and multi-threaded (with
// workers, zstd hands out output per job of several MiB, so the file is made large).
TEST(PayloadRoundTrip, BlockOverTheLimitStopsCompressingEarly) {
  TempDir dir{"packer"};
  fs::copy_file(fixture(Fixture::RunCode), dir / "main.dll");
  std::string noise(64 << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char &c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  write_file(dir / "noise.bin", noise);
  const ombrix::AppTree collected = ombrix::collect_app_tree(dir.path(), "");
  for (int workers : {0, 2}) {
    SCOPED_TRACE(workers);
    ombrix::PayloadOptions options;
    options.level = 3;
    options.workers = workers;
    options.max_block_size = 256 << 10;
    std::uint64_t consumed = 0;
    options.progress = [&](const ombrix::PackProgress &p) { consumed = p.bytes_done; };
    std::ostringstream out(std::ios::binary);
    try {
      ombrix::write_payload(collected.files, out, options);
      ADD_FAILURE() << "no error";
    } catch (const ombrix::PackError &error) {
      EXPECT_NE(std::string(error.what()).find("the payload passed 262144 bytes"), std::string::npos)
          << error.what();
    }
    EXPECT_LT(out.str().size(), (256u << 10) + ZSTD_CStreamOutSize());
    EXPECT_LT(consumed, noise.size() / 2) << "the compressor went on past the limit";
  }
}

TEST(PayloadRoundTrip, ProgressReachesTheWholeStreamAndEveryFile) {
  SampleTree tree;
  const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
  ombrix::PackProgress last;
  const std::uint64_t expected_bytes = ombrix::entry_stream_size(collected.files);
  ombrix::PayloadOptions options;
  options.level = 1;
  options.progress = [&](const ombrix::PackProgress &p) {
    EXPECT_GE(p.bytes_done, last.bytes_done);
    EXPECT_GE(p.files_done, last.files_done);
    last = p;
  };
  std::ostringstream out(std::ios::binary);
  ombrix::write_payload(collected.files, out, options);
  EXPECT_EQ(last.bytes_done, expected_bytes);
  EXPECT_EQ(last.bytes_total, expected_bytes);
  EXPECT_EQ(last.files_done, collected.files.size());
  EXPECT_EQ(last.files_total, collected.files.size());
}

}  // namespace

namespace {

TEST(AppTreeLinks, LinksToFilesInsideTheFolderArePackedAsTheirTargets) {
  TempDir dir{"packer"};
  fs::copy_file(fixture(Fixture::RunCode), dir / "main.dll");
  write_file(dir / "data" / "real.txt", "content");
  fs::create_symlink("data/real.txt", dir / "alias.txt");
  const ombrix::AppTree tree = ombrix::collect_app_tree(dir.path(), "");
  std::vector<std::u16string> names;
  for (const ombrix::AppFile &f : tree.files) {
    names.push_back(f.name);
    EXPECT_EQ(f.size, f.name == u"main.dll" ? fs::file_size(dir / "main.dll") : 7u);
    if (f.name != u"main.dll") EXPECT_EQ(read_file(f.source), "content");
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"main.dll", u"alias.txt", u"data\\real.txt"}));
  EXPECT_TRUE(tree.empty_directories.empty());
}

std::string collect_error(const fs::path &dir) {
  try {
    ombrix::collect_app_tree(dir, "");
  } catch (const ombrix::PackError &e) {
    return e.what();
  }
  return "";
}

// Each folder is walked once: a folder reached a second time, through a link before or after
// the folder itself, is refused naming both paths.
TEST(AppTreeLinks, AFolderReachedTwiceIsRefusedNamingBoth) {
  TempDir dir{"packer"};
  fs::copy_file(fixture(Fixture::RunCode), dir / "main.dll");
  write_file(dir / "data" / "real.txt", "content");
  fs::create_directory_symlink("data", dir / "more");   // after the folder in the walk
  fs::create_directory_symlink("data", dir / "a_link"); // before it
  const std::string error = collect_error(dir.path());
  EXPECT_NE(error.find("'data' is the same folder as 'a_link'"), std::string::npos) << error;
  EXPECT_NE(error.find("'more' is the same folder as 'a_link'"), std::string::npos) << error;
  EXPECT_NE(error.find("(2 problems)"), std::string::npos) << error;
}

// Folders each holding two links to the next: followed link by link, the walk would double at
// every level (2^40 paths here). Walked once per folder, it ends with one problem per extra
// reach.
TEST(AppTreeLinks, LinkFanOutIsRefusedInOneWalkPerFolder) {
  TempDir dir{"packer"};
  fs::copy_file(fixture(Fixture::RunCode), dir / "main.dll");
  const int levels = 40;
  for (int i = 0; i < levels; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    write_file(dir / name / "file.txt", name);
    if (i + 1 < levels) {
      const std::string next = "../f" + std::to_string(101 + i);
      fs::create_directory_symlink(next, dir / name / "l1");
      fs::create_directory_symlink(next, dir / name / "l2");
    }
  }
  const std::string error = collect_error(dir.path());
  // Each folder but the first is met three times (two links and its own name): two refusals.
  EXPECT_NE(error.find("(" + std::to_string(2 * (levels - 1)) + " problems)"), std::string::npos) << error;
  EXPECT_NE(error.find("'f101' is the same folder as 'f100\\l1'"), std::string::npos) << error;
  EXPECT_NE(error.find("'f100\\l2' is the same folder as 'f100\\l1'"), std::string::npos) << error;
}

}  // namespace
