// The payload reader, the entry walk and command-line quoting on the host, built with
// AddressSanitizer and UBSan (wchar_t is 32 bits here, 16 on the target). The reader runs
// through walk_payload, which checks every read against a reference decode (payload_walk.h);
// these tests add what the expected outcome of each payload is.
#include <ctype.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"
#include "tests/fuzz/argv_split.h"
#include "tests/fuzz/fuzz_trap.h"
#include "tests/fuzz/payload_walk.h"
#include "tests/support/payload_builder.h"
#include "tests/support/quoting.h"
#include "tests/support/quoting_table.h"

namespace {

// Names from ASCII, a separator, Latin-1, CJK and surrogate units (never zero); sizes around
// the decode buffer's edges; content from a few distinct bytes so that it compresses somewhat.
std::vector<PayloadEntry> random_tree(std::mt19937 &random) {
  static const char16_t units[] = u"abcXYZ019._-\\\u00E9\u00DF\u4E2D\xD83D\xDE00";
  static const size_t sizes[] = {0, 1, 2, 7, 8, 4096, 32767, 32768, 32769, 131071, 131072, 131073, 300001};
  std::vector<PayloadEntry> entries(1 + random() % 6);
  for (PayloadEntry &entry : entries) {
    size_t length = 1 + random() % 40;
    for (size_t i = 0; i < length; i++) entry.name += units[random() % (sizeof units / 2 - 1)];
    size_t size = random() % 3 == 0 ? random() % 5000 : sizes[random() % (sizeof sizes / sizeof sizes[0])];
    entry.content.resize(size);
    for (unsigned char &byte : entry.content) byte = "MZ\x90\x00\xff\x01"[random() % 6];
  }
  return entries;
}

void expect_entries(const WalkReport &report, const std::vector<PayloadEntry> &expected) {
  ASSERT_EQ(report.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_TRUE(report.entries[i].name == expected[i].name) << "entry " << i;
    EXPECT_EQ(report.entries[i].size, expected[i].content.size()) << "entry " << i;
    EXPECT_TRUE(report.entries[i].content == expected[i].content) << "entry " << i;
  }
}

WalkReport walk(const Bytes &block, uint32_t seed, bool raw = false) {
  WalkOptions options;
  options.split_seed = seed;
  options.raw_reads = raw;
  options.keep_content = true;
  options.stream_cap = 64u << 20;
  return walk_payload(block.data(), block.size(), options);
}

FrameOptions frame_options(int level, bool checksum, bool content_size, int window_log = 0) {
  FrameOptions options;
  options.level = level;
  options.checksum = checksum;
  options.content_size = content_size;
  options.window_log = window_log;
  return options;
}

const FrameOptions frame_kinds[] = {
    frame_options(1, true, true),         // what the packer writes, at a fast level
    frame_options(3, false, false),       // no checksum and no content size: Window_Descriptor
    frame_options(19, true, false, 17),   // a window smaller than the content
    frame_options(-5, false, true),       // fast mode: mostly raw blocks
};

// Random trees through every frame kind, each walked with several read splits: the walk ends
// at the end marker with every name, size and byte as packed.
TEST(SanitizedReader, RandomPayloadsRoundTrip) {
  std::mt19937 random(20240611);
  for (int tree = 0; tree < 12; tree++) {
    std::vector<PayloadEntry> entries = random_tree(random);
    const FrameOptions &options = frame_kinds[tree % 4];
    Bytes block = payload_block(compress_frame(entry_stream(entries), options));
    for (uint32_t seed : {1u, 77u, 0xDEADBEEFu}) {
      WalkReport report = walk(block, seed + tree);
      SCOPED_TRACE("tree " + std::to_string(tree) + " seed " + std::to_string(seed));
      EXPECT_EQ(report.violation, "");
      EXPECT_EQ(report.outcome, WALK_END) << walk_outcome_name(report.outcome);
      expect_entries(report, entries);
    }
  }
}

// Reads of random counts (0 up to three decode buffers) hand out the stream in order and end
// with the decode message once they run past its end.
TEST(SanitizedReader, RawReadsGiveTheStreamInOrder) {
  std::mt19937 random(7);
  for (int tree = 0; tree < 6; tree++) {
    Bytes stream = entry_stream(random_tree(random));
    Bytes block = payload_block(compress_frame(stream, frame_kinds[tree % 4]));
    WalkReport report = walk(block, 1000 + tree, true);
    EXPECT_EQ(report.violation, "");
    ASSERT_EQ(report.entries.size(), 1u);
    ASSERT_LE(report.stream_bytes, stream.size());
    EXPECT_TRUE(Bytes(stream.begin(), stream.begin() + report.stream_bytes) == report.entries[0].content);
    // 2,048 reads of about 40 KB on average ask for far more than any of these streams.
    EXPECT_EQ(report.outcome, WALK_DECODE_ERROR) << walk_outcome_name(report.outcome);
  }
}

struct StreamCase {
  const char *what;
  Bytes stream;
  WalkOutcome outcome;
  size_t entries;  // entries the walk gets through (counting one cut off by the failure)
};

Bytes bytes_of(const char *text) { return Bytes(text, text + strlen(text)); }

// Entry streams at the edges of the walk.
TEST(SanitizedWalk, EntryStreamEdges) {
  Bytes no_end = entry_stream({{u"a.dll", bytes_of("MZ")}, {u"b", {}}}, false);
  Bytes huge = entry_stream({{u"big", bytes_of("abc")}});
  huge[2 * 4 + 7] = 0x7F;  // the top byte of the size
  Bytes unterminated_last = entry_stream({{u"a", bytes_of("x")}}, false);
  unterminated_last.push_back('z');
  unterminated_last.push_back(0);  // a unit of a name that never ends
  const StreamCase cases[] = {
      {"no entries", entry_stream({}), WALK_END, 0},
      {"zero-size entries", entry_stream({{u"a", {}}, {u"b\\c", {}}, {u"d", bytes_of("1")}}), WALK_END, 3},
      {"name of 1023 units", entry_stream({{std::u16string(1023, u'n'), bytes_of("x")}}), WALK_END, 1},
      {"name of 1024 units", entry_stream({{std::u16string(1024, u'n'), bytes_of("x")}}), WALK_OVERLONG_NAME, 0},
      {"no end marker", no_end, WALK_DECODE_ERROR, 2},
      {"size beyond the stream", huge, WALK_DECODE_ERROR, 1},
      {"name cut by the stream's end", unterminated_last, WALK_DECODE_ERROR, 1},
      {"empty stream", Bytes(), WALK_DECODE_ERROR, 0},
      {"odd byte after the entries", [] { Bytes s = entry_stream({{u"a", {}}}, false); s.push_back('q'); return s; }(),
       WALK_DECODE_ERROR, 1},
      // Nothing follows the end marker: what does is damage, refused before anything runs.
      {"content after the end marker", [] { Bytes s = entry_stream({{u"a", bytes_of("x")}}); s.push_back('q'); return s; }(),
       WALK_DECODE_ERROR, 1},
      {"a whole entry after the end marker",
       [] { Bytes s = entry_stream({{u"a", bytes_of("x")}}); Bytes more = entry_stream({{u"b", bytes_of("y")}});
            s.insert(s.end(), more.begin(), more.end()); return s; }(),
       WALK_DECODE_ERROR, 1},
  };
  for (const StreamCase &c : cases) {
    for (const FrameOptions &options : frame_kinds) {
      Bytes block = payload_block(compress_frame(c.stream, options));
      WalkReport report = walk(block, 5);
      EXPECT_EQ(report.violation, "") << c.what;
      EXPECT_EQ(report.outcome, c.outcome) << c.what << ": " << walk_outcome_name(report.outcome);
      EXPECT_EQ(report.entries.size(), c.entries) << c.what;
    }
  }
}

// The header decides before anything else; the header with nothing after it fails at the
// first read.
TEST(SanitizedReader, HeaderAndEmptyInput) {
  const Bytes header(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_HEADER_SIZE);
  Bytes last_byte_wrong = header;
  last_byte_wrong.back() ^= 0x01;
  last_byte_wrong.insert(last_byte_wrong.end(), {0x28, 0xB5, 0x2F, 0xFD});
  Bytes lower_case = header;
  for (unsigned char &c : lower_case) c = static_cast<unsigned char>(tolower(c));
  Bytes trailer_only = header;
  trailer_only.insert(trailer_only.end(), {0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  const struct {
    Bytes block;
    WalkOutcome outcome;
  } cases[] = {
      {{}, WALK_HEADER_ERROR},
      {Bytes(header.begin(), header.begin() + 1), WALK_HEADER_ERROR},
      {Bytes(header.begin(), header.begin() + 2), WALK_HEADER_ERROR},
      {last_byte_wrong, WALK_HEADER_ERROR},
      {lower_case, WALK_HEADER_ERROR},
      {header, WALK_DECODE_ERROR},
      {trailer_only, WALK_DECODE_ERROR},
  };
  for (const auto &c : cases) {
    WalkReport report = walk(c.block, 3);
    EXPECT_EQ(report.violation, "");
    EXPECT_EQ(report.outcome, c.outcome) << c.block.size() << " bytes: " << walk_outcome_name(report.outcome);
  }
}

// The trailer is never read: changing it changes nothing. A window above 2^27 bytes is refused
// at the first decode call; 2^27 itself is accepted.
TEST(SanitizedReader, TrailerIgnoredAndWindowLimit) {
  std::vector<PayloadEntry> entries = {{u"main.dll", Bytes(200000, 'M')}, {u"x\\y.txt", bytes_of("y")}};
  Bytes frame = compress_frame(entry_stream(entries), frame_options(3, false, false));
  Bytes block = payload_block(frame);
  for (size_t i = block.size() - PAYLOAD_TRAILER_SIZE; i < block.size(); i++) block[i] ^= 0x5A;
  WalkReport changed = walk(block, 9);
  EXPECT_EQ(changed.violation, "");
  EXPECT_EQ(changed.outcome, WALK_END);
  expect_entries(changed, entries);

  ASSERT_EQ(frame[4] & 0x20, 0) << "the frame must carry a Window_Descriptor";
  frame[WINDOW_DESCRIPTOR_OFFSET] = 0x88;  // 2^27
  WalkReport at_limit = walk(payload_block(frame), 9);
  EXPECT_EQ(at_limit.outcome, WALK_END);
  expect_entries(at_limit, entries);
  frame[WINDOW_DESCRIPTOR_OFFSET] = 0x90;  // 2^28
  WalkReport above = walk(payload_block(frame), 9);
  EXPECT_EQ(above.violation, "");
  EXPECT_EQ(above.outcome, WALK_DECODE_ERROR);
  EXPECT_EQ(above.entries.size(), 0u);
}

// A checksummed frame of four entries, and that frame with one byte changed at a seeded
// offset (and by a seeded value), for each of 100 seeds.
struct DamageFixture {
  std::vector<PayloadEntry> entries;
  Bytes frame;
  DamageFixture() {
    std::mt19937 random(99);
    entries = {{u"app.dll", Bytes(70000, 'A')},
               {u"lib\\text.txt", bytes_of("some text, no zero units at all; ")},
               {u"lib\\empty", {}},
               {u"lib\\more.bin", Bytes(140000, 3)}};
    for (auto &byte : entries[0].content) byte = "MZ\x90\x00"[random() % 4];
    frame = compress_frame(entry_stream(entries), frame_options(3, true, true));
  }
  Bytes damaged(int seed, size_t *at) const {
    std::mt19937 random(seed);
    Bytes bytes = frame;
    *at = random() % bytes.size();
    bytes[*at] ^= static_cast<unsigned char>(1 + random() % 255);
    return bytes;
  }
};

// Damaged frames never break the reader: every read is exactly what the decoder produced,
// nothing hangs, and the run ends with the decode message (also for damage that runs a name
// on past its buffer) or the end marker. A frame cut short, with or without the trailer,
// always ends with the decode message.
TEST(SanitizedReader, DamagedFramesKeepTheReaderExact) {
  DamageFixture fixture;
  int counts[6] = {};
  for (int seed = 0; seed < 100; seed++) {
    size_t at = 0;
    WalkReport report = walk(payload_block(fixture.damaged(seed, &at)), seed);
    EXPECT_EQ(report.violation, "") << "byte " << at;
    EXPECT_TRUE(report.outcome == WALK_DECODE_ERROR || report.outcome == WALK_OVERLONG_NAME ||
                report.outcome == WALK_END)
        << "byte " << at << ": " << walk_outcome_name(report.outcome);
    counts[report.outcome]++;
  }
  std::mt19937 random(5);
  for (int i = 0; i < 40; i++) {
    size_t cut = random() % (fixture.frame.size() - 4);  // the checksum's four bytes stay cut too
    Bytes block = payload_block(Bytes(fixture.frame.begin(), fixture.frame.begin() + cut), i % 2 == 0);
    WalkReport report = walk(block, i);
    EXPECT_EQ(report.violation, "") << "cut at " << cut;
    EXPECT_EQ(report.outcome, WALK_DECODE_ERROR) << "cut at " << cut << ": " << walk_outcome_name(report.outcome);
  }
  printf("one byte changed, 100 runs: %d decode errors, %d overlong names, %d reached the end marker\n",
         counts[WALK_DECODE_ERROR], counts[WALK_OVERLONG_NAME], counts[WALK_END]);
}

// What the launcher needs on top: a run that gets past the end marker has every entry as
// packed. finish_payload decodes to the frame's end, so the content checksum is verified:
// changing frame byte 440 by xor 0x97 (zstd 1.5.4) turns the fourth name into a 14-unit one
// with size 0 followed by a zero unit, an end marker 140,000 bytes early, which must fail.
TEST(SanitizedReader, DamagedFramesNeverCompleteWithOtherEntries) {
  DamageFixture fixture;
  Bytes pinned = fixture.frame;
  ASSERT_GT(pinned.size(), 440u);
  pinned[440] ^= 0x97;
  WalkReport report = walk(payload_block(pinned), 1);
  EXPECT_NE(report.outcome, WALK_END) << "byte 440 changed, yet the walk reached an end marker";
  for (int seed = 0; seed < 100; seed++) {
    size_t at = 0;
    WalkReport swept = walk(payload_block(fixture.damaged(seed, &at)), seed);
    if (swept.outcome != WALK_END) continue;
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    expect_entries(swept, fixture.entries);
  }
}

void zero_read_then_name(void *name) {
  PayloadReader before = payload_reader;
  read_payload(nullptr, 0);
  if (memcmp(&before, &payload_reader, sizeof before) != 0) trap_leave(TRAP_VIOLATION);
  read_entry_name(static_cast<wchar_t *>(name));
}

// A read of 0 bytes before the first decode call leaves the reader as open_payload left it
// (fill level 0, nothing decoded), and reading goes on normally after it.
TEST(SanitizedReader, ZeroReadBeforeFirstDecode) {
  Bytes block = payload_block(compress_frame(entry_stream({{u"main.dll", bytes_of("MZ")}}), frame_options(1, true, true)));
  memset(&payload_reader, 0, sizeof payload_reader);
  open_payload_block(block.data(), block.size());
  EXPECT_EQ(payload_reader.output.size, 0u);
  EXPECT_EQ(payload_reader.input.pos, 0u);
  std::vector<wchar_t> name(ENTRY_NAME_CAPACITY);
  EXPECT_EQ(run_trapped(zero_read_then_name, name.data()), TRAP_NONE);
  EXPECT_TRUE(std::wstring(name.data()) == L"main.dll");
  close_payload();
}

// The table above append_command_line_element, and each row split back by the model.
TEST(SanitizedQuoting, Table) {
  const auto &rows = documented_quoting_rows;
  for (const auto &row : rows) {
    EXPECT_TRUE(quote_argument(row.element) == row.text) << "element #" << (&row - rows);
    std::vector<std::wstring> split = split_command_line(std::wstring(L"p ") + row.text);
    ASSERT_EQ(split.size(), 2u) << "element #" << (&row - rows);
    EXPECT_TRUE(split[1] == row.element) << "element #" << (&row - rows);
  }
}

// The model reproduces the documented splitting examples and shell32's "" rule, and tells a
// naive quoting (quotes around the text, nothing escaped) from a right one.
TEST(SanitizedQuoting, SplitModel) {
  const struct {
    const wchar_t *line;
    std::vector<std::wstring> elements;
  } rows[] = {
      {L"p \"a b c\" d e", {L"p", L"a b c", L"d", L"e"}},
      {L"p \"ab\\\"c\" \"\\\\\" d", {L"p", L"ab\"c", L"\\", L"d"}},
      {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
      {L"p a\\\\\\\"b c d", {L"p", L"a\\\"b", L"c", L"d"}},
      {L"p a\\\\\\\\\"b c\" d e", {L"p", L"a\\\\b c", L"d", L"e"}},
      {L"p a\"b\"\" c d", {L"p", L"ab\"", L"c", L"d"}},  // shell32: "" closes after the quote
      {L"p \"a b\"\"\"", {L"p", L"a b\""}},
      {L"\"C:\\a b\\x.exe\" \"\" \t x ", {L"C:\\a b\\x.exe", L"", L"x"}},
      {L"p", {L"p"}},
  };
  for (const auto &row : rows) {
    EXPECT_TRUE(split_command_line(row.line) == row.elements) << "row #" << (&row - rows);
  }
  for (const wchar_t *element : {L"C:\\my dir\\", L"a\"b c", L"x\\\" y"}) {
    std::wstring naive = std::wstring(L"p \"") + element + L"\"";
    std::wstring right = std::wstring(L"p ") + quote_argument(element);
    EXPECT_FALSE(split_command_line(naive) == std::vector<std::wstring>({L"p", element}));
    EXPECT_TRUE(split_command_line(right) == std::vector<std::wstring>({L"p", element}));
  }
}

struct BoundedAppend {
  wchar_t *line;
  size_t capacity;
  const wchar_t *element;
};

void bounded_append_body(void *context) {
  BoundedAppend *a = static_cast<BoundedAppend *>(context);
  append_command_line_element(a->line, a->capacity, a->element);
}

// A line that holds the quoted text exactly (text + terminator) takes it; one unit less aborts.
TEST(SanitizedQuoting, CapacityEdge) {
  for (const wchar_t *element : {L"abc", L"a b", L"", L"C:\\my dir\\", L"a\\\"b c"}) {
    std::wstring text = quote_argument(element);
    for (size_t capacity : {text.size() + 1, text.size()}) {
      std::vector<wchar_t> line(capacity + 1, L'#');
      line[0] = L'\0';
      BoundedAppend a = {line.data(), capacity, element};
      TrapKind kind = run_trapped(bounded_append_body, &a);
      if (capacity == text.size() + 1) {
        EXPECT_EQ(kind, TRAP_NONE);
        EXPECT_TRUE(std::wstring(line.data()) == text);
      } else {
        EXPECT_EQ(kind, TRAP_ABORT);
      }
      EXPECT_EQ(line[capacity], L'#') << "wrote past the capacity";
    }
  }
}

}  // namespace
