// The exe's identity as others read it: a table of packs (icon only, version only, version
// copied from the main library, every option, none, ...) read back under Wine through
// Windows' own calls (test_tool identity: GetFileVersionInfoW and VerQueryValueW,
// ExtractIconExW and LoadImageW, the activation context's run level and settings) and on
// Linux by icoutils (wrestool, icotool), which share no code with the packer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/icon_builder.h"

namespace ombrix::e2e {
namespace {

using test::ico_file;
using test::solid_dib;
using test::solid_png;

using Facts = std::map<std::string, std::string>;

// Each image one colour, so the centre pixel tells which one Windows picked; the 256 px
// image is PNG-compressed, as in real icons.
std::string multi_size_icon() {
  // The colours are RGB and come back as text in the facts, so 0xFF0000 for the 16 px image has to
  // appear as "16x16 #FF0000". A change here needs the same change in icon_sizes below.
  return ico_file({{16, 16, solid_dib(16, 16, 0xFF0000)},
                   {32, 32, solid_dib(32, 32, 0x00FF00)},
                   {48, 48, solid_dib(48, 48, 0x0000FF)},
                   {256, 256, solid_png(256, 256, 0xFFFF00)}});
}

// test_tool identity over all exes in one Wine run: exe's Windows path to its facts.
std::map<std::string, Facts> windows_facts(const std::vector<fs::path> &exes) {
  // The list holds the sizes test_tool is asked for. Besides the four in multi_size_icon it has
  // 64, the size of the single PNG that the png-icon row packs. A row that expects another icon
  // size needs that size added here.
  std::vector<std::string> argv = {test_tool_path().string(), "identity", "16,32,48,64,256"};
  for (const fs::path &exe : exes) argv.push_back(to_windows_path(exe));
  const RunResult run = run_wine(argv);
  // This is an EXPECT because ASSERT macros need a void function. After a failed run the map may
  // be empty or partial, so callers must cope with an exe that is not in it.
  EXPECT_TRUE(run.exited && run.status == 0) << run.error << run.err;
  std::map<std::string, Facts> facts;
  std::istringstream lines(run.out);
  std::string line, exe;
  while (std::getline(lines, line)) {
    // Windows programs may end lines with CRLF and getline strips only the LF. A leftover CR would
    // become part of the value and break the exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The split is at the first equals sign, so a value may contain more of them. Lines without
    // one are passed over.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    // An "exe" line opens a section, and the keys after it belong to that exe until the next such
    // line. The map entry is made by the first key, so an exe with no facts has no entry at all.
    if (key == "exe") {
      exe = value;
    } else {
      facts[exe][key] = value;
    }
  }
  return facts;
}

// Converts by hand, so the raw resource bytes can be compared without help from the packer's own
// code. The input must be valid UTF-8, since malformed sequences are not detected.
std::string utf16le(const std::string &utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned code = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the number of continuation bytes, and the mask then drops its length
    // bits. For C3 BC (u with umlaut) extra is 1 and the mask 0x1F leaves 3; the next byte adds
    // its low six bits, 3 << 6 | 0x3C = 0xFC, which is written as FC 00.
    int extra = code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : code >= 0xC0 ? 1 : 0;
    code &= extra ? 0x3F >> extra : 0x7F;
    // The loop's first step moves past the lead byte, and afterwards i stands on the next
    // character, which is why the outer loop has no increment. The size test keeps a sequence cut
    // off at the end from reading past the string.
    for (++i; extra-- > 0 && i < utf8.size(); ++i) code = code << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    // Code points above 0xFFFF take a surrogate pair: the high half is written here and the low
    // half falls through to the common line below. For 0x1F600 the remainder is 0xF600, giving
    // 0xD83D and then 0xDE00, in bytes 3D D8 00 DE.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += {static_cast<char>((0xD800 | code >> 10) & 0xFF), static_cast<char>((0xD800 | code >> 10) >> 8)};
      code = 0xDC00 | (code & 0x3FF);
    }
    out += {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
  }
  return out;
}

// What wrestool and icotool read of one exe, in the same keys as test_tool's where they
// have an answer: the resource list, the icon's sizes, the version strings found by their
// keys in the raw resource, the fixed part, the manifest's entries.
struct LinuxFacts {
  std::string list;                // wrestool -l
  std::vector<std::string> sizes;  // icotool -l of the extracted group icon: "WxH" each
  std::string version, manifest;   // raw resources
};

// A failed listing is reported here, while the extractions may come back with nothing: a missing
// icon is right for some rows, and a missing version or manifest shows up when the caller compares
// the expected values.
LinuxFacts linux_facts(const fs::path &exe, const fs::path &work) {
  LinuxFacts facts;
  const RunResult list = run_process({"wrestool", "-l", exe.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  facts.list = list.out;
  // The exe's stem is in the name because the rows share one work folder. With a fixed name, a row
  // without an icon could find the file an earlier row left.
  const fs::path icon = work / (exe.stem().string() + "-extracted.ico");
  const RunResult extracted = run_process({"wrestool", "-x", "--type=14", "--name=1", "-o", icon.string(), exe.string()});
  // An exe without a group icon skips this block and leaves sizes empty, which is what the rows
  // with no_icon expect.
  if (extracted.status == 0 && fs::exists(icon)) {
    const RunResult sizes = run_process({"icotool", "-l", icon.string()});
    std::smatch m;
    std::string text = sizes.out;
    const std::regex entry(R"(--width=(\d+) --height=(\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
      facts.sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
    }
  }
  facts.version = run_process({"wrestool", "-x", "--raw", "--type=16", "--name=1", exe.string()}).out;
  facts.manifest = run_process({"wrestool", "-x", "--raw", "--type=24", "--name=1", exe.string()}).out;
  return facts;
}

// A string's value in a raw version resource: its key, the terminator, zero padding, the
// value up to its terminator.
std::optional<std::string> raw_version_string(const std::string &resource, const std::string &key) {
  // The terminator in the needle stops a key from matching a longer one that starts with the same
  // letters. It is built with a count because a "\0" literal would convert to an empty string.
  const std::string needle = utf16le(key) + std::string(2, '\0');
  for (std::size_t at = resource.find(needle); at != std::string::npos; at = resource.find(needle, at + 1)) {
    // UTF-16 text in the resource starts at even offsets, so an odd hit straddles two characters
    // and is no key.
    if (at % 2) continue;
    // Values start on a 4-byte boundary counted from the start of the resource. A "FileVersion"
    // key found at 102 has a needle of 24 bytes, which leads to 126, and the padding moves the
    // value to 128.
    std::size_t value = at + needle.size();
    while (value % 4) value++;
    std::string units;
    // Both bytes of a unit must be zero to end the value, as ASCII characters have a zero high
    // byte. The bound on i + 1 keeps a value without terminator inside the resource.
    for (std::size_t i = value; i + 1 < resource.size() && (resource[i] || resource[i + 1]); i += 2) {
      units += resource.substr(i, 2);
    }
    // The result is still UTF-16LE, so callers compare it with utf16le(). A key with an empty
    // value gives an empty string, which differs from the nullopt of a missing key.
    return units;
  }
  return std::nullopt;
}

// Reads the file version for which = 0 and the product version for which = 1, as four numbers
// joined by dots.
std::string raw_fixed_version(const std::string &resource, int which) {
  // These bytes are the signature of the fixed part, 0xFEEF04BD, in little-endian order. The 24
  // bytes needed from there are the signature, the structure's version, and 8 bytes for each of
  // the two versions.
  const std::size_t at = resource.find("\xBD\x04\xEF\xFE");
  if (at == std::string::npos || at + 24 > resource.size()) return "(none)";
  // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would otherwise
  // be sign-extended and spoil the upper bits.
  const auto word = [&](std::size_t offset) {
    return static_cast<unsigned>(static_cast<unsigned char>(resource[offset]) |
                                 static_cast<unsigned char>(resource[offset + 1]) << 8);
  };
  const std::size_t base = at + 8 + 8 * which;
  return std::to_string(word(base + 2)) + "." + std::to_string(word(base)) + "." + std::to_string(word(base + 6)) + "." +
         std::to_string(word(base + 4));
}

// One pack and what both readers must find in it. The label is also the exe's file name, and the
// packer's default names follow from that, so renaming a row changes the strings it must expect.
struct Row {
  const char *label;
  const char *app;  // a test application: "probe", "versioned", or "damaged" (versioned.dll
                    // with its version resource's signature broken)
  std::vector<std::string> options;
  // These drive the Linux checks too. A key that is neither here nor in absent goes unchecked, as
  // manifest.longPathAware does in the highest-system row.
  Facts expected;                   // test_tool's keys and values
  std::vector<std::string> absent;  // test_tool keys that must not be reported
  // Of icon (3), group icon (14), version (16) and manifest (24), the types the exe must have.
  // Those of the four left out here must be missing.
  std::vector<int> resource_types;  // wrestool -l
  // Left empty, the packer must write nothing at all to stderr.
  const char *warning = "";         // on the packer's stderr
};

// "none" is how test_tool reports a size with no icon. The Linux half leaves it out when it builds
// the list of expected sizes.
const Facts no_icon = {{"icon.extracted", "0"}, {"icon.32", "none"}};
// An empty value means the manifest must not have the entry, and the Linux half then looks for the
// absence of the element. Run level 3 stands for requireAdministrator, as in the level table
// below.
const Facts default_manifest = {{"manifest.run_level", "3"}, {"manifest.dpiAware", ""},
                                {"manifest.dpiAwareness", ""}, {"manifest.activeCodePage", ""},
                                {"manifest.longPathAware", "true"}};

Facts merge(std::initializer_list<Facts> parts) {
  Facts all;
  for (const Facts &part : parts) {
    for (const auto &[key, value] : part) all[key] = value;
  }
  return all;
}

// merge can add and replace keys but not drop one. The map is taken by value, so the shared facts
// a row starts from stay whole.
Facts without(Facts facts, const std::string &key) {
  facts.erase(key);
  return facts;
}

Facts named(const std::string &name) {
  return {{"version.file", "1.0.0.0"},         {"version.product", "1.0.0.0"},
          {"version.translation", "040904B0"}, {"version.FileVersion", "1.0.0.0"},
          {"version.ProductVersion", "1.0.0.0"}, {"version.ProductName", name},
          {"version.FileDescription", name},   {"version.InternalName", name},
          {"version.OriginalFilename", name + ".exe"}};
}

// The packs are made first, then one Wine run reads the whole batch, then each row is checked
// against the Windows facts and against icoutils. Starting Wine once is why packing and checking
// are separate loops.
TEST(Identity, PacksReadBackByWindowsAndByIcoutils) {
  TempDir work("identity");
  write_file(work / "multi.ico", multi_size_icon());
  write_file(work / "one.png", solid_png(64, 64, 0xFF00FF));
  const std::string ico = (work / "multi.ico").string(), png = (work / "one.png").string();
  make_probe_app(work / "probe");
  fs::create_directories(work / "versioned");
  fs::copy_file(test_app_dir("versioned") / "versioned.dll", work / "versioned" / "versioned.dll");
  fs::create_directories(work / "damaged");
  // One byte of the signature is overwritten in place, so the file's size and offsets stay as they
  // were and only the version resource stops being recognisable. The ASSERT must come before the
  // write, because npos is no valid index.
  std::string damaged = read_file(work / "versioned" / "versioned.dll");
  const std::size_t signature = damaged.find("\xBD\x04\xEF\xFE");
  ASSERT_NE(signature, std::string::npos) << "versioned.dll carries no version resource";
  damaged[signature] = 0;
  write_file(work / "damaged" / "versioned.dll", damaged);

  const Facts icon_sizes = {{"icon.extracted", "1"},
                            {"icon.16", "16x16 #FF0000"},
                            {"icon.32", "32x32 #00FF00"},
                            {"icon.48", "48x48 #0000FF"},
                            {"icon.256", "256x256 #FFFF00"}};
  // InternalName and OriginalFilename carry the exe's name, not the library's: the
  // library-overridden row expects its own label there without setting either. The company literal
  // is split after \xbc because a hex escape would otherwise take the following f as another
  // digit.
  const Facts library = {{"version.file", "3.1.4.1"},
                         {"version.product", "3.1.0.0"},
                         {"version.translation", "040704B0"},
                         {"version.CompanyName", "Versioned Pr\xc3\xbc" "fung GmbH"},
                         {"version.FileDescription", "Versioned probe library"},
                         {"version.FileVersion", "3.1.4.1 (library)"},
                         {"version.LegalCopyright", "\xc2\xa9 2026 Versioned"},
                         {"version.ProductName", "Versioned Product"},
                         {"version.ProductVersion", "3.1"},
                         {"version.InternalName", "from-library"},
                         {"version.OriginalFilename", "from-library.exe"}};
  // The values differ from one another, and the version texts differ from the numeric versions, so
  // an option written to the wrong field shows up.
  const std::vector<std::string> every_option = {
      "--icon", ico, "--name", "Every.App", "--file-version", "1.2.3.4", "--product-version", "5.6.7.8",
      "--file-version-text", "1.2.3.4-rc1", "--product-version-text", "5.6 (2026)",
      "--product-name", "Ombrix \xce\xa9mega", "--description", "Everything set", "--company", "Ombrix Test Co.",
      "--copyright", "\xc2\xa9 2026 Ombrix", "--original-filename", "every-original.exe",
      "--internal-name", "every-internal", "--execution-level", "asInvoker", "--dpi-awareness", "per-monitor-v2",
      "--utf8-code-page"};
  // Two rows show how a lone --file-version spreads. In version-only it also sets the product
  // version and both texts, whereas in library-overridden the product version stays the library's
  // 3.1.0.0. There, too, an empty --company removes the copied string instead of storing an empty
  // one.
  const std::vector<Row> rows = {
      {"none", "probe", {}, merge({named("none"), no_icon, default_manifest}),
       {"version.CompanyName", "version.LegalCopyright"}, {16, 24}},
      {"icon-only", "probe", {"--icon", ico}, merge({named("icon-only"), icon_sizes, default_manifest}), {},
       {3, 14, 16, 24}},
      {"png-icon", "probe", {"--icon", png},
       merge({named("png-icon"), default_manifest, {{"icon.extracted", "1"}, {"icon.64", "64x64 #FF00FF"}}}), {},
       {3, 14, 16, 24}},
      {"version-only", "probe",
       {"--file-version", "2.5.0.7", "--product-name", "Tool \xc3\x9c", "--company", "ACME", "--copyright", "(c) ACME"},
       merge({no_icon, default_manifest,
              {{"version.file", "2.5.0.7"}, {"version.product", "2.5.0.7"}, {"version.FileVersion", "2.5.0.7"},
               {"version.ProductVersion", "2.5.0.7"}, {"version.ProductName", "Tool \xc3\x9c"},
               {"version.CompanyName", "ACME"}, {"version.LegalCopyright", "(c) ACME"},
               {"version.FileDescription", "version-only"}, {"version.OriginalFilename", "version-only.exe"}}}),
       {}, {16, 24}},
      {"from-library", "versioned", {}, merge({library, no_icon, default_manifest}), {}, {16, 24}},
      {"library-overridden", "versioned", {"--file-version", "4.0.0.0", "--company", "", "--description", "Overridden"},
       merge({without(library, "version.CompanyName"), no_icon, default_manifest,
              {{"version.file", "4.0.0.0"}, {"version.FileVersion", "4.0.0.0"},
               {"version.FileDescription", "Overridden"}, {"version.InternalName", "library-overridden"},
               {"version.OriginalFilename", "library-overridden.exe"}}}),
       {"version.CompanyName"}, {16, 24}},
      {"damaged-library", "damaged", {}, merge({named("damaged-library"), no_icon, default_manifest}),
       {"version.CompanyName"}, {16, 24}, "the version resource of 'versioned.dll' is ignored"},
      {"every-option", "probe", every_option,
       merge({icon_sizes,
              {{"version.file", "1.2.3.4"}, {"version.product", "5.6.7.8"}, {"version.translation", "040904B0"},
               {"version.FileVersion", "1.2.3.4-rc1"}, {"version.ProductVersion", "5.6 (2026)"},
               {"version.ProductName", "Ombrix \xce\xa9mega"}, {"version.FileDescription", "Everything set"},
               {"version.CompanyName", "Ombrix Test Co."}, {"version.LegalCopyright", "\xc2\xa9 2026 Ombrix"},
               {"version.OriginalFilename", "every-original.exe"}, {"version.InternalName", "every-internal"},
               {"manifest.run_level", "1"}, {"manifest.dpiAware", "true/pm"},
               {"manifest.dpiAwareness", "PerMonitorV2, PerMonitor"}, {"manifest.activeCodePage", "UTF-8"},
               {"manifest.longPathAware", "true"}}}),
       {}, {3, 14, 16, 24}},
      {"highest-system", "probe", {"--execution-level", "highestAvailable", "--dpi-awareness", "system"},
       merge({named("highest-system"), no_icon,
              {{"manifest.run_level", "2"}, {"manifest.dpiAware", "true"}, {"manifest.dpiAwareness", "system"},
               {"manifest.activeCodePage", ""}}}),
       {}, {16, 24}},
      {"admin-unaware", "probe", {"--execution-level", "requireAdministrator", "--dpi-awareness", "unaware"},
       merge({named("admin-unaware"), no_icon,
              {{"manifest.run_level", "3"}, {"manifest.dpiAware", "false"}, {"manifest.dpiAwareness", "unaware"}}}),
       {}, {16, 24}},
  };

  std::vector<fs::path> exes;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path exe = work / "out" / (std::string(row.label) + ".exe");
    fs::create_directories(exe.parent_path());
    std::vector<std::string> options = {"--quiet", "--level", "3"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const RunResult packed = pack(work / row.app, exe, options);
    // A failed pack ends the test, as a gap in exes would pair later rows with the wrong file:
    // exes[i] belongs to rows[i].
    ASSERT_TRUE(packed.exited && packed.status == 0) << packed.err;
    if (*row.warning) {
      EXPECT_NE(packed.err.find(row.warning), std::string::npos) << packed.err;
    } else {
      EXPECT_EQ(packed.err, "");
    }
    exes.push_back(exe);
  }

  const std::map<std::string, Facts> windows = windows_facts(exes);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.label);
    const auto found = windows.find(to_windows_path(exes[i]));
    // Stops before found is dereferenced. The lookup works only if test_tool prints the path
    // exactly as to_windows_path gave it.
    ASSERT_NE(found, windows.end()) << "test_tool reported nothing";
    const Facts &facts = found->second;
    for (const auto &[key, value] : row.expected) {
      const auto got = facts.find(key);
      EXPECT_TRUE(got != facts.end() && got->second == value)
          << key << ": expected '" << value << "', Windows read " << (got == facts.end() ? "nothing" : "'" + got->second + "'");
    }
    for (const std::string &key : row.absent) EXPECT_EQ(facts.count(key), 0u) << key << " is there";

    // The same through icoutils on Linux.
    const LinuxFacts linux = linux_facts(exes[i], work.path());
    for (int type : {3, 14, 16, 24}) {
      // The trailing space ends the number, so type 3 does not match a longer number that begins
      // with 3.
      const bool listed = linux.list.find("--type=" + std::to_string(type) + " ") != std::string::npos;
      const bool wanted = std::find(row.resource_types.begin(), row.resource_types.end(), type) != row.resource_types.end();
      EXPECT_EQ(listed, wanted) << "type " << type << " in\n" << linux.list;
    }
    // The expected sizes come from the Windows values by cutting at the space, so "32x32 #00FF00"
    // gives "32x32". Both lists are sorted as text, which puts 256x256 before 32x32; that is
    // harmless because the two sides are ordered alike.
    std::vector<std::string> sizes;
    for (const auto &[key, value] : row.expected) {
      if (key.rfind("icon.", 0) == 0 && key != "icon.extracted" && value != "none") sizes.push_back(value.substr(0, value.find(' ')));
    }
    std::sort(sizes.begin(), sizes.end());
    std::vector<std::string> linux_sizes = linux.sizes;
    std::sort(linux_sizes.begin(), linux_sizes.end());
    EXPECT_EQ(linux_sizes, sizes);
    for (const auto &[key, value] : row.expected) {
      // version.file and version.product are the numbers of the fixed part, not strings, so they
      // must be taken out before the general version. branch. version.translation is left out
      // there because it is not stored as a string under that key.
      if (key == "version.file" || key == "version.product") {
        EXPECT_EQ(raw_fixed_version(linux.version, key == "version.file" ? 0 : 1), value) << key;
      } else if (key.rfind("version.", 0) == 0 && key != "version.translation") {
        EXPECT_EQ(raw_version_string(linux.version, key.substr(8)), utf16le(value)) << key;
      } else if (key == "manifest.run_level") {
        // The number from Windows is the index into this table, so 1 must appear in the manifest
        // as level="asInvoker".
        const char *level[] = {"", "asInvoker", "highestAvailable", "requireAdministrator"};
        EXPECT_NE(linux.manifest.find(std::string("level=\"") + level[std::stoi(value)] + "\""), std::string::npos)
            << linux.manifest;
      } else if (key.rfind("manifest.", 0) == 0 && !value.empty()) {
        const std::string name = key.substr(9);
        // Matching from the end of the opening tag ignores any attributes in it, such as a
        // namespace. The closing name keeps dpiAware and dpiAwareness apart.
        EXPECT_NE(linux.manifest.find(">" + value + "</" + name + ">"), std::string::npos) << name << "\n" << linux.manifest;
      } else if (key.rfind("manifest.", 0) == 0) {
        // Here only the start of the tag is matched, so "<dpiAware" also finds "<dpiAwareness". A
        // row that expects an empty dpiAware therefore cannot expect a value for dpiAwareness.
        EXPECT_EQ(linux.manifest.find("<" + key.substr(9)), std::string::npos) << key << "\n" << linux.manifest;
      }
    }
    for (const std::string &key : row.absent) {
      // Keys in absent must start with "version.", as the first eight characters are cut off. The
      // key itself has to be missing; one with an empty value fails.
      EXPECT_EQ(raw_version_string(linux.version, key.substr(8)), std::nullopt) << key;
    }
  }
}

// The Windows build of the packer carries its own version resource, with the version it
// prints.
TEST(Identity, WindowsPackerCarriesItsVersion) {
  const RunResult printed = run_process({packer_path().string(), "--version"});
  std::smatch m;
  // The printed version is the yardstick for the Windows exe. It has three parts, so the numeric
  // fields are expected with ".0" added, while the strings keep the three.
  ASSERT_TRUE(std::regex_search(printed.out, m, std::regex(R"(^ombrix-pack (\d+\.\d+\.\d+) )"))) << printed.out;
  const std::string version = m[1];
  const fs::path exe = out_dir() / "bin" / "ombrix-pack.exe";
  // If the exe was not reported, operator[] makes an empty entry, and the loop below then fails on
  // every key with "nothing".
  const Facts facts = windows_facts({exe})[to_windows_path(exe)];
  const Facts expected = {{"version.file", version + ".0"},          {"version.product", version + ".0"},
                          {"version.FileVersion", version},          {"version.ProductVersion", version},
                          {"version.ProductName", "Ombrix onefile"}, {"version.FileDescription", "Ombrix onefile packer"},
                          {"version.OriginalFilename", "ombrix-pack.exe"}};
  for (const auto &[key, value] : expected) {
    const auto got = facts.find(key);
    EXPECT_TRUE(got != facts.end() && got->second == value)
        << key << ": expected '" << value << "', Windows read " << (got == facts.end() ? "nothing" : "'" + got->second + "'");
  }
  const RunResult list = run_process({"wrestool", "-l", exe.string()});
  EXPECT_NE(list.out.find("--type=16 --name=1 "), std::string::npos) << list.out;
}

// The UTF-8 code page as the running application finds it: the probe, packed with and
// without the option, reports its process's active code page from inside the run. (The DPI
// entries cannot be shown this way: under Wine 8, GetAwarenessFromDpiAwarenessContext of
// GetThreadDpiAwarenessContext gave per-monitor (2) inside the probe for no DPI entry,
// unaware, system and per-monitor v2 alike, with an X display and without; test_tool reads
// the entries from the activation context instead, above.)
TEST(Identity, Utf8CodePageReachesTheRunningApplication) {
  TempDir work("identity");
  make_probe_app(work / "app");
  // The utf8 case also sets the DPI and run level entries, so it shows that the code page takes
  // effect with the others in the same manifest.
  const struct {
    const char *label;
    std::vector<std::string> options;
    bool utf8;
  } cases[] = {
      {"none", {}, false},
      {"utf8", {"--utf8-code-page", "--dpi-awareness", "per-monitor-v2", "--execution-level", "asInvoker"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The exe, temp folder and report are separate for each case, so a report left by the first
    // cannot pass for the second's.
    const fs::path exe = work / (std::string(c.label) + ".exe"), temp = work / ("temp-" + std::string(c.label));
    const fs::path report = work / ("report-" + std::string(c.label));
    std::vector<std::string> options = {"--quiet", "--level", "3"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(pack_or_fail(work / "app", exe, options));
    fs::create_directories(temp);
    RunOptions run_options;
    run_options.env = probe_report_env(report);
    run_options.env["OMBRIX_PROBE_IDENTITY"] = "1";
    const WineRun run = run_under_wine(exe, {}, temp, run_options);
    ASSERT_TRUE(run.exit_code_known) << run.error << run.err;
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    const auto probe = read_probe_report(report);
    ASSERT_TRUE(probe && probe->complete);
    const std::string acp = probe->get("acp");
    // Needed for the case without the option: an empty value also differs from "65001" and would
    // pass the next check without showing anything.
    EXPECT_FALSE(acp.empty());
    // 65001 is the Windows number of the UTF-8 code page. The comparison works both ways: without
    // the option any other code page will do, but UTF-8 fails.
    EXPECT_EQ(acp == "65001", c.utf8) << "active code page " << acp;
  }
}

}  // namespace
}  // namespace ombrix::e2e
