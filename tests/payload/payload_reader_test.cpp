// Tests of the payload reader against blocks built here with zstd's compressor, laid out as
// the packer lays them out. Decode calls and allocations are observed through the link-time
// seams of reader_seams.cpp. Fatal paths run as death tests: the reader reports on standard
// output, so the death-test child joins stdout to the captured stderr first.
#include "payload/payload_reader.h"

#include <gtest/gtest.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/payload_builder.h"
#include "tests/payload/reader_seams.h"

namespace {

const char kHeaderMessage[] = "Error, couldn't find attached data header\\.";
const char kMemoryMessage[] = "Error, couldn't allocate memory\\.";
const char kDecodeMessage[] = "Error, couldn't decode attached data\\.";

// Runs, repeats of earlier bytes and random stretches, so frames hold compressed, raw and RLE
// blocks.
Bytes mixed_bytes(size_t size, std::mt19937_64 &rng) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    size_t left = size - out.size();
    size_t length = std::min<size_t>(left, 1 + rng() % 20000);
    switch (rng() % 4) {
      case 0:
        out.insert(out.end(), length, static_cast<unsigned char>(rng()));
        break;
      case 1:
        for (size_t i = 0; i < length; i++) out.push_back(static_cast<unsigned char>(rng()));
        break;
      case 2:
        for (size_t i = 0; i < length; i++) out.push_back("entry stream text "[rng() % 18]);
        break;
      default:
        if (out.empty()) break;
        size_t from = rng() % out.size();
        for (size_t i = 0; i < length; i++) out.push_back(out[from + i % (out.size() - from)]);
        break;
    }
  }
  return out;
}

Bytes mixed_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return mixed_bytes(size, rng);
}

Bytes slice(const Bytes &bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// Names the first differing offset instead of printing whole buffers.
::testing::AssertionResult same_bytes(const Bytes &expected, const Bytes &actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "sizes differ: expected " << expected.size() << ", got " << actual.size();
  }
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i] != actual[i]) {
      return ::testing::AssertionFailure()
             << "first difference at offset " << i << " of " << expected.size() << ": expected "
             << int(expected[i]) << ", got " << int(actual[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

Bytes read_bytes(size_t count) {
  Bytes out(count + 1);  // never empty, so data() is a real pointer even for a count of 0
  read_payload(out.data(), count);
  out.resize(count);
  return out;
}

// A frame without content size, so its header carries a Window_Descriptor at a fixed offset.
Bytes frame_with_window_descriptor(const Bytes &content) {
  FrameOptions options;
  options.content_size = false;
  Bytes frame = compress_frame(content, options);
  EXPECT_EQ(frame[4] & 0x20, 0) << "Single_Segment_flag set: no Window_Descriptor";
  return frame;
}

// Reads the entry stream as the launcher's extraction run does: each name one code unit at a
// time, each size with one 8-byte read, content in chunks of 1 to max_chunk bytes.
std::vector<PayloadEntry> walk_entries(std::mt19937_64 &rng, size_t max_chunk) {
  std::vector<PayloadEntry> entries;
  for (;;) {
    PayloadEntry entry;
    for (;;) {
      char16_t unit = 0;
      read_payload(&unit, sizeof unit);
      if (unit == 0) break;
      entry.name.push_back(unit);
      if (entry.name.size() > 1024) {
        ADD_FAILURE() << "name runs past 1024 units";
        return entries;
      }
    }
    if (entry.name.empty()) return entries;
    unsigned char size_bytes[8];
    read_payload(size_bytes, sizeof size_bytes);
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--) size = size << 8 | size_bytes[i];
    entry.content.resize(size);
    size_t done = 0;
    while (done < size) {
      size_t chunk = std::min<size_t>(size - done, 1 + rng() % max_chunk);
      read_payload(entry.content.data() + done, chunk);
      done += chunk;
    }
    entries.push_back(entry);
  }
}

void expect_same_entries(const std::vector<PayloadEntry> &expected,
                         const std::vector<PayloadEntry> &actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_TRUE(expected[i].name == actual[i].name);
    ASSERT_EQ(expected[i].content.size(), actual[i].content.size());
    EXPECT_TRUE(same_bytes(expected[i].content, actual[i].content));
  }
}

std::vector<PayloadEntry> sample_entries() {
  std::vector<PayloadEntry> entries;
  entries.push_back({u"main.dll", mixed_bytes(70000, 1)});
  entries.push_back({u"empty.txt", {}});
  entries.push_back({u"lib\\data\\big.bin", mixed_bytes(300000, 2)});
  entries.push_back({u"lib\\one.txt", {'x'}});
  return entries;
}

// Opens a block that must outlive the reading; closes it at the end of the test.
class PayloadReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_reader_seams(); }
  void TearDown() override {
    if (open_) close_payload();
  }
  void open(const Bytes &block) {
    if (open_) close_payload();
    block_ = block;
    open_payload_block(block_.data(), block_.size());
    open_ = true;
  }
  void close() {
    close_payload();
    open_ = false;
  }

  Bytes block_;
  bool open_ = false;
};

