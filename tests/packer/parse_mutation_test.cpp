// The readers of what the user hands the packer for the exe's identity, under AddressSanitizer
// and UBSan: the icon file (read_icon), the main library's resource tree (version_resource)
// and its version resource (read_version_info); the look at every payload file's PE headers
// and certificate table that signing makes (code_file_kind); and the signature walk of
// ombrix-pack --list (signer_subject_of), which reads a certificate table someone else wrote.
// Each gets a table of damages with the reason it must give, and seeded random mutations of
// good input: whatever the bytes, no read leaves the input, and what is accepted holds up.
// OMBRIX_MUTATION_SEED=N replays case N alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "packer/base/bytes.h"
#include "packer/identity/icon.h"
#include "packer/pe/pe_image.h"
#include "packer/sign/signature.h"
#include "packer/identity/version_info.h"
#include "tests/packer/test_support.h"
#include "tests/support/icon_builder.h"
#include "tests/support/signer.h"

using namespace packer_test;

namespace {

// Flips, overwrites with boundary values, cuts or stretches a copy of good, a few times.
std::string mutate(const std::string &good, std::mt19937 &random, std::size_t from = 0, std::size_t to = 0) {
  std::string bytes = good;
  if (to == 0 || to > bytes.size()) to = bytes.size();
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int step = 0; step < steps && to > from; ++step) {
    const std::size_t at = from + random() % (to - from);
    switch (random() % 6) {
      case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8))); break;
      case 1: bytes[at] = static_cast<char>(0xFF); break;
      case 2: bytes[at] = 0; break;
      case 3: if (at + 1 < bytes.size()) bytes[at] = bytes[at + 1] = static_cast<char>(0x80 | (random() & 0x7F)); break;
      case 4: bytes.resize(at); to = std::min(to, bytes.size()); break;
      case 5: bytes.insert(at, std::string(1 + random() % 8, static_cast<char>(random()))); break;
    }
  }
  return bytes;
}

// The bytes in a heap block of exactly their size, so that AddressSanitizer sees a read
// past their end (a std::string has room and a terminator behind its bytes).
struct ExactBytes {
  explicit ExactBytes(const std::string &bytes) : data(new char[bytes.size() ? bytes.size() : 1]), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::string_view view() const { return {data.get(), size}; }
  std::unique_ptr<char[]> data;
  std::size_t size;
};

struct Seeds {
  unsigned first, last;
};
Seeds seeds(unsigned count) {
  if (const char *replay = std::getenv("OMBRIX_MUTATION_SEED")) {
    const unsigned seed = static_cast<unsigned>(std::atoi(replay));
    return {seed, seed};
  }
  return {1, count};
}
std::string replay_note(unsigned seed) {
  return "seed " + std::to_string(seed) + " (OMBRIX_MUTATION_SEED=" + std::to_string(seed) + " replays it)";
}

TEST(ParseMutation, IconFiles) {
  using namespace ombrix::test;
  const std::string good = ico_file({{16, 16, solid_dib(16, 16, 0xFF0000)},
                                     {32, 32, solid_dib(32, 32, 0x00FF00)},
                                     {64, 64, solid_png(64, 64, 0x0000FF)}});
  const std::string png = solid_png(24, 24, 0x123456);
  const Seeds range = seeds(3000);
  int accepted = 0;
  for (unsigned seed = range.first; seed <= range.last; ++seed) {
    std::mt19937 random(seed);
    const std::string bytes = mutate(seed % 4 ? good : png, random);
    std::vector<ombrix::IconImage> images;
    std::string why;
    if (!ombrix::read_icon(ExactBytes(bytes).view(), images, why)) {
      EXPECT_FALSE(why.empty()) << replay_note(seed);
      continue;
    }
    ++accepted;
    ASSERT_FALSE(images.empty()) << replay_note(seed);
    for (const ombrix::IconImage &image : images) {
      EXPECT_TRUE(image.width >= 1 && image.width <= 256 && image.height >= 1 && image.height <= 256)
          << replay_note(seed);
      EXPECT_NE(bytes.find(image.data), std::string::npos) << replay_note(seed) << ": image data from the file";
    }
    EXPECT_EQ(ombrix::icon_resources(images).size(), images.size() + 1) << replay_note(seed);
  }
  if (range.first != range.last) {
    EXPECT_GT(accepted, 0) << "some mutations (of pixels) must stay acceptable";
  }
}

