// Writes the fuzzers' seed inputs under the directory given as the only argument:
//   payload_walk/   packer-written payloads (the packer's own write_payload), frames in the
//                   launcher's usual form, entry streams for the fuzzer to compress, and zstd's
//                   sample frames from its source package (from $OMBRIX_ZSTD_SAMPLES) wrapped
//                   as payloads; each in the [flags][seed][data] form of payload_walk_fuzzer
//   command_line/   element lists full of backslashes, quotes and blanks
//   name_check/     file names as UTF-16LE, plain and troublesome
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/payload_builder.h"

#include "packer/payload/payload_writer.h"

namespace fs = std::filesystem;

namespace {

fs::path root;
int seed_count = 0;

void write_file(const fs::path &path, const Bytes &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  seed_count++;
}

Bytes read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// [flags][seed LE][data]
void walk_seed(const std::string &name, uint8_t flags, uint32_t seed, const Bytes &data) {
  Bytes input = {flags, uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)};
  input.insert(input.end(), data.begin(), data.end());
  write_file(root / "payload_walk" / name, input);
}

// Compressible content with some variety, so the seeds stay small.
Bytes pattern(size_t size, uint32_t seed) {
  static const char phrase[] = "MZ\x90 payload content of the application; ";
  Bytes out(size);
  for (size_t i = 0; i < size; i++) {
    out[i] = uint8_t(phrase[i % (sizeof phrase - 1)]);
    if (i % 509 == 0) out[i] = uint8_t(seed + i / 509);
  }
  return out;
}

std::vector<PayloadEntry> small_tree() {
  return {
      {u"app_main.dll", pattern(3000, 1)},
      {u"empty.txt", {}},
      {u"lib\\python\\os.py", text("import sys\n")},
      {u"lib\\data.bin", pattern(9000, 2)},
      {u"r\u00E9sum\u00E9.txt", text("caf\xC3\xA9")},
  };
}

Bytes packer_payload(const std::vector<PayloadEntry> &entries, int level) {
  fs::path dir = root / "packer-files";
  std::vector<ombrix::AppFile> files;
  for (size_t i = 0; i < entries.size(); i++) {
    fs::path source = dir / ("f" + std::to_string(i));
    write_file(source, entries[i].content);
    seed_count--;
    ombrix::AppFile file;
    file.name = entries[i].name;
    file.source = source;
    file.display = "f" + std::to_string(i);
    file.size = entries[i].content.size();
    // The writer reads only the file that was checked: record which one that is.
    ombrix::InputFile checked;
    std::string why;
    if (!checked.open(source, why)) throw std::runtime_error(file.display + " " + why);
    file.identity = checked.identity();
    files.push_back(file);
  }
  std::ostringstream out;
  ombrix::PayloadOptions options;
  options.level = level;
  options.workers = 0;
  ombrix::write_payload(files, out, options);
  fs::remove_all(dir);
  std::string s = out.str();
  return Bytes(s.begin(), s.end());
}