TEST_F(PayloadReaderTest, OpenSetsInputPastHeaderAndAnEmptyDecodeBuffer) {
  open(payload_block(compress_frame(mixed_bytes(1000, 3))));
  EXPECT_NE(payload_reader.context, nullptr);
  EXPECT_EQ(payload_reader.input.src, block_.data() + 3);
  EXPECT_EQ(payload_reader.input.size, block_.size() - 3);
  EXPECT_EQ(payload_reader.input.pos, 0u);
  EXPECT_NE(payload_reader.output.dst, nullptr);
  EXPECT_EQ(payload_reader.output.size, 0u);
  EXPECT_EQ(payload_reader.output.pos, 0u);
  EXPECT_EQ(reader_seams.decode_calls, 0);
}

// A count of 0 returns before anything else, so even a frame that cannot be decoded is never
// touched; decoding is lazy: a read that empties the buffer leaves the next fill to the next
// read that needs bytes.
TEST_F(PayloadReaderTest, DecodesOnlyWhenBytesAreNeededAndTheBufferIsEmpty) {
  Bytes broken = compress_frame(mixed_bytes(1000, 4));
  broken[0] ^= 0xFF;  // no zstd magic: any decode call would end the process
  open(payload_block(broken));
  unsigned char byte = 0;
  read_payload(&byte, 0);
  read_payload(&byte, 0);
  EXPECT_EQ(reader_seams.decode_calls, 0);
  EXPECT_EQ(payload_reader.input.pos, 0u);
  close();

  Bytes stream = mixed_bytes(400000, 5);
  open(payload_block(compress_frame(stream)));
  read_payload(&byte, 0);
  EXPECT_EQ(reader_seams.decode_calls, 0);
  EXPECT_TRUE(same_bytes(slice(stream, 0, 1), read_bytes(1)));
  EXPECT_EQ(reader_seams.decode_calls, 1);
  size_t fill = payload_reader.output.size;
  ASSERT_GT(fill, 1u);
  EXPECT_TRUE(same_bytes(slice(stream, 1, fill - 1), read_bytes(fill - 1)));
  EXPECT_EQ(reader_seams.decode_calls, 1) << "the buffer ran empty; the next fill waits";
  read_payload(&byte, 0);
  EXPECT_EQ(reader_seams.decode_calls, 1);
  EXPECT_TRUE(same_bytes(slice(stream, fill, 1), read_bytes(1)));
  EXPECT_EQ(reader_seams.decode_calls, 2);
  EXPECT_EQ(reader_seams.decode_calls_not_from_start, 0);
}

