// The pieces of the exe's identity on their own: the version resource written and read
// back, which source each version field comes from, icon files turned into resources, and
// the manifest's options. Packs read back by Windows and by wrestool: tests/e2e/identity_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "packer/base/bytes.h"
#include "packer/identity/icon.h"
#include "packer/identity/manifest.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_layout.h"
#include "packer/identity/version_info.h"
#include "tests/packer/test_support.h"
#include "tests/packer/repeated_key.h"
#include "tests/support/icon_builder.h"

using namespace packer_test;
using ombrix::VersionInfo;

namespace {

// Renders version information for failure messages: both numbers, the language in decimal, and
// each string's key and length. The texts are left out, since random ones hold unprintable units,
// so two values of equal length but different content look alike here.
std::string describe(const VersionInfo &info) {
  std::string text = ombrix::version_text(info.file_version) + " " + ombrix::version_text(info.product_version) +
                     " lang " + std::to_string(info.language);
  for (const auto &[key, value] : info.strings) {
    text += "\n  " + key + " (" + std::to_string(value.size()) + " units)";
  }
  return text;
}

// Member-by-member equality for the round trips. The strings compare as a whole map, so a lost,
// extra or altered entry counts as a difference. A member added to VersionInfo has to be added
// here too, or the round trips won't notice when it is lost.
bool same(const VersionInfo &a, const VersionInfo &b) {
  return a.file_version == b.file_version && a.product_version == b.product_version && a.language == b.language &&
         a.strings == b.strings;
}

// Random version information: any numbers, a random language, a random subset of the keys,
// values of 1 to 300 units from the whole BMP but the surrogates and the terminator, and now
// and then one at the 1024-unit limit.
VersionInfo random_info(std::mt19937 &random) {
  VersionInfo info;
  for (auto *number : {&info.file_version, &info.product_version}) {
    for (auto &part : *number) part = static_cast<std::uint16_t>(random());
  }
  info.language = static_cast<std::uint16_t>(random());
  for (const char *key : ombrix::version_keys) {
    if (random() % 3 == 0) continue;
    // The order of the random() calls is part of the case: adding or moving one changes what a
    // seed produces.
    const std::size_t length = random() % 16 == 0 ? ombrix::max_version_string_units : 1 + random() % 300;
    std::u16string value;
    while (value.size() < length) {
      // The remainder is 0 to 0xFFFD, so adding 1 gives 1 to 0xFFFE and never the zero that would
      // end the string. A surrogate is thrown away and drawn again, which is why the loop counts
      // the units kept and not the draws.
      const char16_t unit = static_cast<char16_t>(1 + random() % 0xFFFE);
      if (unit < 0xD800 || unit > 0xDFFF) value.push_back(unit);
    }
    info.strings[key] = value;
  }
  return info;
}

// Seeded round trips: written, then read as another program's resource, the same
// information comes back. OMBRIX_VERSION_SEED=N replays case N alone.
TEST(VersionResource, RandomInformationRoundTrips) {
  const char *replay = std::getenv("OMBRIX_VERSION_SEED");
  const unsigned first = replay ? static_cast<unsigned>(std::atoi(replay)) : 1;
  const unsigned last = replay ? first : 300;
  for (unsigned seed = first; seed <= last; ++seed) {
    // A new generator for each seed makes a case independent of those before it, which is what
    // lets one be replayed alone. The output of mt19937 is fixed by the standard, and plain
    // remainders keep the derived values the same across standard libraries.
    std::mt19937 random(seed);
    const VersionInfo info = random_info(random);
    const std::string bytes = ombrix::version_resource_bytes(info);
    ASSERT_LE(bytes.size(), 0xFFFFu) << "seed " << seed;
    EXPECT_EQ(ombrix::get16(bytes, 0), bytes.size()) << "seed " << seed << ": wLength is the whole resource";
    VersionInfo read;
    std::string why;
    ASSERT_TRUE(ombrix::read_version_info(bytes, read, why)) << "seed " << seed << " (OMBRIX_VERSION_SEED=" << seed
                                                             << " replays it): " << why << "\n" << describe(info);
    EXPECT_TRUE(same(read, info)) << "seed " << seed << " (OMBRIX_VERSION_SEED=" << seed << " replays it)\nwrote "
                                  << describe(info) << "\nread " << describe(read);
  }
}

// The fixed part's words where every reader looks for them.
TEST(VersionResource, FixedPartHasTheNumbersAndTheSignature) {
  VersionInfo info;
  info.file_version = {1, 2, 3, 4};
  info.product_version = {5, 6, 7, 8};
  const std::string bytes = ombrix::version_resource_bytes(info);
  // "VS_VERSION_INFO" and its terminator take 32 bytes after the 6-byte header: the fixed
  // part starts at 40.
  EXPECT_EQ(ombrix::get32(bytes, 40), 0xFEEF04BDu);
  // Each 32-bit word packs two parts with the earlier one in the high half: 1 and 2 give 1 * 65536
  // + 2 = 0x00010002. The file version takes the words at 48 and 52, the product version those at
  // 56 and 60.
  EXPECT_EQ(ombrix::get32(bytes, 48), 0x00010002u);
  EXPECT_EQ(ombrix::get32(bytes, 52), 0x00030004u);
  EXPECT_EQ(ombrix::get32(bytes, 56), 0x00050006u);
  EXPECT_EQ(ombrix::get32(bytes, 60), 0x00070008u);
  EXPECT_EQ(ombrix::get32(bytes, 76), 1u) << "VFT_APP";
}

// Another program's resource that is damaged is refused with a reason, whatever the damage.
TEST(VersionResource, DamagedResourcesAreRefused) {
  VersionInfo info;
  info.strings = {{"ProductName", u"Product"}, {"CompanyName", u"Company"}};
  const std::string good = ombrix::version_resource_bytes(info);
  // The string table's key begins with the language in hex digits, here 0409. The explicit length
  // 8 keeps the embedded zero bytes, and the literal is split because \0 followed by a digit would
  // be read as one octal escape.
  const std::size_t table = good.find(std::string("0\0" "4\0" "0\0" "9\0", 8));
  ASSERT_NE(table, std::string::npos);
  // Fifteen bytes: seven two-byte characters and the low byte of the N. The N is what tells the
  // key ProductName from the value Product stored after it.
  const std::size_t product = good.find(std::string("P\0r\0o\0d\0u\0c\0t\0N", 15));
  ASSERT_NE(product, std::string::npos);
  // One way to break the good resource and a part of the reason expected for it. The change is a
  // std::function and not a plain function pointer because two of the lambdas capture an offset.
  struct Damage {
    const char *label;
    std::function<void(std::string &)> apply;
    const char *why;
  };
  // Offset 0 is the total length, 2 the length of the fixed part (52), 6 the first key character,
  // 40 the signature. The first child starts at 40 + 52 = 92, so giving it the whole resource's
  // length runs 92 bytes past the end. ProductName's header is 6 bytes before its key; a length of
  // 26 leaves room for ten of the eleven characters and no terminator.
  const Damage cases[] = {
      {"empty", [](std::string &b) { b.clear(); }, "not a VS_VERSION_INFO block"},
      {"cut short", [](std::string &b) { b.resize(b.size() / 2); }, "not a VS_VERSION_INFO block"},
      {"length past the end", [](std::string &b) { ombrix::put16(b, 0, static_cast<std::uint16_t>(b.size() + 4)); },
       "not a VS_VERSION_INFO block"},
      {"another key", [](std::string &b) { b[6] = 'X'; }, "not a VS_VERSION_INFO block"},
      {"no signature", [](std::string &b) { b[40] ^= 0x01; }, "no signature"},
      {"fixed part of another size", [](std::string &b) { ombrix::put16(b, 2, 48); }, "no signature"},
      {"child longer than its parent",
       [](std::string &b) { ombrix::put16(b, 92, static_cast<std::uint16_t>(b.size())); }, "outside its parent"},
      {"string table key not hex", [table](std::string &b) { b[table] = 'Z'; }, "not eight hex digits"},
      {"key without its terminator",
       [product](std::string &b) { ombrix::put16(b, product - 6, 26); }, "no terminated key"},
  };
  for (const Damage &c : cases) {
    std::string bytes = good;
    c.apply(bytes);
    VersionInfo read;
    // A marker that the resource does not hold: if it is still there afterwards, the refused read
    // left the caller's language alone.
    read.language = 7;
    std::string why;
    EXPECT_FALSE(ombrix::read_version_info(bytes, read, why)) << c.label;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.label << ": " << why;
    EXPECT_EQ(read.language, 7) << c.label << ": untouched";
  }
  // Values over the limit are refused too, not cut.
  VersionInfo huge;
  // One unit over the limit, 1025. The writer puts it out in full, so the refusal has to come from
  // the reader.
  huge.strings["ProductName"] = std::u16string(ombrix::max_version_string_units + 1, u'x');
  VersionInfo read;
  std::string why;
  EXPECT_FALSE(ombrix::read_version_info(ombrix::version_resource_bytes(huge), read, why));
  EXPECT_NE(why.find("ProductName is longer than 1024"), std::string::npos) << why;
}

// Which source gives each field: the option, else the library, else the name.
// A string table holding a key twice: the first value is read, as Windows reads it
// (windows_packer_test.cpp asks VerQueryValueW about the same bytes under Wine).
TEST(VersionResource, AKeyHeldTwiceGivesItsFirstValue) {
  const std::string bytes = ombrix::test::version_resource_with_repeated_key();
  VersionInfo read;
  std::string why;
  ASSERT_TRUE(ombrix::read_version_info(bytes, read, why)) << why;
  EXPECT_EQ(read.strings["CompanyName"], u"First");
  EXPECT_EQ(read.strings.count("ProductName"), 0u);
}

// Which source gives each field: the option, else the library, else the name.
TEST(VersionResource, EachFieldComesFromTheFirstSourceThatHasIt) {
  VersionInfo library;
  library.file_version = {3, 1, 4, 1};
  library.product_version = {3, 1, 0, 0};
  library.language = 0x0407;
  library.strings = {{"CompanyName", u"Lib Co"},        {"FileDescription", u"Lib description"},
                     {"FileVersion", u"3.1.4.1 lib"},   {"InternalName", u"libinternal"},
                     {"LegalCopyright", u"(c) Lib"},    {"OriginalFilename", u"lib.dll"},
                     {"ProductName", u"Lib Product"},   {"ProductVersion", u"3.1"}};
  using Strings = std::map<std::string, std::u16string>;
  struct Case {
    const char *label;
    ombrix::VersionRequest request;
    bool with_library;
    ombrix::VersionNumber file, product;
    Strings strings;
  };
  ombrix::VersionRequest file_only;
  file_only.file_version = ombrix::VersionNumber{2, 0, 0, 9};
  ombrix::VersionRequest product_only;
  product_only.product_version = ombrix::VersionNumber{7, 0, 0, 0};
  ombrix::VersionRequest texts;
  // The text option wins over the text the number would make, 2.0.0.0. The empty CompanyName
  // removes the library's entry instead of falling back to it, and the UTF-8 bytes c3 a9 come out
  // as the single unit U+00E9.
  texts.file_version = ombrix::VersionNumber{2, 0, 0, 0};
  texts.strings = {{"FileVersion", "2.0 beta"}, {"CompanyName", ""}, {"ProductName", "Mine \xc3\xa9"},
                   {"OriginalFilename", "renamed.exe"}, {"InternalName", "inner"}};
  // CompanyName and LegalCopyright are not here: with neither an option nor a library there is
  // nothing to make them from, so they are left out.
  const Strings from_name = {{"FileDescription", u"App"}, {"FileVersion", u"1.0.0.0"}, {"InternalName", u"App"},
                             {"OriginalFilename", u"app.exe"}, {"ProductName", u"App"}, {"ProductVersion", u"1.0.0.0"}};
  const Case cases[] = {
      {"nothing: made from the name", {}, false, {1, 0, 0, 0}, {1, 0, 0, 0}, from_name},
      {"the library's, but the exe's own names",
       {}, true, {3, 1, 4, 1}, {3, 1, 0, 0},
       {{"CompanyName", u"Lib Co"}, {"FileDescription", u"Lib description"}, {"FileVersion", u"3.1.4.1 lib"},
        {"InternalName", u"App"}, {"LegalCopyright", u"(c) Lib"}, {"OriginalFilename", u"app.exe"},
        {"ProductName", u"Lib Product"}, {"ProductVersion", u"3.1"}}},
      {"file version alone: product follows it",
       file_only, false, {2, 0, 0, 9}, {2, 0, 0, 9},
       {{"FileDescription", u"App"}, {"FileVersion", u"2.0.0.9"}, {"InternalName", u"App"},
        {"OriginalFilename", u"app.exe"}, {"ProductName", u"App"}, {"ProductVersion", u"2.0.0.9"}}},
      {"product version alone: file follows it", product_only, false, {7, 0, 0, 0}, {7, 0, 0, 0},
       {{"FileDescription", u"App"}, {"FileVersion", u"7.0.0.0"}, {"InternalName", u"App"},
        {"OriginalFilename", u"app.exe"}, {"ProductName", u"App"}, {"ProductVersion", u"7.0.0.0"}}},
      {"file version over the library's: its text too, the product stays the library's",
       file_only, true, {2, 0, 0, 9}, {3, 1, 0, 0},
       {{"CompanyName", u"Lib Co"}, {"FileDescription", u"Lib description"}, {"FileVersion", u"2.0.0.9"},
        {"InternalName", u"App"}, {"LegalCopyright", u"(c) Lib"}, {"OriginalFilename", u"app.exe"},
        {"ProductName", u"Lib Product"}, {"ProductVersion", u"3.1"}}},
      {"texts set and one emptied", texts, true, {2, 0, 0, 0}, {3, 1, 0, 0},
       {{"FileDescription", u"Lib description"}, {"FileVersion", u"2.0 beta"}, {"InternalName", u"inner"},
        {"LegalCopyright", u"(c) Lib"}, {"OriginalFilename", u"renamed.exe"}, {"ProductName", u"Mine \u00e9"},
        {"ProductVersion", u"3.1"}}},
  };
  for (const Case &c : cases) {
    const VersionInfo info = ombrix::resolve_version_info(
        c.request, c.with_library ? std::optional<VersionInfo>(library) : std::nullopt, "App", "app.exe");
    EXPECT_EQ(info.file_version, c.file) << c.label;
    EXPECT_EQ(info.product_version, c.product) << c.label;
    EXPECT_EQ(info.language, c.with_library ? 0x0407 : 0x0409) << c.label;
    EXPECT_TRUE(info.strings == c.strings) << c.label << "\n" << describe(info);
  }
}

// Parsing takes exactly four dot-separated decimal numbers and nothing around them. The range has
// to be checked before narrowing: 65536 would become 0 in 16 bits, and 99999999999 does not even
// fit 32 bits.
TEST(VersionNumber, OnlyFourNumbersOfSixteenBits) {
  const struct {
    const char *text;
    bool ok;
  } cases[] = {{"0.0.0.0", true},  {"65535.65535.65535.65535", true}, {"01.2.3.4", true}, {"1.2.3", false},
               {"1.2.3.4.5", false}, {"1.2.3.65536", false}, {"1.2.3.99999999999", false}, {"", false},
               {"1.2.3.", false},  {".1.2.3", false}, {"1,2,3,4", false}, {"1.2.3.4\n", false}, {"-1.2.3.4", false}};
  for (const auto &c : cases) {
    EXPECT_EQ(ombrix::parse_version_number(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(ombrix::parse_version_number("65535.0.1.02"), (ombrix::VersionNumber{65535, 0, 1, 2}));
}

// Icons as Windows stores them: each image an RT_ICON (IDs 1...), the group RT_GROUP_ICON 1
// listing them with their sizes (256 as 0), planes and bits, lengths and IDs.
TEST(Icon, IcoAndPngBecomeTheIconResources) {
  using ombrix::test::ico_file;
  using ombrix::test::solid_dib;
  using ombrix::test::solid_png;
  const std::string dib16 = solid_dib(16, 16, 0xFF0000), dib48 = solid_dib(48, 48, 0x00FF00);
  const std::string png256 = solid_png(256, 256, 0x0000FF), png32 = solid_png(32, 32, 0x123456);
  std::string ico = ico_file({{16, 16, dib16}, {256, 256, png256}, {48, 48, dib48}});
  // An entry may leave planes and bits at zero: the image's own are taken.
  ico[6 + 16 + 4] = ico[6 + 16 + 6] = 0;
  struct Case {
    const char *label;
    std::string file;
    std::vector<std::tuple<int, int, std::string>> images;  // width and height as the group lists them, data
  };
  const Case cases[] = {
      {"ico: bitmaps and a PNG", ico, {{16, 16, dib16}, {0, 0, png256}, {48, 48, dib48}}},
      {"a PNG file", png32, {{32, 32, png32}}},
  };
  for (const Case &c : cases) {
    std::vector<ombrix::IconImage> images;
    std::string why;
    ASSERT_TRUE(ombrix::read_icon(c.file, images, why)) << c.label << ": " << why;
    const std::vector<ombrix::Resource> resources = ombrix::icon_resources(images);
    // One resource for each image and then the group, which has to come last: the checks below
    // take it from the back and the images by index from the front.
    ASSERT_EQ(resources.size(), c.images.size() + 1) << c.label;
    const ombrix::Resource &group = resources.back();
    EXPECT_EQ(group.type, ombrix::pe::rt_group_icon);
    EXPECT_EQ(group.id, 1);
    // A group is a 6-byte header and 14 bytes for each image, so 6 + 14 * 3 = 48 for the three
    // images. An entry in an .ico file takes 16 bytes, as it ends in a 4-byte file offset where
    // the group has a 2-byte ID.
    ASSERT_EQ(group.data.size(), 6 + 14 * c.images.size()) << c.label;
    EXPECT_EQ(ombrix::get16(group.data, 2), 1) << "an icon, not a cursor";
    EXPECT_EQ(ombrix::get16(group.data, 4), c.images.size());
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      const auto &[width, height, data] = c.images[i];
      const std::size_t at = 6 + 14 * i;
      EXPECT_EQ(static_cast<unsigned char>(group.data[at]), width) << c.label << " " << i;
      EXPECT_EQ(static_cast<unsigned char>(group.data[at + 1]), height) << c.label << " " << i;
      EXPECT_EQ(ombrix::get16(group.data, at + 4), 1) << "planes";
      // This holds for the second ico entry as well, whose planes and bits were set to zero above
      // at 6 + 16 + 4 = 26 and 6 + 16 + 6 = 28, so its values must come from the PNG.
      EXPECT_EQ(ombrix::get16(group.data, at + 6), 32) << "bits";
      EXPECT_EQ(ombrix::get32(group.data, at + 8), data.size());
      EXPECT_EQ(ombrix::get16(group.data, at + 12), i + 1) << "ID";
      EXPECT_EQ(resources[i].type, ombrix::pe::rt_icon);
      EXPECT_EQ(resources[i].id, i + 1);
      EXPECT_TRUE(resources[i].data == data) << c.label << " " << i;
    }
  }
}

// The default manifest is the template as it was; each option adds or changes only its part.
TEST(Manifest, OptionsChangeOnlyTheirPart) {
  const std::string plain = ombrix::manifest_text("App");
  EXPECT_NE(plain.find(R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)"),
            std::string::npos);
  EXPECT_EQ(plain.find("{{"), std::string::npos) << "every placeholder filled";
  for (const char *absent : {"dpiAware", "activeCodePage"}) EXPECT_EQ(plain.find(absent), std::string::npos);

  using ombrix::DpiAwareness;
  using ombrix::ExecutionLevel;
  // The optional settings go straight after this element, so it serves as the anchor: it is
  // replaced by itself plus the new lines.
  const std::string settings = R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)";
  // One set of options and the single edit it should make to the default text. A DPI setting adds
  // two elements, because older Windows versions read dpiAware while newer ones prefer
  // dpiAwareness; the last option adds the UTF-8 code page.
  const struct {
    const char *label;
    ombrix::ManifestOptions options;
    std::string replaced, by;
  } cases[] = {
      {"asInvoker", {ExecutionLevel::as_invoker, DpiAwareness::unset, false}, "requireAdministrator", "asInvoker"},
      {"highestAvailable", {ExecutionLevel::highest_available, DpiAwareness::unset, false}, "requireAdministrator",
       "highestAvailable"},
      {"unaware", {ExecutionLevel::require_administrator, DpiAwareness::unaware, false}, settings,
       settings + "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">false</dpiAware>"
                  "\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">unaware</dpiAwareness>"},
      {"system", {ExecutionLevel::require_administrator, DpiAwareness::system, false}, settings,
       settings + "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"
                  "\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">system</dpiAwareness>"},
      {"per-monitor v2", {ExecutionLevel::require_administrator, DpiAwareness::per_monitor_v2, false}, settings,
       settings + "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"
                  "\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>"},
      {"UTF-8", {ExecutionLevel::require_administrator, DpiAwareness::unset, true}, settings,
       settings + "\n      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"},
  };
  for (const auto &c : cases) {
    std::string expected = plain;
    const std::size_t at = expected.find(c.replaced);
    ASSERT_NE(at, std::string::npos) << c.label;
    expected.replace(at, c.replaced.size(), c.by);
    EXPECT_EQ(ombrix::manifest_text("App", c.options), expected) << c.label;
  }
  ombrix::ExecutionLevel level;
  ombrix::DpiAwareness dpi;
  EXPECT_TRUE(ombrix::parse_execution_level("highestAvailable", level));
  EXPECT_EQ(level, ExecutionLevel::highest_available);
  EXPECT_TRUE(ombrix::parse_dpi_awareness("per-monitor-v2", dpi));
  EXPECT_EQ(dpi, DpiAwareness::per_monitor_v2);
  // Letter case matters in these names, and the option's spelling per-monitor-v2 is not the
  // manifest's PerMonitorV2, which is refused.
  EXPECT_FALSE(ombrix::parse_execution_level("RequireAdministrator", level));
  EXPECT_FALSE(ombrix::parse_dpi_awareness("PerMonitorV2", dpi));
}

// The pack says so when the exe will ask for administrator rights only because nothing chose
// otherwise, and not when a level was chosen (requireAdministrator too) or with --quiet.
TEST(Manifest, TheDefaultLevelIsAnnouncedOnce) {
  TempDir temp;
  const fs::path app = temp.path() / "app";
  fs::create_directories(app);
  fs::copy_file(fixture(Fixture::RunCode), app / "main.dll");
  const std::string note =
      "ombrix-pack: the exe asks for administrator rights at every start (requireAdministrator, the default); "
      "choose another with --execution-level asInvoker|highestAvailable (CMake: EXECUTION_LEVEL)\n";
  const struct {
    const char *label;
    std::vector<std::string> options;
    bool announced;
  } cases[] = {
      {"default", {}, true},
      {"requireAdministrator chosen", {"--execution-level", "requireAdministrator"}, false},
      {"asInvoker", {"--execution-level=asInvoker"}, false},
      {"quiet", {"--quiet"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments = c.options;
    for (const std::string &a : {std::string("--level"), std::string("1"), std::string("-o"),
                                 (temp.path() / "app.exe").string(), app.string()}) {
      arguments.push_back(a);
    }
    const RunResult run = run_packer(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t at = run.out.find(note);
    EXPECT_EQ(at != std::string::npos, c.announced) << run.out;
    if (at != std::string::npos) EXPECT_EQ(run.out.find(note, at + 1), std::string::npos) << "once";
  }
}

}  // namespace