TEST(ParseMutation, VersionResources) {
  ombrix::VersionInfo info;
  info.file_version = {1, 2, 3, 4};
  info.strings = {{"CompanyName", u"Company \u00e9"}, {"ProductName", u"Product"}, {"FileVersion", u"1.2.3.4"}};
  const std::string good = ombrix::version_resource_bytes(info);
  const Seeds range = seeds(5000);
  for (unsigned seed = range.first; seed <= range.last; ++seed) {
    std::mt19937 random(seed);
    const std::string bytes = mutate(good, random);
    ombrix::VersionInfo read;
    std::string why;
    if (!ombrix::read_version_info(ExactBytes(bytes).view(), read, why)) {
      EXPECT_FALSE(why.empty()) << replay_note(seed);
      continue;
    }
    // Accepted: it writes and reads back as the same, but for empty strings, which are not
    // written.
    for (auto it = read.strings.begin(); it != read.strings.end();) {
      EXPECT_LE(it->second.size(), ombrix::max_version_string_units) << replay_note(seed);
      it = it->second.empty() ? read.strings.erase(it) : std::next(it);
    }
    ombrix::VersionInfo again;
    ASSERT_TRUE(ombrix::read_version_info(ombrix::version_resource_bytes(read), again, why)) << replay_note(seed);
    EXPECT_TRUE(again.strings == read.strings && again.file_version == read.file_version &&
                again.product_version == read.product_version && again.language == read.language)
        << replay_note(seed);
  }
}

// The resource tree of a real exe: one that ombrix-pack wrote, with a version resource.
struct PackedExe {
  std::string bytes;
  std::size_t rsrc = 0, rsrc_size = 0;  // the .rsrc section in the file
};