// Reads that straddle the end of a fill take the rest of the old fill first, then the start of
// the new one:
//   width  from old fill  what it stands for
//   8      4              a size field split in the middle
//   8      1              a size field with one byte left in the buffer
//   8      7              a size field with one byte in the new fill
//   2      1              a name's code unit split across fills
TEST_F(PayloadReaderTest, StraddlingReadsKeepStreamOrder) {
  struct Case {
    size_t width, from_old;
  } cases[] = {{8, 4}, {8, 1}, {8, 7}, {2, 1}};
  Bytes stream = mixed_bytes(400000, 6);
  Bytes block = payload_block(compress_frame(stream));
  for (const Case &c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", from old fill " +
                 std::to_string(c.from_old));
    reset_reader_seams();
    open(block);
    EXPECT_TRUE(same_bytes(slice(stream, 0, 1), read_bytes(1)));
    size_t fill = payload_reader.output.size;
    ASSERT_GT(fill, c.width);
    size_t before = fill - 1 - c.from_old;
    EXPECT_TRUE(same_bytes(slice(stream, 1, before), read_bytes(before)));
    EXPECT_EQ(reader_seams.decode_calls, 1);
    EXPECT_TRUE(same_bytes(slice(stream, fill - c.from_old, c.width), read_bytes(c.width)));
    EXPECT_EQ(reader_seams.decode_calls, 2);
    EXPECT_EQ(payload_reader.output.pos, c.width - c.from_old);
    size_t done = fill - c.from_old + c.width;
    size_t rest = stream.size() - done;
    EXPECT_TRUE(same_bytes(slice(stream, done, rest), read_bytes(rest)));
    EXPECT_EQ(reader_seams.decode_calls_not_from_start, 0);
    close();
  }
}

TEST_F(PayloadReaderTest, ALargeReadIsServedBySeveralDecodeCalls) {
  Bytes stream = mixed_bytes(700000, 7);
  open(payload_block(compress_frame(stream)));
  EXPECT_TRUE(same_bytes(slice(stream, 0, 100), read_bytes(100)));
  long before = reader_seams.decode_calls;
  EXPECT_TRUE(same_bytes(slice(stream, 100, 500000), read_bytes(500000)));
  // At most 131,072 bytes per call, and fewer than 131,072 were left from the first fill.
  EXPECT_GE(reader_seams.decode_calls - before, 3);
  size_t rest = stream.size() - 500100;
  EXPECT_TRUE(same_bytes(slice(stream, 500100, rest), read_bytes(rest)));
  EXPECT_EQ(reader_seams.decode_calls_not_from_start, 0);
}

// The walk ends at the end marker; the decoder stops at the end of the frame, so the trailer
// stays unconsumed.
TEST_F(PayloadReaderTest, WalkReadsEveryEntryIncludingAnEmptyOne) {
  std::vector<PayloadEntry> entries = sample_entries();
  Bytes frame = compress_frame(entry_stream(entries));
  open(payload_block(frame));
  std::mt19937_64 rng(8);
  expect_same_entries(entries, walk_entries(rng, 32768));
  EXPECT_EQ(payload_reader.input.pos, frame.size());
  EXPECT_LT(payload_reader.input.pos, payload_reader.input.size);
}

// The reader never reads the trailer, whatever it holds.
TEST_F(PayloadReaderTest, TrailerBytesDoNotMatter) {
  struct Case {
    const char *what;
    Bytes trailer;
  } cases[] = {
      {"all 0xFF", Bytes(13, 0xFF)},
      {"zstd magic then junk", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"wrong size value", {0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}},
  };
  std::vector<PayloadEntry> entries = sample_entries();
  Bytes frame = compress_frame(entry_stream(entries));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = payload_block(frame);
    std::copy(c.trailer.begin(), c.trailer.end(), block.end() - PAYLOAD_TRAILER_SIZE);
    open(block);
    std::mt19937_64 rng(9);
    expect_same_entries(entries, walk_entries(rng, 32768));
    EXPECT_EQ(payload_reader.input.pos, frame.size());
    close();
  }
}

