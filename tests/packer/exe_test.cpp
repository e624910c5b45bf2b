// Real exes written by ombrix-pack with no tool chain in reach: PE properties, manifest,
// imports, sections, checksum, determinism and the output name handling. objdump and
// osslsigncode read them, independently of the packer's own code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "payload/payload_placement.h"
#include "packer/pe/exe_writer.h"
#include "packer/base/file_io.h"
#include "packer/identity/manifest.h"
#include "packer/base/pack_error.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

struct ExeFacts {
  std::string subsystem;
  std::string sections;  // objdump -h
  unsigned long long checksum = 0;  // CheckSum as objdump reads it
  unsigned long long stack_reserve = 0;
  std::string time_stamp;
  std::vector<std::string> imports;
  std::vector<std::string> resource_type_ids;
  std::string manifest;
};

unsigned long long hex(const std::string &text) { return std::stoull(text, nullptr, 16); }

// The PE checksum as the image help library defines it: 16-bit words from the file's
// start, the CheckSum field (64 bytes into the optional header) counted as zero, each sum
// folded to 16 bits at once, then the file's length added.
unsigned long long pe_checksum(const std::string &image) {
  const std::size_t pe = static_cast<unsigned char>(image[0x3C]) | static_cast<unsigned char>(image[0x3D]) << 8;
  const std::size_t field = pe + 24 + 64;
  unsigned long long sum = 0;
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    if (i == field || i == field + 2) continue;
    sum += static_cast<unsigned char>(image[i]) | static_cast<unsigned char>(image[i + 1]) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (image.size() % 2) sum += static_cast<unsigned char>(image.back());
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + image.size();
}

// One section's place in the file, read from the section table.
struct RawSection {
  std::string name;
  unsigned long long offset, size;
};

std::vector<RawSection> raw_sections(const std::string &image) {
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | static_cast<unsigned long long>(u16(at + 2)) << 16; };
  const std::size_t pe = u32(0x3C), count = u16(pe + 6), table = pe + 24 + u16(pe + 20);
  std::vector<RawSection> sections;
  for (std::size_t i = 0; i < count; i++) {
    const std::size_t at = table + 40 * i;
    std::string name = image.substr(at, 8);
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    if (u32(at + 16) != 0) sections.push_back({name, u32(at + 20), u32(at + 16)});
  }
  std::sort(sections.begin(), sections.end(), [](const RawSection &a, const RawSection &b) { return a.offset < b.offset; });
  return sections;
}

// Reads the facts through the cross objdump, independently of the packer's own code.
ExeFacts inspect(const fs::path &exe) {
  ExeFacts facts;
  const RunResult headers = run_program({OMBRIX_CROSS_OBJDUMP, "-p", exe.string()});
  const RunResult sections = run_program({OMBRIX_CROSS_OBJDUMP, "-h", exe.string()});
  EXPECT_EQ(headers.status, 0) << headers.err;
  std::smatch m;
  std::string text = headers.out;
  if (std::regex_search(text, m, std::regex(R"(Subsystem\s+\S+\s+\(([^)]*)\))"))) facts.subsystem = m[1];
  if (std::regex_search(text, m, std::regex(R"(SizeOfStackReserve\s+([0-9a-fA-F]+))"))) {
    facts.stack_reserve = hex(m[1]);
  }
  if (std::regex_search(text, m, std::regex(R"(Time/Date\s+([^\n]*))"))) facts.time_stamp = m[1];
  const std::regex dll(R"(DLL Name: (\S+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), dll); it != std::sregex_iterator(); ++it) {
    facts.imports.push_back((*it)[1]);
  }
  // The resource tree: "Type Table" level entries are the IDs right after it.
  const std::regex type_entry(R"(\n\S+\s{3}Entry: ID: 0x([0-9a-fA-F]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type_entry); it != std::sregex_iterator(); ++it) {
    facts.resource_type_ids.push_back((*it)[1]);
  }
  unsigned long long image_base = 0, leaf = 0, leaf_size = 0;
  if (std::regex_search(text, m, std::regex(R"(ImageBase\s+([0-9a-fA-F]+))"))) image_base = hex(m[1]);
  // The manifest's leaf is the last: its type (24) is the highest the packer writes.
  const std::regex leaf_entry(R"(Leaf: Addr: 0x([0-9a-fA-F]+), Size: 0x([0-9a-fA-F]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), leaf_entry); it != std::sregex_iterator(); ++it) {
    leaf = hex((*it)[1]), leaf_size = hex((*it)[2]);
  }
  text = sections.out;
  facts.sections = text;
  if (leaf && std::regex_search(text, m, std::regex(R"(\.rsrc\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))"))) {
    const unsigned long long vma = hex(m[2]), file_offset = hex(m[3]);
    const std::string image = read_file(exe);
    const unsigned long long at = file_offset + (image_base + leaf - vma);
    if (at + leaf_size <= image.size()) facts.manifest = image.substr(at, leaf_size);
  }
  if (std::regex_search(headers.out, m, std::regex(R"(CheckSum\s+([0-9a-fA-F]+))"))) facts.checksum = hex(m[1]);
  return facts;
}

