// The payload block decoded on the host: layout, frame settings, entry stream and order.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <functional>
#include <sstream>

#include "packer/app_tree.h"
#include "packer/names.h"
#include "packer/pack_error.h"
#include "packer/payload_writer.h"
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

// Checks the block layout and parses the entry stream; fails the test on any deviation.
DecodedBlock decode_block(const std::string &block) {
  DecodedBlock decoded;
  EXPECT_GE(block.size(), 16u);
  if (block.size() < 16) return decoded;
  EXPECT_EQ(block.substr(0, 3), "JEV");
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
  EXPECT_FALSE(ZSTD_isError(frame_size));
  EXPECT_EQ(block.size(), frame_size + 16) << "exactly one frame, then the 13-byte trailer";
  EXPECT_EQ(block.substr(3 + frame_size, 5), std::string(5, '\0'));
  EXPECT_EQ(get_u64_le(block, 8 + frame_size), block.size() - 8);
  EXPECT_EQ(ZSTD_getFrameHeader(&decoded.frame, block.data() + 3, frame_size), 0u);

  std::string stream;
  ZSTD_DCtx *context = ZSTD_createDCtx();
  std::vector<char> buffer(131072);
  ZSTD_inBuffer input{block.data() + 3, frame_size, 0};
  std::size_t result = 1;
  while (result != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    result = ZSTD_decompressStream(context, &output, &input);
    EXPECT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
    if (ZSTD_isError(result)) break;
    stream.append(buffer.data(), output.pos);
    if (input.pos == input.size && output.pos < output.size && result != 0) {
      ADD_FAILURE() << "frame ends early";
      break;
    }
  }
  ZSTD_freeDCtx(context);

  std::size_t at = 0;
  bool ended = false;
  while (!ended && at + 2 <= stream.size()) {
    DecodedEntry entry;
    bool terminated = false;
    while (at + 2 <= stream.size()) {
      const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(stream[at]) |
                                               static_cast<unsigned char>(stream[at + 1]) << 8);
      at += 2;
      if (u == 0) {
        terminated = true;
        break;
      }
      entry.name.push_back(u);
    }
    EXPECT_TRUE(terminated) << "name without its zero unit";
    if (!terminated) break;
    if (entry.name.empty()) {
      ended = true;  // end marker
      break;
    }
    EXPECT_LE(at + 8, stream.size());
    if (at + 8 > stream.size()) break;
    const std::uint64_t size = get_u64_le(stream, at);
    at += 8;
    EXPECT_LE(at + size, stream.size());
    if (at + size > stream.size()) break;
    entry.content = stream.substr(at, size);
    at += size;
    decoded.entries.push_back(std::move(entry));
  }
  EXPECT_TRUE(ended) << "no end marker";
  EXPECT_EQ(at, stream.size()) << "nothing follows the end marker";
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

TEST(PayloadRoundTrip, FrameHasChecksumContentSizeAndBoundedWindow) {
  SampleTree tree;
  const ombrix::AppTree collected = ombrix::collect_app_tree(tree.dir.path(), "");
  for (int level : {1, ombrix::default_level, 22}) {
    SCOPED_TRACE(level);
    const DecodedBlock decoded = decode_block(write_block(collected.files, level));
    EXPECT_EQ(decoded.frame.checksumFlag, 1u);
    EXPECT_EQ(decoded.frame.frameContentSize, ombrix::entry_stream_size(collected.files));
    EXPECT_LE(decoded.frame.windowSize, 1ull << 27);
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

TEST(AppTreeLinks, LinksInsideTheFolderArePackedAsTheirTargets) {
  TempDir dir{"packer"};
  fs::copy_file(fixture(Fixture::RunCode), dir / "main.dll");
  write_file(dir / "data" / "real.txt", "content");
  fs::create_symlink("data/real.txt", dir / "alias.txt");
  fs::create_directory_symlink("data", dir / "more");
  const ombrix::AppTree tree = ombrix::collect_app_tree(dir.path(), "");
  std::vector<std::u16string> names;
  for (const ombrix::AppFile &f : tree.files) {
    names.push_back(f.name);
    EXPECT_EQ(f.size, f.name == u"main.dll" ? fs::file_size(dir / "main.dll") : 7u);
    if (f.name != u"main.dll") EXPECT_EQ(read_file(f.source), "content");
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"main.dll", u"alias.txt", u"data\\real.txt", u"more\\real.txt"}));
  EXPECT_TRUE(tree.empty_directories.empty());
}

}  // namespace