// Every frame a default decoder accepts:
//   checksum  content size  window
//   no        no            the compressor's        (the packer's flags)
//   yes       no            the compressor's
//   no        yes           single segment
//   yes       yes           single segment
//   yes       no            0x88, 2^27 bytes, the largest accepted
//   no        no            0x88                    (exactly the packer's frame header)
TEST_F(PayloadReaderTest, FrameVariantsDecode) {
  struct Case {
    bool checksum, content_size;
    int window_descriptor;  // -1: as written
  } cases[] = {{false, false, -1}, {true, false, -1}, {false, true, -1},
               {true, true, -1},   {true, false, 0x88}, {false, false, 0x88}};
  std::vector<PayloadEntry> entries = sample_entries();
  Bytes stream = entry_stream(entries);
  for (const Case &c : cases) {
    SCOPED_TRACE("checksum " + std::to_string(c.checksum) + ", content size " +
                 std::to_string(c.content_size) + ", window " +
                 std::to_string(c.window_descriptor));
    FrameOptions options;
    options.checksum = c.checksum;
    options.content_size = c.content_size;
    Bytes frame = compress_frame(stream, options);
    EXPECT_EQ((frame[4] & 0x04) != 0, c.checksum);
    EXPECT_EQ((frame[4] & 0xC0) != 0 || (frame[4] & 0x20) != 0, c.content_size);
    if (c.window_descriptor >= 0) {
      ASSERT_EQ(frame[4] & 0x20, 0);
      frame[WINDOW_DESCRIPTOR_OFFSET] = static_cast<unsigned char>(c.window_descriptor);
    }
    open(payload_block(frame));
    std::mt19937_64 rng(10);
    expect_same_entries(entries, walk_entries(rng, 32768));
    close();
  }
}

// Random entry trees, compressor settings and read splits, compared with the source bytes.
// OMBRIX_SEED=<n> replays one seed.
TEST_F(PayloadReaderTest, RandomRoundTrip) {
  std::vector<uint64_t> seeds;
  if (const char *replay = getenv("OMBRIX_SEED")) {
    seeds.push_back(strtoull(replay, nullptr, 10));
  } else {
    for (uint64_t seed = 1; seed <= 24; seed++) seeds.push_back(seed);
  }
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("OMBRIX_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<PayloadEntry> entries(1 + rng() % 25);
    bool first = true;
    for (PayloadEntry &entry : entries) {
      size_t depth = first ? 0 : rng() % 5;
      first = false;
      for (size_t level = 0; level <= depth; level++) {
        if (level > 0) entry.name.push_back(u'\\');
        size_t length = 1 + rng() % 12;
        for (size_t i = 0; i < length; i++) {
          static const char16_t units[] = u"abcdefghijklmnopqrstuvwxyz0123456789_.-";
          static const char16_t wide[] = {0x00E9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFF, 0x0100};
          entry.name.push_back(rng() % 10 == 0 ? wide[rng() % 6] : units[rng() % 39]);
        }
      }
      size_t kind = rng() % 20, size = 0;
      if (kind < 3) size = 0;
      else if (kind < 15) size = 1 + rng() % 4096;
      else if (kind < 19) size = 1 + rng() % 65536;
      else size = 1 + rng() % 500000;
      entry.content = mixed_bytes(size, rng);
    }
    FrameOptions options;
    static const int levels[] = {-5, 1, 3, 6};
    static const int window_logs[] = {0, 10, 17, 27};
    options.level = levels[rng() % 4];
    options.window_log = window_logs[rng() % 4];
    options.checksum = rng() % 2;
    options.content_size = rng() % 2;
    if (rng() % 2) options.flush_every = rng() % 2 ? 1 + rng() % 4096 : 1 + rng() % 200000;
    Bytes stream = entry_stream(entries);
    Bytes block = payload_block(compress_frame(stream, options));

    reset_reader_seams();
    open(block);
    expect_same_entries(entries, walk_entries(rng, 1 + rng() % 32768));
    close();

    open(block);
    size_t done = 0;
    while (done < stream.size()) {
      size_t kind = rng() % 10, count;
      if (kind == 0) count = 0;
      else if (kind < 6) count = 1 + rng() % 16;
      else if (kind < 9) count = 1 + rng() % 40000;
      else count = 1 + rng() % 400000;
      count = std::min(count, stream.size() - done);
      ::testing::AssertionResult same = same_bytes(slice(stream, done, count), read_bytes(count));
      if (!same) {
        ADD_FAILURE() << "read of " << count << " at " << done << ": " << same.message();
        break;
      }
      done += count;
    }
    close();
    EXPECT_EQ(reader_seams.decode_calls_not_from_start, 0);
  }
}