// An application folder: the run_code DLL, a second library and data in a subfolder.
void make_app(const fs::path &app) {
  fs::create_directories(app);
  fs::copy_file(fixture(Fixture::RunCode), app / "hello.dll");
  fs::copy_file(fixture(Fixture::Other), app / "helper.dll");
  write_file(app / "data" / "greeting.txt", "hello\n");
  write_file(app / "data" / "big.bin", sample_bytes(400000, 11));
}

class PackedExe : public ::testing::Test {
 protected:
  void SetUp() override { make_app(scratch_ / "app"); }
  // PATH is emptied: the packer needs no program besides itself.
  RunResult pack(const std::vector<std::string> &options, const fs::path &output) {
    std::vector<std::string> arguments = {"--quiet"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-o", output.string(), (scratch_ / "app").string()});
    return run_packer(arguments, {"PATH="});
  }
  TempDir scratch_{"packer"};
};

// The GUI image's one list of imports (cmake/OmbrixLauncherImports.cmake, "kernel32,advapi32,..."),
// as file names in lower case: anything else would be a DLL the runtime or a library brought.
std::vector<std::string> gui_image_imports() {
  std::vector<std::string> names;
  std::stringstream list(OMBRIX_LAUNCHER_IMPORTS_GUI);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name + ".dll");
  return names;
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST_F(PackedExe, GuiExeHasTheLinkSettingsTheManifestAndTheVersionResource) {
  const fs::path exe = scratch_ / "Hello App.exe";
  const RunResult run = pack({}, exe);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "") << "--quiet prints nothing";
  const ExeFacts facts = inspect(exe);
  EXPECT_EQ(facts.subsystem, "Windows GUI");
  EXPECT_EQ(facts.stack_reserve, 9863168u);
  EXPECT_NE(facts.time_stamp.find("1970"), std::string::npos) << "no time stamp: " << facts.time_stamp;
  EXPECT_NE(std::find(facts.imports.begin(), facts.imports.end(), "KERNEL32.dll"), facts.imports.end());
  const std::vector<std::string> allowed = gui_image_imports();
  for (const std::string &dll : facts.imports) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), lower_case(dll)), allowed.end())
        << dll << " is not on the GUI image's list: the runtime must be linked statically";
  }
  EXPECT_EQ(facts.resource_type_ids, (std::vector<std::string>{"00000a", "000010", "000018"}))
      << "RT_RCDATA (the SBOM), RT_VERSION, RT_MANIFEST";
  // The payload in a section of its own: read-only initialised data, no code.
  EXPECT_TRUE(std::regex_search(facts.sections, std::regex(R"(\.payload[^\n]*\n\s+CONTENTS, ALLOC, LOAD, READONLY, DATA\n)")))
      << facts.sections;
  EXPECT_TRUE(std::regex_search(facts.sections, std::regex(R"(\.rsrc[^\n]*\n\s+CONTENTS, ALLOC, LOAD, READONLY, DATA\n)")))
      << facts.sections;
  EXPECT_EQ(facts.checksum, pe_checksum(read_file(exe)));

  // The payload starts on a page of the file (Wine maps it from the file then, instead of
  // reading it all into memory at every start), and no byte lies between sections, where
  // Authenticode's per-section hash would not cover it.
  const std::string image = read_file(exe);
  const std::vector<RawSection> raw = raw_sections(image);
  ASSERT_FALSE(raw.empty());
  for (std::size_t i = 1; i < raw.size(); i++) {
    EXPECT_EQ(raw[i - 1].offset + raw[i - 1].size, raw[i].offset) << raw[i - 1].name << " then " << raw[i].name;
  }
  EXPECT_EQ(raw.back().offset + raw.back().size, image.size());
  const auto payload = std::find_if(raw.begin(), raw.end(), [](const RawSection &r) { return r.name == ".payload"; });
  ASSERT_NE(payload, raw.end());
  EXPECT_EQ(payload->offset % 4096, 0u) << payload->offset;

  // The manifest as embedded, with the default name from the output's stem.
  EXPECT_EQ(facts.manifest, ombrix::manifest_text("Hello_App"));
  for (const char *part : {
           R"(<assemblyIdentity type="win32" name="Hello_App" version="1.0.0.0"/>)",
           R"({e2011457-1546-43c5-a5fe-008deee3d3f0})",  // Vista
           R"({35138b9a-5d96-4fbd-8e2d-a2440225f93a})",  // 7
           R"({4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38})",  // 8
           R"({1f676c76-80e1-4239-95bb-83d0f6d0da78})",  // 8.1
           R"({8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a})",  // 10
           R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
       }) {
    EXPECT_NE(facts.manifest.find(part), std::string::npos) << part;
  }
}