void payload_seeds(const char *samples) {
  Bytes packed = packer_payload(small_tree(), 3);
  walk_seed("packer-tree", 0x00, 7, packed);
  walk_seed("packer-tree-raw", 0x10, 8, packed);
  walk_seed("packer-zeros", 0x00, 9, packer_payload({{u"a.dll", Bytes(300000, 0)}, {u"b", {}}}, 19));
  walk_seed("packer-one", 0x00, 10, packer_payload({{u"main.dll", text("MZ")}}, 1));

  // The frame form the launcher's builds have used: no content size, no checksum, so the
  // header carries a Window_Descriptor; 0x88 is a 2^27-byte window.
  FrameOptions plain;
  plain.checksum = false;
  plain.content_size = false;
  Bytes frame = compress_frame(entry_stream(small_tree()), plain);
  frame[WINDOW_DESCRIPTOR_OFFSET] = 0x88;
  Bytes with_trailer = payload_block(frame);
  walk_seed("window-27", 0x01, 11, Bytes(with_trailer.begin() + 3, with_trailer.end()));
  frame[WINDOW_DESCRIPTOR_OFFSET] = 0x90;  // 2^28: refused
  with_trailer = payload_block(frame);
  walk_seed("window-28", 0x01, 12, Bytes(with_trailer.begin() + 3, with_trailer.end()));

  // Entry streams; the fuzzer compresses them (modes 2 and 3).
  walk_seed("stream-tree", 0xC2, 13, entry_stream(small_tree()));
  walk_seed("stream-tree-cut", 0x43, 500, entry_stream(small_tree()));
  walk_seed("stream-no-end-marker", 0x42, 14, entry_stream(small_tree(), false));
  walk_seed("stream-empty", 0x02, 15, entry_stream({}));
  // More than one decode buffer of content from a few bytes of frame, with and without the
  // trailer (without it the input can run dry while the decoder still holds output).
  FrameOptions small;
  small.content_size = true;
  Bytes ones = compress_frame(entry_stream({{u"x", Bytes(140000, 1)}, {u"y", Bytes(131072, 2)}}), small);
  Bytes ones_block = payload_block(ones, false);
  walk_seed("frame-no-trailer", 0x01, 16, Bytes(ones_block.begin() + 3, ones_block.end()));
  walk_seed("frame-no-trailer-raw", 0x11, 22, Bytes(ones_block.begin() + 3, ones_block.end()));
  walk_seed("stream-name-1023", 0x42, 17, entry_stream({{std::u16string(1023, u'n'), text("x")}}));
  walk_seed("stream-name-1024", 0x42, 18, entry_stream({{std::u16string(1024, u'n'), text("x")}}));
  Bytes huge_size = entry_stream({{u"big", text("abc")}});
  huge_size[2 * 4 + 7] = 0x7F;  // the size's top byte: more content than the stream holds
  walk_seed("stream-huge-size", 0x42, 19, huge_size);

  // zstd's sample frames, as frames after the header and as whole blocks.
  if (samples != nullptr && fs::is_directory(samples)) {
    for (const fs::directory_entry &entry : fs::directory_iterator(samples)) {
      if (entry.path().extension() != ".zst") continue;
      Bytes sample = read_file(entry.path());
      Bytes block = payload_block(sample);
      std::string stem = "zstd-" + entry.path().stem().string();
      walk_seed(stem, 0x01, 20, Bytes(block.begin() + 3, block.end()));
      walk_seed(stem + "-raw", 0x10, 21, block);
    }
  } else {
    fprintf(stderr, "make_seeds: no zstd samples at %s\n", samples ? samples : "(unset)");
  }
}

// The command-line fuzzer's encoding: alphabet indexes below 0xE0, 0xE0 + two bytes for any
// other unit, 0xFE after the program name, 0xFF between elements.
Bytes encode_elements(const std::wstring &program, const std::vector<std::wstring> &elements) {
  const std::wstring alphabet = L"\\\\\\\"\"\"  \t\n\vab.:";
  Bytes out = {0x07};  // capacity choice
  auto put = [&](const std::wstring &s) {
    for (wchar_t c : s) {
      size_t at = alphabet.find(c);
      if (at != std::wstring::npos) {
        out.push_back(uint8_t(at));
      } else {
        out.push_back(0xE0);
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
      }
    }
  };
  put(program);
  out.push_back(0xFE);
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) out.push_back(0xFF);
    put(elements[i]);
  }
  return out;
}

void command_line_seeds() {
  const fs::path dir = root / "command_line";
  write_file(dir / "table", encode_elements(L"C:\\Program Files\\app.exe",
      {L"abc", L"a b", L"", L"a\"b", L"C:\\x\\", L"C:\\my dir\\", L"a\\\"b c", L"a\\\\b c"}));
  write_file(dir / "backslash-runs", encode_elements(L"x.exe",
      {L"\\\\\\\"", L"\\\\ \\\\", L"\"\"\"", L"\\\"\\\" \"", L"\t\v\n"}));
  write_file(dir / "unicode", encode_elements(L"C:\\t\u00E9st\\a b.exe", {L"\u4E2D \u00E9", L"\xD83D\xDE00"}));
}

Bytes utf16(const std::u16string &s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}

void name_seeds() {
  const fs::path dir = root / "name_check";
  const std::u16string names[] = {u"main.dll", u"CON", u"nul.txt", u"Com1.log", u"LPT9 .x", u"COM0",
                                  u"a:b", u"a.", u"a ", u"r\u00E9sum\u00E9", u"\u00DF\u0131\u017F",
                                  u"lpt\u00B3", std::u16string(255, u'a'), std::u16string(256, u'b')};
  int i = 0;
  for (const std::u16string &name : names) write_file(dir / ("name-" + std::to_string(i++)), utf16(name));
  write_file(dir / "utf8-mixed", text("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD"));
  write_file(dir / "utf8-bad", text("\xED\xA0\x80\xC0\xAF"));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  root = argv[1];
  payload_seeds(getenv("OMBRIX_ZSTD_SAMPLES"));
  command_line_seeds();
  name_seeds();
  printf("make_seeds: %d seeds under %s\n", seed_count, root.c_str());
  return 0;
}