// In a death-test child: fatal_message reports on stdout, the parent sees only stderr.
void join_stdout_to_stderr() {
  fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
}

// Marks how far a death-test child got, on the same stream as the fatal line.
void stage(const char *text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Counts allocations from here on and reports at exit, ahead of the exit handlers registered
// earlier (which may allocate themselves): "allocations: none" or "allocations: some".
void report_allocations() {
  reader_seams.watch_allocation = false;
  fputs(reader_seams.allocations_seen == 0 ? "allocations: none\n" : "allocations: some\n",
        stdout);
  fflush(stdout);
}

void watch_allocations() {
  atexit(report_allocations);
  reader_seams.allocations_seen = 0;
  reader_seams.watch_allocation = true;
}

std::string only(const char *message) { return std::string("^") + message + "\\s*$"; }

std::string after(const char *stage_text, const char *message) {
  return std::string("^") + stage_text + "\\s+" + message + "\\s*$";
}

typedef PayloadReaderTest PayloadReaderDeathTest;

// A wrong byte at any header position, or a block too short to hold the header, ends the
// process before the decode buffer or the context is allocated. The first case shows that the
// allocation watch does see the reader's allocations when the header is right.
TEST_F(PayloadReaderDeathTest, WrongHeaderEndsBeforeAnyAllocation) {
  Bytes good = payload_block(compress_frame(mixed_bytes(100, 11)));
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        watch_allocations();
        open_payload_block(good.data(), good.size());
        stage("opened");
        exit(2);
      },
      ::testing::ExitedWithCode(2), after("opened", "allocations: some"));
  for (size_t position = 0; position < 3; position++) {
    SCOPED_TRACE("position " + std::to_string(position));
    Bytes bad = good;
    bad[position] ^= 0x20;  // "jEV", "JeV", "JEv"
    EXPECT_EXIT(
        {
          join_stdout_to_stderr();
          watch_allocations();
          open_payload_block(bad.data(), bad.size());
        },
        ::testing::ExitedWithCode(2), after(kHeaderMessage, "allocations: none"));
  }
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        watch_allocations();
        open_payload_block(good.data(), 2);
      },
      ::testing::ExitedWithCode(2), after(kHeaderMessage, "allocations: none"));
}

TEST_F(PayloadReaderDeathTest, FailedAllocationsEnd) {
  Bytes good = payload_block(compress_frame(mixed_bytes(100, 12)));
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        reader_seams.fail_next_malloc = true;  // the decode buffer
        open_payload_block(good.data(), good.size());
      },
      ::testing::ExitedWithCode(2), only(kMemoryMessage));
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        reader_seams.fail_create_context = true;
        open_payload_block(good.data(), good.size());
      },
      ::testing::ExitedWithCode(2), only(kMemoryMessage));
}