// The console launcher has no windows: it imports no windowing library (nor SHELL32, which
// loads both), so the system tells its parent of a close, log-off or shutdown as console events.
// The GUI launcher imports the same and USER32 and GDI32 for its windows.
TEST_F(PackedExe, ConsoleOptionChangesTheSubsystemAndLeavesOutTheWindowingLibraries) {
  const fs::path gui = scratch_ / "gui.exe", console = scratch_ / "console.exe";
  ASSERT_EQ(pack({"--name", "Same.Name"}, gui).status, 0);
  const RunResult run = pack({"--console", "--name", "Same.Name"}, console);
  ASSERT_EQ(run.status, 0) << run.err;
  const ExeFacts facts = inspect(console), gui_facts = inspect(gui);
  EXPECT_EQ(facts.subsystem, "Windows CUI");
  EXPECT_EQ(facts.stack_reserve, 9863168u);
  for (const char *windowing : {"USER32.dll", "GDI32.dll", "SHELL32.dll"}) {
    EXPECT_EQ(std::find(facts.imports.begin(), facts.imports.end(), windowing), facts.imports.end()) << windowing;
  }
  std::vector<std::string> gui_without_windowing;
  for (const std::string &dll : gui_facts.imports)
    if (dll != "USER32.dll" && dll != "GDI32.dll") gui_without_windowing.push_back(dll);
  EXPECT_EQ(facts.imports, gui_without_windowing);
  for (const char *windowing : {"USER32.dll", "GDI32.dll"}) {
    EXPECT_NE(std::find(gui_facts.imports.begin(), gui_facts.imports.end(), windowing), gui_facts.imports.end())
        << windowing;
  }
  EXPECT_EQ(facts.manifest, gui_facts.manifest);
  EXPECT_NE(facts.manifest.find(R"(name="Same.Name")"), std::string::npos);
}