const PackedExe &packed_exe() {
  static const PackedExe exe = [] {
    static TempDir dir("packer");
    fs::create_directories(dir / "app");
    fs::copy_file(fixture(Fixture::RunCode), dir / "app" / "main.dll");
    const RunResult run = run_packer({"--quiet", "--level", "1", "--no-sbom", "--company", "Mutation Co", "-o",
                                      (dir / "app.exe").string(), (dir / "app").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    PackedExe result;
    result.bytes = read_file(dir / "app.exe");
    const std::string &b = result.bytes;
    const std::size_t pe = ombrix::get32(b, 0x3C), count = ombrix::get16(b, pe + 6);
    const std::size_t table = pe + 24 + ombrix::get16(b, pe + 20);
    for (std::size_t i = 0; i < count; ++i) {
      if (b.compare(table + 40 * i, 6, std::string(".rsrc\0", 6)) == 0) {
        result.rsrc = ombrix::get32(b, table + 40 * i + 20);
        result.rsrc_size = ombrix::get32(b, table + 40 * i + 16);
      }
    }
    return result;
  }();
  return exe;
}

std::string version_resource_of(const std::string &bytes, std::string &why) {
  static TempDir dir("packer");
  const fs::path file = dir / "image.exe";
  write_file(file, bytes);
  return ombrix::version_resource(file, why);
}

TEST(ParseMutation, ResourceTreeDamages) {
  const PackedExe &exe = packed_exe();
  ASSERT_NE(exe.rsrc, 0u);
  std::string why;
  const std::string found = version_resource_of(exe.bytes, why);
  EXPECT_EQ(why, "");
  ombrix::VersionInfo read;
  ASSERT_TRUE(ombrix::read_version_info(found, read, why)) << why;
  EXPECT_TRUE(read.strings["CompanyName"] == u"Mutation Co");

  // The tree: root (2 types: 16, 24) at 0, type 16's directory at 32, its ID directory at 80,
  // the data entries at 128 (resource_section.h's layout).
  const std::size_t root = exe.rsrc;
  struct Damage {
    const char *label;
    std::function<void(std::string &)> apply;
    const char *why;  // "" : no version resource and no complaint
  };
  const Damage cases[] = {
      {"no version type", [&](std::string &b) { ombrix::put32(b, root + 16, 17); }, ""},
      {"type entry leaves the tree", [&](std::string &b) { ombrix::put32(b, root + 20, 0x80000000u | 0xFFFFF0); },
       "resource tree is damaged"},
      {"type entry points at data, not a directory", [&](std::string &b) { ombrix::put32(b, root + 20, 32); },
       "resource tree is damaged"},
      {"directory counts past the tree", [&](std::string &b) { ombrix::put16(b, root + 14, 0xFFFF); },
       "resource tree is damaged"},
      {"name directory empty", [&](std::string &b) { ombrix::put16(b, root + 32 + 14, 0); }, ""},
      {"data larger than 65535", [&](std::string &b) { ombrix::put32(b, root + 128 + 4, 0x10000); },
       "larger than 65535 bytes"},
      {"data outside the image", [&](std::string &b) { ombrix::put32(b, root + 128, 0x7FFFFFF0); }, "lies outside the file"},
  };
  for (const Damage &c : cases) {
    std::string bytes = exe.bytes;
    c.apply(bytes);
    EXPECT_EQ(version_resource_of(bytes, why), "") << c.label;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.label << ": " << why;
    if (!*c.why) {
      EXPECT_EQ(why, "") << c.label;
    }
  }
}

TEST(ParseMutation, ResourceTrees) {
  const PackedExe &exe = packed_exe();
  ASSERT_NE(exe.rsrc, 0u);
  const Seeds range = seeds(400);
  for (unsigned seed = range.first; seed <= range.last; ++seed) {
    std::mt19937 random(seed);
    // Within the tree's directories and data entries (the first 256 bytes of the section),
    // where the offsets are.
    std::string bytes = exe.bytes;
    const std::string tree = mutate(bytes.substr(exe.rsrc, 256), random);
    bytes.replace(exe.rsrc, 256, tree.substr(0, 256) + std::string(tree.size() < 256 ? 256 - tree.size() : 0, '\0'));
    std::string why;
    const std::string found = version_resource_of(bytes, why);
    EXPECT_LE(found.size(), 0xFFFFu) << replay_note(seed);
    if (!why.empty()) {
      EXPECT_EQ(found, "") << replay_note(seed);
    }
    ombrix::VersionInfo read;
    ombrix::read_version_info(ExactBytes(found).view(), read, why);
  }
}

ombrix::CodeFileKind kind_of(const std::string &bytes) {
  static TempDir dir("packer");
  const fs::path file = dir / "code.bin";
  write_file(file, bytes);
  return ombrix::code_file_kind(file);
}

// The run_code fixture, signed by osslsigncode with a throw-away certificate.
const std::string &signed_library() {
  static const std::string bytes = [] {
    static TempDir dir("signed");
    const ombrix::test::ThrowAwaySigner signer(dir.path());
    const RunResult made = run_program(signer.make_command());
    EXPECT_EQ(made.status, 0) << made.err;
    const RunResult signed_run =
        run_program({"osslsigncode", "sign", "-certs", signer.certificate.string(), "-key", signer.key.string(), "-in",
                     fixture(Fixture::RunCode).string(), "-out", (dir / "signed.dll").string()});
    EXPECT_EQ(signed_run.status, 0) << signed_run.out << signed_run.err;
    return read_file(dir / "signed.dll");
  }();
  return bytes;
}

TEST(ParseMutation, CodeFileKinds) {
  const std::string &good = signed_library();
  ASSERT_GT(good.size(), 1000u);
  const std::size_t pe = ombrix::get32(good, 0x3C);
  const std::size_t entry = pe + 24 + 112 + 8 * 4;  // the PE32+ security directory
  const std::size_t table = ombrix::get32(good, entry), table_size = ombrix::get32(good, entry + 4);
  ASSERT_GT(table, 0u);
  ASSERT_EQ(table + table_size, good.size()) << "osslsigncode puts the table at the end";
  struct Case {
    const char *label;
    std::function<void(std::string &)> apply;
    bool pe, signature_table;
  };
  const Case cases[] = {
      {"signed", [](std::string &) {}, true, true},
      {"unsigned", [&](std::string &b) { b = read_file(fixture(Fixture::RunCode)); }, true, false},
      {"empty", [](std::string &b) { b.clear(); }, false, false},
      {"MZ and text", [](std::string &b) { b = "MZ, but a text file"; }, false, false},
      {"no PE signature", [&](std::string &b) { b[pe] = 'X'; }, false, false},
      {"PE offset past the end", [&](std::string &b) { ombrix::put32(b, 0x3C, 0x7FFFFFF0); }, false, false},
      {"no security directory", [&](std::string &b) { ombrix::put32(b, entry, 0); }, true, false},
      {"fewer directories than five", [&](std::string &b) { ombrix::put32(b, pe + 24 + 108, 4); }, true, false},
      {"an X.509 certificate, not signed data", [&](std::string &b) { ombrix::put16(b, table + 6, 1); }, true, false},
      {"certificate longer than its table", [&](std::string &b) { ombrix::put32(b, table, table_size + 8); }, true,
       false},
      {"certificate of its header alone", [&](std::string &b) { ombrix::put32(b, table, 8); }, true, false},
      {"table cut short", [&](std::string &b) { b.resize(table + table_size / 2); }, true, false},
      {"table past the end", [&](std::string &b) { ombrix::put32(b, entry, 0xFFFFFFF0u); }, true, false},
  };
  for (const Case &c : cases) {
    std::string bytes = good;
    c.apply(bytes);
    const ombrix::CodeFileKind kind = kind_of(bytes);
    EXPECT_EQ(kind.pe, c.pe) << c.label;
    EXPECT_EQ(kind.signature_table, c.signature_table) << c.label;
  }
  // Seeded damage to the headers and to the certificate table's start: nothing read outside the
  // file, and what is taken as signed has, read here on its own, a PE32+ security directory
  // whose table lies in the file and starts with a PKCS_SIGNED_DATA certificate.
  const Seeds range = seeds(400);
  for (unsigned seed = range.first; seed <= range.last; ++seed) {
    std::mt19937 random(seed);
    std::string bytes = mutate(good, random, 0, 0x200);
    if (bytes.size() == good.size()) bytes = mutate(bytes, random, table, table + 16);
    if (!kind_of(bytes).signature_table) continue;
    ASSERT_GE(bytes.size(), 0x40u) << replay_note(seed);
    const std::uint64_t at = ombrix::get32(bytes, 0x3C);
    ASSERT_LE(at + 24 + 112 + 8 * 5, bytes.size()) << replay_note(seed);
    const std::uint64_t start = ombrix::get32(bytes, at + 24 + 112 + 8 * 4);
    const std::uint64_t size = ombrix::get32(bytes, at + 24 + 112 + 8 * 4 + 4);
    EXPECT_EQ(ombrix::get16(bytes, at + 24), 0x20Bu) << replay_note(seed);
    ASSERT_LE(start + size, bytes.size()) << replay_note(seed);
    ASSERT_GE(size, 8u) << replay_note(seed);
    EXPECT_EQ(ombrix::get16(bytes, start + 6), 2u) << replay_note(seed);
    EXPECT_LE(ombrix::get32(bytes, start), size) << replay_note(seed);
  }
}

// A PKCS#7 SignedData as a signer writes it (openssl cms, the signer named by issuer and
// serial number, as Authenticode does): the subject comes out; cut or mutated, the walk stays
// inside the bytes and says "signed" or "damaged", never anything else.
TEST(ParseMutation, SignerSubjects) {
  TempDir dir("signature");
  const fs::path key = dir / "key.pem", cert = dir / "cert.pem", data = dir / "data", der = dir / "signed.der";
  write_file(data, "signed content");
  const RunResult made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                      "-out", cert.string(), "-days", "2", "-utf8", "-subj", "/O=Mutation Co/CN=Signer \xc3\xa9"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult signed_run = run_program({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", data.string(),
                                            "-signer", cert.string(), "-inkey", key.string(), "-outform", "DER", "-out",
                                            der.string()});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  const std::string good = read_file(der);
  EXPECT_EQ(ombrix::signer_subject_of(ExactBytes(good).view()),
            "signed (not verified here), signer: O=Mutation Co, CN=Signer \xc3\xa9");
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 97) {
    EXPECT_EQ(ombrix::signer_subject_of(ExactBytes(good.substr(0, cut)).view()).rfind("damaged", 0), 0u) << cut;
  }
  const Seeds range = seeds(400);
  for (unsigned seed = range.first; seed <= range.last; ++seed) {
    std::mt19937 random(seed);
    const std::string state = ombrix::signer_subject_of(ExactBytes(mutate(good, random)).view());
    EXPECT_TRUE(state.rfind("signed", 0) == 0 || state.rfind("damaged", 0) == 0) << state << ", " << replay_note(seed);
  }
}

}  // namespace
