// Real exes linked with the kit from the Windows build: PE properties, manifest,
// imports, determinism and the output name handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "packer/manifest.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

struct ExeFacts {
  std::string subsystem;
  unsigned long long stack_reserve = 0;
  std::string time_stamp;
  std::vector<std::string> imports;
  std::vector<std::string> resource_type_ids;
  std::string manifest;
};

unsigned long long hex(const std::string &text) { return std::stoull(text, nullptr, 16); }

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
  if (std::regex_search(text, m, std::regex(R"(Leaf: Addr: 0x([0-9a-fA-F]+), Size: 0x([0-9a-fA-F]+))"))) {
    leaf = hex(m[1]), leaf_size = hex(m[2]);
  }
  text = sections.out;
  if (leaf && std::regex_search(text, m, std::regex(R"(\.rsrc\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))"))) {
    const unsigned long long vma = hex(m[2]), file_offset = hex(m[3]);
    const std::string image = read_file(exe);
    const unsigned long long at = file_offset + (image_base + leaf - vma);
    if (at + leaf_size <= image.size()) facts.manifest = image.substr(at, leaf_size);
  }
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
  void SetUp() override {
    const fs::path kit = kit_directory();
    ASSERT_TRUE(fs::exists(kit / "libombrix_launcher.a"))
        << "no launcher kit at " << kit << ": build the Windows side first (scripts/build.sh)";
    make_app(scratch_ / "app");
  }
  RunResult pack(const std::vector<std::string> &options, const fs::path &output) {
    std::vector<std::string> arguments = {"--quiet", "--kit", kit_directory().string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-o", output.string(), (scratch_ / "app").string()});
    return run_packer(arguments);
  }
  ScratchDir scratch_;
};

const std::vector<std::string> system_dlls = {"KERNEL32.dll", "msvcrt.dll", "SHELL32.dll", "USER32.dll",
                                              "ADVAPI32.dll"};

TEST_F(PackedExe, GuiExeHasTheLinkSettingsAndOnlyTheManifestResource) {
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
  for (const std::string &dll : facts.imports) {
    EXPECT_NE(std::find(system_dlls.begin(), system_dlls.end(), dll), system_dlls.end())
        << dll << " is not a system DLL: the runtime must be linked statically";
  }
  EXPECT_EQ(facts.resource_type_ids, std::vector<std::string>{"000018"}) << "RT_MANIFEST only";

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

TEST_F(PackedExe, ConsoleOptionChangesOnlyTheSubsystem) {
  const fs::path gui = scratch_ / "gui.exe", console = scratch_ / "console.exe";
  ASSERT_EQ(pack({"--name", "Same.Name"}, gui).status, 0);
  const RunResult run = pack({"--console", "--name", "Same.Name"}, console);
  ASSERT_EQ(run.status, 0) << run.err;
  const ExeFacts facts = inspect(console), gui_facts = inspect(gui);
  EXPECT_EQ(facts.subsystem, "Windows CUI");
  EXPECT_EQ(facts.stack_reserve, 9863168u);
  EXPECT_EQ(facts.imports, gui_facts.imports);
  EXPECT_EQ(facts.manifest, gui_facts.manifest);
  EXPECT_NE(facts.manifest.find(R"(name="Same.Name")"), std::string::npos);
}

TEST_F(PackedExe, SameFolderTwiceGivesIdenticalBytes) {
  ScratchDir other_temp;
  const fs::path first = scratch_ / "one" / "app.exe", second = scratch_ / "two" / "app.exe";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  ASSERT_EQ(pack({}, first).status, 0);
  // A different temporary folder and working directory, and relative paths (the tools
  // run elsewhere), must not show in the bytes.
  const std::string relative_kit = fs::relative(kit_directory(), scratch_.path()).string();
  const RunResult run = run_packer({"--quiet", "--kit", relative_kit, "-o", "two/app.exe", "app"},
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
  const RunResult run = run_packer({"--kit", kit_directory().string(), "-o", exe.string(),
                                    (scratch_ / "app").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: empty folder 'logs/empty' is left out"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("4 files"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("main library hello.dll"), std::string::npos) << run.out;
  const std::string image = read_file(exe);
  EXPECT_EQ(image.substr(0, 2), "MZ");
  EXPECT_EQ(leftover_files(scratch_.path()), std::vector<std::string>{});
}

}  // namespace