// The placement record's options: --no-progress-window sets its bit in either subsystem (the
// console launcher never shows the window anyway) and beside the cache's; without them no bit
// is set. The level bits hold the default level.
TEST_F(PackedExe, NoProgressWindowOptionSetsItsPlacementFlag) {
  struct Case {
    std::vector<std::string> options;
    std::uint32_t flags;
  };
  const Case cases[] = {{{}, 0}, {{"--no-progress-window"}, OMBRIX_OPTION_NO_PROGRESS_WINDOW},
                        {{"--console"}, 0}, {{"--console", "--no-progress-window"}, OMBRIX_OPTION_NO_PROGRESS_WINDOW},
                        {{"--cache", "--no-progress-window"}, OMBRIX_OPTION_CACHE | OMBRIX_OPTION_NO_PROGRESS_WINDOW}};
  const std::string signature(reinterpret_cast<const char *>(PayloadPlacement{OMBRIX_PLACEMENT_SIGNATURE}.signature), 16);
  int index = 0;
  for (const Case &c : cases) {
    const fs::path exe = scratch_ / ("flags" + std::to_string(index++) + ".exe");
    const RunResult run = pack(c.options, exe);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string image = read_file(exe);
    const std::size_t at = image.find(signature);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(signature, at + 1), std::string::npos);
    std::uint32_t flags = 0;
    std::memcpy(&flags, image.data() + at + offsetof(PayloadPlacement, options), sizeof flags);
    EXPECT_EQ(flags & ~OMBRIX_OPTION_LEVEL_MASK, c.flags) << exe;
    EXPECT_EQ((flags & OMBRIX_OPTION_LEVEL_MASK) >> OMBRIX_OPTION_LEVEL_SHIFT, 19u) << exe;
  }
}

