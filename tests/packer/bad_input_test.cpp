// ombrix-pack on bad input: a clear message on stderr, status 1 and no output file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "packer/tree/app_tree.h"
#include "packer/pack/pack.h"
#include "packer/base/pack_error.h"
#include "tests/packer/test_support.h"
#include "tests/support/icon_builder.h"

using namespace packer_test;

namespace {

// One run's surroundings: a valid application in app/ (main.dll exporting run_code and a
// text file), an output folder out/, and the run's arguments. A case breaks one thing.
struct Arrangement {
  // Members are initialised in the order they are declared, so scratch has to stay first: the
  // paths below are built from it. It is also the last to be destroyed.
  TempDir scratch{"packer"};
  fs::path app = scratch / "app";
  fs::path out_dir = scratch / "out";
  fs::path output = out_dir / "app.exe";
  // These end up between the default "-o output" and the application folder, or form the whole
  // command line when default_arguments is false.
  std::vector<std::string> extra_arguments;
  std::vector<std::string> environment;
  bool default_arguments = true;  // -o output and app as the last argument
  // The folders come first because copy_file does not create missing parents. A case that needs
  // another layout removes or adds files afterwards, so what is laid down here must be packable as
  // it stands; otherwise a case could fail for a reason that is not its own.
  Arrangement() {
    fs::create_directories(app);
    fs::create_directories(out_dir);
    fs::copy_file(fixture(Fixture::RunCode), app / "main.dll");
    write_file(app / "readme.txt", "read me");
  }
};

struct Case {
  const char *label;
  std::function<void(Arrangement &)> arrange;
  const char *message;  // must appear on stderr
};

// ASSERT_EQ returns from this function only, so a failed link is recorded as a test failure while
// the calling case goes on. The target is stored as given: a relative one is resolved from the
// folder that holds the link, not from the test's working directory.
void symlink_or_fail(const fs::path &target, const fs::path &link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

std::vector<Case> cases() {
  std::vector<Case> list = {
      {"missing APP_DIR", [](Arrangement &s) { fs::remove_all(s.app); }, "does not exist"},
      {"APP_DIR is a file",
       [](Arrangement &s) {
         fs::remove_all(s.app);
         write_file(s.app, "x");
       },
       "is not a folder"},
      {"empty APP_DIR",
       [](Arrangement &s) {
         fs::remove_all(s.app);
         fs::create_directories(s.app);
       },
       "holds no files"},
      {"only empty folders",
       [](Arrangement &s) {
         fs::remove_all(s.app);
         fs::create_directories(s.app / "a" / "b");
       },
       "holds no files"},
      {"device name CON", [](Arrangement &s) { write_file(s.app / "CON", "x"); }, "reserved device name"},
      {"device name nul.txt deep", [](Arrangement &s) { write_file(s.app / "sub" / "nul.txt", "x"); },
       "'sub\\nul.txt' name is a reserved device name"},
      {"device name Com1 as folder", [](Arrangement &s) { write_file(s.app / "Com1" / "x.txt", "x"); },
       "'Com1' name is a reserved device name"},
      {"trailing dot", [](Arrangement &s) { write_file(s.app / "name.", "x"); }, "ends in a dot or a space"},
      {"trailing space", [](Arrangement &s) { write_file(s.app / "dir " / "x", "x"); }, "ends in a dot or a space"},
      {"control character, shown escaped", [](Arrangement &s) { write_file(s.app / "a\x1b" "b", "x"); },
       "'a\\x1bb' name contains a control character"},
      {"backslash in a name", [](Arrangement &s) { write_file(s.app / "a\\b.txt", "x"); }, "character '\\'"},
      {"names equal but for case",
       [](Arrangement &s) {
         write_file(s.app / "data" / "Config.ini", "1");
         write_file(s.app / "data" / "config.INI", "2");
       },
       "differs only in case from 'data\\"},
      {"folder and file equal but for case",
       [](Arrangement &s) {
         write_file(s.app / "Lib" / "x.txt", "1");
         write_file(s.app / "lib", "2");
       },
       "differs only in case"},
      {"non-ASCII names equal but for case",
       [](Arrangement &s) {
         write_file(s.app / "\xc3\x89t\xc3\xa9.txt", "1");   // Été.txt
         write_file(s.app / "\xc3\xa9t\xc3\xa9.txt", "2");   // été.txt
       },
       "differs only in case"},
      {"device name CONIN$ with an extension",
       [](Arrangement &s) { write_file(s.app / "sub" / "conin$.log", "x"); },
       "'sub\\conin$.log' name is a reserved device name"},
      {"device name CONOUT$", [](Arrangement &s) { write_file(s.app / "CONOUT$", "x"); },
       "'CONOUT$' name is a reserved device name"},
      {"file beside its Wine short name",
       [](Arrangement &s) {
         write_file(s.app / "ABCDEFGHIJ.txt", "1");
         write_file(s.app / "ABCD~AUF.TXT", "2");
       },
       "'ABCD~AUF.TXT' may be the short (8.3) name Windows gives 'ABCDEFGHIJ.txt'"},
      {"file beside its NTFS short name, in a folder",
       [](Arrangement &s) {
         write_file(s.app / "d" / "abcdef~1.txt", "1");
         write_file(s.app / "d" / "abcdefghij.txt", "2");
       },
       "'d\\abcdef~1.txt' may be the short (8.3) name Windows gives 'd\\abcdefghij.txt'"},
      {"folder beside a folder's short name",
       [](Arrangement &s) {
         write_file(s.app / "Long Folder Name" / "a.txt", "1");
         write_file(s.app / "LONGFO~1" / "b.txt", "2");
       },
       "'LONGFO~1' may be the short (8.3) name Windows gives 'Long Folder Name'"},
      {"name longer than 1023 units",
       [](Arrangement &s) {
         fs::path p = s.app;
         for (int i = 0; i < 4; ++i) p /= std::string(250, static_cast<char>('a' + i));
         write_file(p / std::string(30, 'f'), "x");
       },
       "1034 UTF-16 units long; the launcher's entry name buffer holds at most 1023"},
      {"name not valid UTF-8", [](Arrangement &s) { write_file(s.app / "bad\xff.txt", "x"); }, "not valid UTF-8"},
      {"dangling symbolic link", [](Arrangement &s) { symlink_or_fail("missing-target", s.app / "link"); },
       "'link' is a symbolic link that leads nowhere"},
      {"symbolic link out of APP_DIR",
       [](Arrangement &s) {
         write_file(s.scratch / "outside.txt", "secret");
         symlink_or_fail(s.scratch / "outside.txt", s.app / "link.txt");
       },
       "'link.txt' is a symbolic link that leads outside APP_DIR"},
      {"symbolic link loop",
       [](Arrangement &s) {
         fs::create_directories(s.app / "sub");
         symlink_or_fail("..", s.app / "sub" / "up");
       },
       "'sub\\up' is a symbolic link to a folder above it (a loop)"},
      {"fifo",
       [](Arrangement &s) { ASSERT_EQ(mkfifo((s.app / "pipe").c_str(), 0600), 0); },
       "'pipe' is neither a regular file nor a folder"},
      {"no DLL at the top",
       [](Arrangement &s) {
         fs::remove(s.app / "main.dll");
         fs::create_directories(s.app / "bin");
         fs::copy_file(fixture(Fixture::RunCode), s.app / "bin" / "main.dll");
       },
       "no .dll at its top; name the main library with --main"},
      {"DLL without run_code",
       [](Arrangement &s) {
         fs::remove(s.app / "main.dll");
         fs::copy_file(fixture(Fixture::Other), s.app / "other.dll");
       },
       "'other.dll' does not export run_code"},
      {"two DLLs export run_code",
       [](Arrangement &s) { fs::copy_file(fixture(Fixture::RunCode), s.app / "second.DLL"); },
       "several DLLs at the top of APP_DIR export run_code ('main.dll', 'second.DLL')"},
      {"--main names no file",
       [](Arrangement &s) { s.extra_arguments = {"--main", "absent.dll"}; },
       "--main 'absent.dll': no such file at the top of APP_DIR"},
      {"--main names a path",
       [](Arrangement &s) { s.extra_arguments = {"--main", "sub/main.dll"}; },
       "must name a file at the top of APP_DIR"},
      {"--main names a text file",
       [](Arrangement &s) { s.extra_arguments = {"--main", "readme.txt"}; },
       "main library 'readme.txt' is not a Windows PE file"},
      {"--main names an exe",
       [](Arrangement &s) {
         fs::copy_file(fixture(Fixture::Exe), s.app / "tool.exe");
         s.extra_arguments = {"--main", "tool.exe"};
       },
       "main library 'tool.exe' is not a DLL"},
      {"--name with a space", [](Arrangement &s) { s.extra_arguments = {"--name", "my app"}; },
       "--name 'my app' may hold only"},
      {"--level 0", [](Arrangement &s) { s.extra_arguments = {"--level", "0"}; }, "--level must be"},
      {"--level 23", [](Arrangement &s) { s.extra_arguments = {"--level=23"}; }, "--level must be"},
      {"--level not a number", [](Arrangement &s) { s.extra_arguments = {"--level", "9x"}; }, "--level must be"},
      {"unknown option", [](Arrangement &s) { s.extra_arguments = {"--frobnicate"}; }, "unknown option '--frobnicate'"},
      {"no output",
       [](Arrangement &s) {
         s.default_arguments = false;
         s.extra_arguments = {s.app.string()};
       },
       "no output given"},
      {"two APP_DIRs", [](Arrangement &s) { s.extra_arguments = {s.scratch.path().string()}; }, "more than one APP_DIR"},
      {"output folder missing",
       [](Arrangement &s) {
         s.default_arguments = false;
         s.extra_arguments = {"-o", (s.scratch / "nowhere" / "x.exe").string(), s.app.string()};
       },
       "output folder"},
      {"output is a folder",
       [](Arrangement &s) { fs::create_directories(s.output); },
       "is a folder"},
      {"output is APP_DIR",
       [](Arrangement &s) {
         s.default_arguments = false;
         s.extra_arguments = {"-o", s.app.string(), s.app.string()};
       },
       "is a folder"},
      {"output inside APP_DIR",
       [](Arrangement &s) {
         s.default_arguments = false;
         s.extra_arguments = {"-o", (s.app / "app.exe").string(), s.app.string()};
       },
       "lies inside APP_DIR"},
      {"output deeper inside APP_DIR, through a link",
       [](Arrangement &s) {
         fs::create_directories(s.app / "sub");
         symlink_or_fail(s.app / "sub", s.scratch / "via");
         s.default_arguments = false;
         s.extra_arguments = {"-o", (s.scratch / "via" / "app.exe").string(), s.app.string()};
       },
       "lies inside APP_DIR"},
  };
  // The exe's identity: icon files that are not icons or do not hold what they claim,
  // versions that are not four 16-bit numbers, strings the resource should not hold, levels
  // and DPI modes that do not exist.
  using ombrix::test::ico_file;
  using ombrix::test::solid_dib;
  using ombrix::test::solid_png;
  const auto icon = [](std::string bytes) {
    return [bytes](Arrangement &s) {
      write_file(s.scratch / "icon.ico", bytes);
      s.extra_arguments = {"--icon", (s.scratch / "icon.ico").string()};
    };
  };
  const auto options = [](std::vector<std::string> arguments) {
    return [arguments](Arrangement &s) { s.extra_arguments = arguments; };
  };
  const std::string good_ico = ico_file({{16, 16, solid_dib(16, 16, 0xFF0000)}, {256, 256, solid_png(256, 256, 0xFF)}});
  std::string cut_png = solid_png(32, 32, 0xFF);
  cut_png.resize(cut_png.size() - 12);  // IEND gone
  std::string bad_crc = solid_png(32, 32, 0xFF);
  bad_crc[45] ^= 0x01;                  // inside IDAT's data
  std::string cursor = good_ico;
  cursor[2] = 2;
  std::string no_images = good_ico.substr(0, 6);
  no_images[4] = 0;
  std::string outside = good_ico;
  outside[6 + 15] = 0x7F;  // image 1's offset far past the end
  using ombrix::test::png_header;
  using ombrix::test::png_of_chunks;
  const std::string some_data = solid_png(4, 4, 0xFF).substr(8 + 25 + 8, 20);  // deflate bytes
  // A PNG's image data (its one IDAT chunk's, after the signature and IHDR), and a PNG of
  // other image data under a header.
  const auto image_data = [](const std::string &png) {
    const std::size_t at = 8 + 25;
    const std::size_t length = static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                               static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
    return png.substr(at + 8, length);
  };
  const auto png_with_data = [](std::string header, const std::string &data) {
    return png_of_chunks({{"IHDR", header}, {"IDAT", data}, {"IEND", ""}});
  };
  std::string interlaced_header = png_header(32, 32, 8, 6);
  interlaced_header[12] = 1;  // Adam7: 4,156 bytes of rows for 32x32 RGBA, not 4,128
  std::string v5_dib = solid_dib(16, 16, 0xFF);
  v5_dib[0] = 124;  // BITMAPV5HEADER's size
  // 256 entries all pointing at one 16x16 bitmap: without the overlap check 256 copies of it.
  std::string amplified;
  {
    const std::string one = solid_dib(16, 16, 0xFF00);
    amplified = ico_file({{16, 16, one}});
    amplified[4] = 0;
    amplified[5] = 1;  // 256 entries
    std::string entry = amplified.substr(6, 16);
    const std::uint32_t offset = 6 + 16 * 256;
    for (int k = 0; k < 4; ++k) entry[12 + k] = static_cast<char>((offset >> (8 * k)) & 0xFF);
    amplified = amplified.substr(0, 6);
    for (int i = 0; i < 256; ++i) amplified += entry;
    amplified += one;
  }
  std::string long_copyright;
  for (int i = 0; i < 1025; ++i) long_copyright += "\xc2\xa9";  // U+00A9: two bytes, one UTF-16 unit
  const std::vector<Case> identity = {
      {"icon: missing file", [](Arrangement &s) { s.extra_arguments = {"--icon", (s.scratch / "none.ico").string()}; },
       "none.ico' is not a readable file"},
      {"icon: a text file", icon("just text, no icon\n"), "is neither a Windows icon (.ico) nor a PNG image"},
      {"icon: a cursor", icon(cursor), "is a cursor (.cur), not an icon"},
      {"icon: no images", icon(no_images), "holds 0 images; an icon needs 1 to 256"},
      {"icon: directory cut short", icon(good_ico.substr(0, 6 + 20)), "is truncated (its directory lists 2 images)"},
      {"icon: image outside the file", icon(outside), "is truncated or damaged (image 1 of 2 lies outside the file)"},
      {"icon: bitmap cut short", icon(ico_file({{48, 48, solid_dib(48, 48, 0xFF).substr(0, 2000)}})),
       "holds a 48x48 bitmap that is truncated (2000 of 9640 bytes) (image 1 of 1)"},
      {"icon: entry claims another bitmap size", icon(ico_file({{32, 32, solid_dib(16, 16, 0xFF)}})),
       "has an entry that claims 32x32 pixels for a bitmap of 16x16 (image 1 of 1)"},
      {"icon: entry claims another PNG size", icon(ico_file({{48, 48, solid_png(32, 32, 0xFF)}})),
       "has an entry that claims 48x48 pixels for a PNG of 32x32 (image 1 of 1)"},
      {"icon: PNG without IEND", icon(ico_file({{32, 32, cut_png}})), "holds a PNG image that is truncated"},
      {"icon: PNG with a wrong CRC", icon(bad_crc), "holds a PNG image that is damaged (a chunk's CRC is wrong)"},
      {"icon: PNG of 300 pixels", icon(solid_png(300, 20, 0xFF)),
       "holds a PNG image of 300x20 pixels; an icon image may be 1 to 256 pixels"},
      {"icon: every entry at one image", icon(amplified), "is damaged (images 1 and 2 of 256 share bytes)"},
      {"icon: PNG data not zlib", icon(png_with_data(png_header(16, 16, 8, 6), "not zlib data at all")),
       "holds a PNG image whose data cannot be decoded (incorrect header check)"},
      {"icon: PNG data of a smaller image", icon(png_with_data(png_header(32, 32, 8, 6), image_data(solid_png(4, 4, 0xFF)))),
       "holds a PNG image whose data decodes to 68 bytes, not the 4128 bytes its header promises"},
      {"icon: PNG data of a larger image", icon(png_with_data(png_header(4, 4, 8, 6), image_data(solid_png(32, 32, 0xFF)))),
       "holds a PNG image whose data decodes to more than the 68 bytes its header promises"},
      {"icon: PNG data cut short",
       icon(png_with_data(png_header(32, 32, 8, 6), image_data(solid_png(32, 32, 0xFF)).substr(0, 2000))),
       "holds a PNG image whose data ends early ("},
      {"icon: PNG data empty", icon(png_with_data(png_header(32, 32, 8, 6), "")),
       "holds a PNG image whose data ends early (0 of the 4128 bytes its header promises)"},
      {"icon: PNG interlaced, its data not", icon(png_with_data(interlaced_header, image_data(solid_png(32, 32, 0xFF)))),
       "holds a PNG image whose data decodes to 4128 bytes, not the 4156 bytes its header promises"},
      {"icon: PNG without IDAT", icon(png_of_chunks({{"IHDR", png_header(32, 32, 8, 6)}, {"IEND", ""}})),
       "holds a PNG image without image data (no IDAT chunk)"},
      {"icon: PNG of 4-bit RGBA",
       icon(ico_file({{32, 32, png_of_chunks({{"IHDR", png_header(32, 32, 4, 6)}, {"IDAT", some_data}, {"IEND", ""}})}})),
       "holds a PNG image of an unknown kind (colour type 6, bit depth 4) (image 1 of 1)"},
      {"icon: PNG of 16-bit palette", icon(png_of_chunks({{"IHDR", png_header(32, 32, 16, 3)}, {"IDAT", some_data}, {"IEND", ""}})),
       "holds a PNG image of an unknown kind (colour type 3, bit depth 16)"},
      {"icon: PNG of a palette without one",
       icon(png_of_chunks({{"IHDR", png_header(32, 32, 8, 3)}, {"IDAT", some_data}, {"IEND", ""}})),
       "holds a PNG image with a palette colour type and no palette before its data"},
      {"icon: bitmap with a V5 header", icon(ico_file({{16, 16, v5_dib}})),
       "holds a bitmap with a header of 124 bytes; icon bitmaps have the 40-byte BITMAPINFOHEADER (image 1 of 1)"},
      {"icon: over 4 MiB", icon(good_ico + std::string(4u << 20, '\0')), "bytes, too large for an icon"},
      {"version: three numbers", options({"--file-version", "1.2.3"}), "--file-version '1.2.3' is not four numbers"},
      {"version: five numbers", options({"--product-version", "1.2.3.4.5"}), "is not four numbers of 0 to 65535"},
      {"version: 65536", options({"--file-version", "1.2.3.65536"}), "is not four numbers of 0 to 65535"},
      {"version: letters", options({"--file-version=1.2.3.x"}), "is not four numbers of 0 to 65535"},
      {"version: sign", options({"--file-version", "+1.2.3.4"}), "is not four numbers of 0 to 65535"},
      {"version: empty part", options({"--file-version", "1..2.3"}), "is not four numbers of 0 to 65535"},
      {"version: blank after", options({"--file-version", "1.2.3.4 "}), "is not four numbers of 0 to 65535"},
      {"version string: too long", options({"--company", std::string(1025, 'c')}),
       "the CompanyName value is longer than 1024 characters"},
      {"version string: too long in UTF-16", options({"--copyright", long_copyright}),
       "the LegalCopyright value is longer than 1024 characters"},
      {"version string: not UTF-8", options({"--description", "caf\xe9"}), "the FileDescription value is not valid UTF-8"},
      {"execution level: unknown", options({"--execution-level", "admin"}),
       "--execution-level 'admin' is not asInvoker, highestAvailable or requireAdministrator"},
      {"execution level: wrong case", options({"--execution-level", "asinvoker"}), "is not asInvoker"},
      {"DPI awareness: unknown", options({"--dpi-awareness", "permonitor"}),
       "--dpi-awareness 'permonitor' is not unaware, system or per-monitor-v2"},
  };
  list.insert(list.end(), identity.begin(), identity.end());

  for (char c : std::string("<>:\"|?*")) {
    static std::vector<std::string> labels, messages;
    labels.push_back(std::string("character ") + c);
    messages.push_back(std::string("contains the character '") + c + "'");
    const std::string name = std::string("a") + c + "b.txt";
    list.push_back({labels.back().c_str(), [name](Arrangement &s) { write_file(s.app / "sub" / name, "x"); },
                    messages.back().c_str()});
  }
  return list;
}

TEST(BadInput, MessageStatusOneAndNoOutput) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    // A new scratch directory for each case, so that nothing a case breaks carries over to the
    // next.
    Arrangement setup;
    c.arrange(setup);
    std::vector<std::string> arguments = setup.extra_arguments;
    // The case's own options go in the middle, for example: -o out/app.exe --main absent.dll app.
    if (setup.default_arguments) {
      arguments.insert(arguments.begin(), {"-o", setup.output.string()});
      arguments.push_back(setup.app.string());
    }
    const RunResult run = run_packer(arguments, setup.environment);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("ombrix-pack: error: "), std::string::npos) << run.err;
    // Status and prefix are the same for every error, so this text is what proves that the run
    // failed for the intended reason.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (fs::is_directory(setup.out_dir)) {
      // A folder at the output path is allowed, because one case puts it there itself; a file
      // there would mean that the failed run left an exe.
      EXPECT_FALSE(fs::exists(setup.output) && !fs::is_directory(setup.output));
      EXPECT_EQ(leftover_files(setup.out_dir), std::vector<std::string>{});
    }
  }
}