// Frames a default decoder refuses from their header on fail at the first decode call:
//   frame byte  new value                  why
//   0           0x00                       no zstd magic
//   4           reserved bit 0x08 set      damaged frame header
//   5           0x90                       window 2^28 bytes, above the 2^27 limit
//   5           0x89                       window 2^27 + 2^24 bytes
TEST_F(PayloadReaderDeathTest, FramesRefusedFromTheirHeaderFailAtTheFirstDecode) {
  struct Case {
    const char *what;
    size_t offset;
    unsigned char keep_bits, set_bits;  // new value = (old & keep_bits) | set_bits
  } cases[] = {
      {"magic", 0, 0x00, 0x00},
      {"reserved bit", 4, 0xFF, 0x08},
      {"window 2^28", WINDOW_DESCRIPTOR_OFFSET, 0x00, 0x90},
      {"window 2^27 + 2^24", WINDOW_DESCRIPTOR_OFFSET, 0x00, 0x89},
  };
  Bytes frame = frame_with_window_descriptor(mixed_bytes(300000, 13));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes edited = frame;
    edited[c.offset] = static_cast<unsigned char>((edited[c.offset] & c.keep_bits) | c.set_bits);
    Bytes block = payload_block(edited);
    EXPECT_EXIT(
        {
          join_stdout_to_stderr();
          open_payload_block(block.data(), block.size());
          stage("opened");
          unsigned char byte;
          read_payload(&byte, 1);
        },
        ::testing::ExitedWithCode(2), after("opened", kDecodeMessage));
  }
}

// A frame cut short, with or without the trailer after it, ends the read with the decode
// message and never waits: either the decoder errs on the bytes that follow the cut, or the
// input runs out with room left in the buffer.
//   cut at            what is lost
//   3                 most of the frame header
//   half the frame    blocks
//   frame - 4         the content checksum
//   frame - 1         the checksum's last byte
//   frame             nothing (only the trailer may be missing: the read goes past the content)
TEST_F(PayloadReaderDeathTest, ACutFrameEndsWithTheDecodeMessage) {
  Bytes stream = mixed_bytes(300000, 14);
  Bytes frame = compress_frame(stream);
  size_t cuts[] = {3, frame.size() / 2, frame.size() - 4, frame.size() - 1, frame.size()};
  for (size_t cut : cuts) {
    for (bool trailer : {false, true}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + (trailer ? ", trailer" : ", no trailer"));
      Bytes block = payload_block(slice(frame, 0, cut));
      if (!trailer) block.resize(block.size() - PAYLOAD_TRAILER_SIZE);
      EXPECT_EXIT(
          {
            join_stdout_to_stderr();
            open_payload_block(block.data(), block.size());
            stage("opened");
            read_bytes(stream.size() + 1);
          },
          ::testing::ExitedWithCode(2), after("opened", kDecodeMessage));
    }
  }
}

// Without the end marker the walk's next name read runs into the trailer.
TEST_F(PayloadReaderDeathTest, AMissingEndMarkerEndsTheNextNameRead) {
  std::vector<PayloadEntry> entries = sample_entries();
  Bytes block = payload_block(compress_frame(entry_stream(entries, false)));
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        open_payload_block(block.data(), block.size());
        for (const PayloadEntry &entry : entries) {
          read_bytes(2 * (entry.name.size() + 1) + 8);
          read_bytes(entry.content.size());
        }
        stage("entries read");
        char16_t unit;
        read_payload(&unit, sizeof unit);
      },
      ::testing::ExitedWithCode(2), after("entries read", kDecodeMessage));
}

// The checksum is checked by the time the last content byte has been handed out.
TEST_F(PayloadReaderDeathTest, AWrongChecksumEndsTheRead) {
  Bytes stream = mixed_bytes(300000, 15);
  Bytes frame = compress_frame(stream);
  ASSERT_NE(frame[4] & 0x04, 0);
  frame.back() ^= 0x01;
  Bytes block = payload_block(frame);
  EXPECT_EXIT(
      {
        join_stdout_to_stderr();
        open_payload_block(block.data(), block.size());
        stage("opened");
        read_bytes(stream.size());
      },
      ::testing::ExitedWithCode(2), after("opened", kDecodeMessage));
}

}  // namespace