TEST_F(PackedExe, SameFolderTwiceGivesIdenticalBytes) {
  TempDir other_temp{"packer"};
  const fs::path first = scratch_ / "one" / "app.exe", second = scratch_ / "two" / "app.exe";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  ASSERT_EQ(pack({}, first).status, 0);
  // A different temporary folder and working directory, and relative paths, must not show
  // in the bytes.
  const RunResult run = run_packer({"--quiet", "-o", "two/app.exe", "app"},
                                   {"TMPDIR=" + other_temp.path().string()}, scratch_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string a = read_file(first), b = read_file(second);
  EXPECT_GT(a.size(), 400000u);
  EXPECT_TRUE(a == b) << "the two exes differ";
}

TEST_F(PackedExe, ReplacesAnExistingOutputAndWarnsAboutEmptyFolders) {
  const fs::path exe = scratch_ / "app.exe";
  write_file(exe, "old");
  fs::create_directories(scratch_ / "app" / "logs" / "empty");
  const RunResult run = run_packer({"-o", exe.string(), (scratch_ / "app").string()}, {"PATH="});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: empty folder 'logs\\empty' is left out"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("4 files"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("main library hello.dll"), std::string::npos) << run.out;
  const std::string image = read_file(exe);
  EXPECT_EQ(image.substr(0, 2), "MZ");
  EXPECT_EQ(leftover_files(scratch_.path()), std::vector<std::string>{});
}

// An output that is a link to another file: the link is replaced, its target stays as it was.
TEST_F(PackedExe, OutputLinkIsReplacedNotWrittenThrough) {
  write_file(scratch_ / "victim.txt", "keep me");
  ASSERT_EQ(symlink((scratch_ / "victim.txt").c_str(), (scratch_ / "app.exe").c_str()), 0);
  ASSERT_EQ(pack({}, scratch_ / "app.exe").status, 0);
  EXPECT_EQ(read_file(scratch_ / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(scratch_ / "app.exe"));
  EXPECT_EQ(read_file(scratch_ / "app.exe").substr(0, 2), "MZ");
}

// The temporary output is created exclusively: a link planted under its name, pointing at a
// file or at nothing, makes the run fail; it is never written through.
TEST(OutputFile, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  TempDir dir{"packer"};
  write_file(dir / "victim.txt", "keep me");
  ASSERT_EQ(symlink((dir / "victim.txt").c_str(), (dir / ".a.tmp").c_str()), 0);
  ASSERT_EQ(symlink((dir / "made-through-link").c_str(), (dir / ".b.tmp").c_str()), 0);
  for (const char *planted : {".a.tmp", ".b.tmp"}) {
    SCOPED_TRACE(planted);
    try {
      ombrix::OutputFile out(dir / "app.exe", dir / planted);
      out.write_at(0, "MZ", 2);
      out.commit();
      ADD_FAILURE() << "a planted link was opened";
    } catch (const ombrix::PackError &error) {
      EXPECT_NE(std::string(error.what()).find("something of that name exists"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(read_file(dir / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "made-through-link"));
  EXPECT_FALSE(fs::exists(dir / "app.exe"));
  // A fresh name is created, written and renamed into place.
  {
    ombrix::OutputFile out(dir / "app.exe", dir / ".c.tmp");
    out.write_at(0, "MZ", 2);
    out.commit();
  }
  EXPECT_EQ(read_file(dir / "app.exe"), "MZ");
  EXPECT_FALSE(fs::exists(dir / ".c.tmp"));
}

// The packer's binary is all it takes: the run happens in a mount namespace where every
// program directory and the cross tool chain's folders are empty, with PATH empty.
TEST_F(PackedExe, PacksWithNoToolChainReachable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // One name in two folders: the manifest's default name comes from the output's stem.
  const fs::path exe = scratch_ / "alone" / "app.exe", reference = scratch_ / "reference" / "app.exe";
  fs::create_directories(exe.parent_path());
  fs::create_directories(reference.parent_path());
  ASSERT_EQ(pack({}, reference).status, 0);
  const std::string hide =
      "for d in /usr/x86_64-w64-mingw32 /usr/lib/gcc/x86_64-w64-mingw32 /usr/lib/gcc-cross /usr/local/bin "
      "/usr/sbin /usr/bin; do [ -d $d ] && { mount -t tmpfs none $d || exit 97; }; done; "
      "PATH= exec \"$0\" \"$@\"";
  const RunResult probe = run_program({"unshare", "-m", "/bin/sh", "-c", "mount --make-rprivate / && true"});
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  const RunResult run = run_program({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", hide,
                                     OMBRIX_PACK_EXE, "--quiet", "-o", exe.string(),
                                     (scratch_ / "app").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file(exe) == read_file(reference)) << "same folder, same bytes, tools or not";
  // And the namespace really hid the tools: a compiler run there fails.
  const RunResult compiler = run_program({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", hide,
                                          "/usr/bin/x86_64-w64-mingw32-g++-posix", "--version"});
  EXPECT_NE(compiler.status, 0) << compiler.out;
}

// Both launcher images the packer carries can take the two sections; the checks on an
// image catch what would make a broken exe.
TEST(LauncherImage, CarriedImagesAreFitAndUnfitOnesAreRefused) {
  for (bool console : {false, true}) {
    EXPECT_EQ(ombrix::launcher_image_problem(ombrix::launcher_image(console)), "") << "console " << console;
  }
  const std::string good(ombrix::launcher_image(false));
  const auto u32 = [](const std::string &b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<unsigned char>(b[at + 3]) << 24);
  };
  const std::size_t pe = u32(good, 0x3C), optional = pe + 24;
  const std::size_t table = optional + (static_cast<unsigned char>(good[pe + 20]) | good[pe + 21] << 8);
  const std::size_t sections = static_cast<unsigned char>(good[pe + 6]);
  static const unsigned char signature[16] = OMBRIX_PLACEMENT_SIGNATURE;
  const std::string key(reinterpret_cast<const char *>(signature), 16);
  struct Damage {
    const char *label;
    std::function<void(std::string &)> apply;
    const char *reason;
  };
  const Damage cases[] = {
      {"no MZ", [](std::string &b) { b[0] = 'X'; }, "no MZ header"},
      {"32-bit", [&](std::string &b) { b[optional] = 0x0B, b[optional + 1] = 0x01; }, "not a PE32+ x86-64"},
      {"has resources", [&](std::string &b) { b[optional + 112 + 16] = 1; }, "already has resources"},
      {"signed", [&](std::string &b) { b[optional + 112 + 32] = 1; }, "already has a certificate table"},
      {"overlay", [](std::string &b) { b += std::string(512, 'x'); }, "data outside its sections"},
      {"header room taken", [&](std::string &b) { b[table + 40 * sections + 50] = 1; }, "no room in its headers"},
      {"two placement records",
       [&](std::string &b) { b.replace(b.size() - 64, 16, key); }, "exactly one payload placement record"},
      {"placement already filled",
       [&](std::string &b) { b[b.find(key) + 16] = 1; }, "already filled in"},
  };
  for (const Damage &c : cases) {
    std::string image = good;
    c.apply(image);
    EXPECT_NE(ombrix::launcher_image_problem(image).find(c.reason), std::string::npos)
        << c.label << ": " << ombrix::launcher_image_problem(image);
  }
}

}  // namespace