// Four bad files make three problems, because the two spellings of deep/name.txt count as one
// clash. The run must not stop at the first problem, so each of the three has to appear in the
// same output.
TEST(BadInput, EveryProblemOfTheTreeIsListedAtOnce) {
  Arrangement setup;
  write_file(setup.app / "aux.log", "x");
  write_file(setup.app / "q?.txt", "x");
  write_file(setup.app / "deep" / "Name.txt", "x");
  write_file(setup.app / "deep" / "name.TXT", "x");
  const RunResult run = run_packer({"-o", setup.output.string(), setup.app.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("(3 problems)"), std::string::npos) << run.err;
  for (const char *part : {"'aux.log' name is a reserved", "'q?.txt' name contains", "differs only in case"}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
  }
}

// A payload too large for an exe fails the run late, with the temporary output already
// created: it goes, and an existing output stays as it was.
TEST(BadInput, PayloadTooLargeKeepsAnExistingOutputUnchanged) {
  Arrangement setup;
  // 2 MiB against a cap of 64 KiB: the error comes only if the data stays above 1/32 of its size
  // after compression, so content that compresses well would not do here.
  write_file(setup.app / "big.bin", sample_bytes(2 << 20, 5));
  write_file(setup.output, "the previous exe");
  // The packer is called in this process instead of through run_packer, so that the test can set
  // the payload cap on the request and catch the exception itself.
  ombrix::PackRequest request;
  request.app_dir = setup.app;
  request.output = setup.output;
  request.quiet = true;
  request.level = 1;
  request.max_payload_size = 64 << 10;
  try {
    ombrix::pack(request);
    // ADD_FAILURE does not leave the test, so the checks on the output folder below still run.
    ADD_FAILURE() << "no error";
  } catch (const ombrix::PackError &error) {
    EXPECT_NE(std::string(error.what()).find("the payload passed 65536 bytes, the most an exe can carry"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(read_file(setup.output), "the previous exe");
  EXPECT_EQ(leftover_files(setup.out_dir), std::vector<std::string>{});
}

// Root reads every file whatever its mode, so the check runs as an unprivileged user.
TEST(BadInput, UnreadableFileIsReported) {
  Arrangement setup;
  write_file(setup.app / "data" / "secret.bin", "x");
  fs::permissions(setup.app / "data" / "secret.bin", fs::perms::none);
  fs::permissions(setup.scratch.path(), fs::perms::all);  // let the other user in

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string message = "no error";
    try {
      ombrix::collect_app_tree(setup.app, "");
    } catch (const ombrix::PackError &error) {
      message = error.what();
    }
    const ssize_t written = write(report[1], message.data(), message.size());
    _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 4);
  }
  close(report[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_NE(message.find("'data\\secret.bin' cannot be read"), std::string::npos) << message;
}

}  // namespace
