// The SBOM's parts on their own: SHA-1 and the serial's UUID, the licence texts the packer
// knows, the import-table reader, the option checks, and the document sbom_json writes from a
// small payload. Whole packs, the strict validator and the generator's scorer:
// tests/e2e/inspect_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "packer/sbom/licence_text.h"
#include "packer/tree/names.h"
#include "packer/pe/pe_imports.h"
#include "packer/sbom/sbom.h"
#include "packer/sbom/sbom_uuid.h"
#include "packer/base/sha1.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

std::string hex(const unsigned char *bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += std::string{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

std::string sha1_hex(const std::string &bytes) {
  const auto digest = ombrix::sha1_digest(bytes);
  return hex(digest.data(), digest.size());
}

// FIPS 180 examples, then seeded random inputs of every length around the block and padding
// edges against sha1sum, whole and in seeded pieces. OMBRIX_SHA1_SEED=<n> replays one seed.
TEST(Sha1, MatchesTheStandardVectorsAndSha1sum) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  std::vector<std::uint64_t> seeds = {1, 2, 3};
  if (const char *replay = std::getenv("OMBRIX_SHA1_SEED")) seeds = {std::strtoull(replay, nullptr, 10)};
  TempDir dir("sha1");
  for (const std::uint64_t seed : seeds) {
    SCOPED_TRACE("OMBRIX_SHA1_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const std::size_t size : {55, 56, 57, 63, 64, 65, 119, 120, 128, 200 + static_cast<int>(rng() % 5000)}) {
      std::string bytes(size, '\0');
      for (char &c : bytes) c = static_cast<char>(rng());
      write_file(dir.path() / "input", bytes);
      const RunResult sum = run_program({"sha1sum", (dir.path() / "input").string()});
      ASSERT_EQ(sum.status, 0) << sum.err;
      EXPECT_EQ(sha1_hex(bytes), sum.out.substr(0, 40)) << size << " bytes";
      // The same bytes in seeded pieces (a file read in chunks, as the signature check reads).
      ombrix::Sha1 pieces;
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, rng() % 130);
        pieces.add(bytes.data() + at, piece);
        at += piece;
      }
      const ombrix::Sha1Digest piecewise = pieces.finish();
      EXPECT_EQ(hex(piecewise.data(), piecewise.size()), sum.out.substr(0, 40)) << size << " bytes in pieces";
    }
  }
}

// RFC 9562's name space for DNS names, and the well-known UUID of "python.org" in it.
TEST(Sha1, NameBasedUuidIsVersion5) {
  const std::array<unsigned char, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(ombrix::name_based_uuid(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_NE(ombrix::name_based_uuid(dns, "python.org."), ombrix::name_based_uuid(dns, "python.org"));
}

// Each known licence from a few of its own lines (wrapped, commented or cased differently from
// the original), and texts that are none or more than one of them.
TEST(LicenceText, KnownTextsGiveTheirIdentifiers) {
  const std::string mit =
      "MIT License\n\nCopyright (c) 2026 Acme\n\nPermission is hereby granted, free of charge, to any person\n"
      "obtaining a copy of this software...\n\nThe above copyright notice and this permission notice shall be\n"
      "included in all copies or substantial portions of the Software.\n";
  const std::string bsd_head =
      "Redistribution and use in source and binary forms, with or without\nmodification, are permitted provided "
      "that the following conditions are met:\n1. ...\n2. Redistributions in binary form must reproduce the above "
      "copyright\n   notice, this list of conditions and the following disclaimer.\n";
  const std::string bsd3_clause =
      "3. Neither the name of the copyright holder nor the names of its contributors may be used to\n"
      "   endorse or promote products derived from this software without specific prior written permission.\n";
  const struct {
    std::string text, id;
  } cases[] = {
      {mit, "MIT"},
      {"/*\n * " + mit + " */\n", "MIT"},
      {"ISC License\n\nPermission to use, copy, modify, and/or distribute this software for any\npurpose with or "
       "without fee is hereby granted, provided that...",
       "ISC"},
      {bsd_head, "BSD-2-Clause"},
      {bsd_head + bsd3_clause, "BSD-3-Clause"},
      {bsd_head + "3. All advertising materials mentioning features or use of this software\n" + bsd3_clause, ""},
      {"                                 Apache License\n                           Version 2.0, January 2004\n",
       "Apache-2.0"},
      {"Licensed under the Apache License, Version 2.0 (the \"License\");", ""},  // a notice, not the text
      {"Mozilla Public License Version 2.0\n==================================\n", "MPL-2.0"},
      {"2. Altered source versions must be plainly marked as such, and must not be\n   misrepresented as being the "
       "original software.\n",
       "Zlib"},
      {"Boost Software License - Version 1.0 - August 17th, 2003\n", "BSL-1.0"},
      {"GNU GENERAL PUBLIC LICENSE\n Version 2, June 1991\n", "GPL-2.0-only"},
      {"GNU GENERAL PUBLIC LICENSE\n Version 3, 29 June 2007\n... use the GNU Lesser General Public License "
       "instead of this License.",
       "GPL-3.0-only"},
      {"GNU LESSER GENERAL PUBLIC LICENSE\n Version 2.1, February 1999\n", "LGPL-2.1-only"},
      {"GNU LESSER GENERAL PUBLIC LICENSE\n Version 3, 29 June 2007\n... version 3 of the GNU General Public "
       "License",
       "LGPL-3.0-only"},
      {mit + "\nApache License\nVersion 2.0, January 2004\n", ""},  // two licences: which one is not known
      {"Permission is hereby granted\n", ""},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(ombrix::spdx_licence_of_text(c.text), c.id) << c.text;
}

TEST(SbomOptions, LicenceExpressionsAndSecurityContactsAreChecked) {
  for (const char *good : {"MIT", "Apache-2.0 OR MIT", "(MIT OR BSD-3-Clause) AND Zlib",
                           "GPL-2.0-or-later WITH Classpath-exception-2.0", "LicenseRef-acme-eula",
                           "DocumentRef-x:LicenseRef-y"}) {
    EXPECT_EQ(ombrix::licence_expression_problem(good), "") << good;
  }
  for (const char *bad : {"", "MIT OR", "AND MIT", "MIT Apache-2.0", "(MIT", "MIT)", "()", "MIT, Zlib", "MIT/2"}) {
    EXPECT_NE(ombrix::licence_expression_problem(bad), "") << bad;
  }
  for (const char *good : {"https://acme.example/security", "http://acme.example", "security@acme.example",
                           "mailto:psirt+sbom@mail.acme.example"}) {
    EXPECT_EQ(ombrix::security_contact_problem(good), "") << good;
  }
  for (const char *bad : {"", "acme", "security@", "@acme.example", "a@b", "a@@b.c", "a@-b.c", "a b@c.d",
                          "https://", "https:///path", "https://acme.example/a b", "ftp://acme.example",
                          "s\xc3\xa9\x63@acme.example"}) {
    EXPECT_NE(ombrix::security_contact_problem(bad), "") << bad;
  }
}

// A DLL that links other.dll: its import table names it beside the C runtime's DLLs, once each;
// a cut copy and a file that is no PE are refused with a reason.
TEST(PeImports, ImportTableNamesTheLinkedDlls) {
  TempDir dir("imports");
  const fs::path other = fixture(Fixture::Other);
  write_file(dir.path() / "user.c",
             "__declspec(dllimport) int other_entry(void);\n"
             "__declspec(dllexport) int run_code(void) { return other_entry() + other_entry(); }\n");
  const RunResult built = run_program({OMBRIX_CROSS_CC, "-shared", "-O1", "-o", (dir.path() / "user.dll").string(),
                                       (dir.path() / "user.c").string(), other.string()});
  ASSERT_EQ(built.status, 0) << built.err;

  std::string why;
  const auto names = ombrix::imported_dll_names(dir.path() / "user.dll", why);
  ASSERT_TRUE(names) << why;
  EXPECT_EQ(std::count(names->begin(), names->end(), "other.dll"), 1);
  EXPECT_NE(std::find(names->begin(), names->end(), "KERNEL32.dll"), names->end());

  const std::string bytes = read_file(dir.path() / "user.dll");
  const std::size_t table = bytes.find("other.dll");
  ASSERT_NE(table, std::string::npos);
  write_file(dir.path() / "cut.dll", bytes.substr(0, table + 3));
  EXPECT_FALSE(ombrix::imported_dll_names(dir.path() / "cut.dll", why));
  EXPECT_EQ(why, "its import table is damaged");
  write_file(dir.path() / "text.dll", "MZ but nothing more");
  EXPECT_FALSE(ombrix::imported_dll_names(dir.path() / "text.dll", why));
  EXPECT_NE(why, "");
}

ombrix::SbomFile file(const char *name, std::optional<std::vector<std::string>> imports = std::nullopt,
                      const char *company = nullptr) {
  ombrix::SbomFile entry;
  entry.name = *ombrix::utf8_to_utf16(name);
  entry.size = 10;
  entry.imports = std::move(imports);
  if (company) {
    ombrix::VersionInfo info;
    info.strings["CompanyName"] = *ombrix::utf8_to_utf16(company);
    info.strings["ProductName"] = *ombrix::utf8_to_utf16(std::string(name) + " product");
    info.strings["ProductVersion"] = u"2.0 beta";
    entry.version = info;
  }
  return entry;
}

// The JSON of a component, from its type (just before its bom-ref) up to the next component.
std::string component(const std::string &sbom, const std::string &ref) {
  std::size_t at = sbom.find("\"bom-ref\": \"" + ref + "\"");
  if (at == std::string::npos) return "";
  at = sbom.rfind("\"type\"", at);
  return sbom.substr(at, sbom.find("\"bom-ref\"", sbom.find("\"bom-ref\"", at) + 1) - at);
}

std::string dependency(const std::string &sbom, const std::string &ref) {
  const std::size_t at = sbom.find("\"ref\": \"" + ref + "\"");
  if (at == std::string::npos) return "";
  return sbom.substr(at, sbom.find('}', at) - at);
}

// A payload of the application's own main library, a third party's DLL at the top, a plugin
// folder with its own DLLs and licence, and helper.dll at both levels: who gets which licence,
// which helper.dll each import means, and the serial.
TEST(SbomDocument, LibrariesLicencesDependenciesAndSerial) {
  std::vector<ombrix::SbomFile> files = {
      file("main.dll", std::vector<std::string>{"KERNEL32.dll", "HELPER.DLL", "vendor.dll"}, "Acme"),
      file("LICENSE"),
      file("helper.dll", std::vector<std::string>{}),
      file("vendor.dll", std::vector<std::string>{}, "Vendor Inc"),
      file("plugins\\plugin.dll", std::vector<std::string>{"helper.dll", "main.dll", "plugin.dll"}, "Vendor Inc"),
      file("plugins\\helper.dll", std::vector<std::string>{}),
      file("plugins\\COPYING"),
      file("data.bin"),
  };
  files[1].licence_id = "MIT";
  files[6].licence_id = "";  // not a known text: named
  ombrix::SbomApplication application{"Acme App", "1.2", "Acme", "(c) Acme", "", "security@acme.example"};
  const std::string sbom = ombrix::sbom_json(application, files, 1767225600);

  const std::string main = component(sbom, "file:main.dll");
  EXPECT_NE(main.find("\"type\": \"library\""), std::string::npos) << main;
  for (const char *text : {"\"name\": \"main.dll product\"", "\"version\": \"2.0 beta\"",
                           "\"purl\": \"pkg:generic/main.dll%20product@2.0%20beta\"", "\"id\": \"MIT\"",
                           "\"supplier\": {\n        \"name\": \"Acme\"", "\"location\": \"main.dll\""}) {
    EXPECT_NE(main.find(text), std::string::npos) << text << " in\n" << main;
  }
  EXPECT_EQ(component(sbom, "file:vendor.dll").find("licenses"), std::string::npos);  // third party, top
  const std::string plugin = component(sbom, "file:plugins\\\\plugin.dll");
  EXPECT_NE(plugin.find("\"name\": \"plugins\\\\COPYING\""), std::string::npos) << plugin;
  EXPECT_EQ(plugin.find("MIT"), std::string::npos) << plugin;
  EXPECT_NE(component(sbom, "file:data.bin").find("\"type\": \"file\""), std::string::npos);

  EXPECT_NE(sbom.find("\"manufacturer\": {\n      \"name\": \"Acme\",\n      \"contact\": [\n        {\n"
                      "          \"name\": \"security contact\",\n          \"email\": \"security@acme.example\""),
            std::string::npos)
      << sbom;
  EXPECT_NE(sbom.find("\"url\": \"mailto:security@acme.example\""), std::string::npos);
  EXPECT_NE(sbom.find("\"timestamp\": \"2026-01-01T00:00:00Z\""), std::string::npos);

  EXPECT_NE(dependency(sbom, "application").find("\"file:main.dll\""), std::string::npos);
  const std::string main_deps = dependency(sbom, "file:main.dll");
  EXPECT_NE(main_deps.find("\"file:helper.dll\",\n        \"file:vendor.dll\"\n"), std::string::npos) << main_deps;
  const std::string plugin_deps = dependency(sbom, "file:plugins\\\\plugin.dll");
  EXPECT_NE(plugin_deps.find("\"file:plugins\\\\helper.dll\",\n        \"file:main.dll\"\n"), std::string::npos)
      << plugin_deps;  // its own folder first, then the top; itself left out
  EXPECT_NE(dependency(sbom, "file:helper.dll").find("\"dependsOn\": []"), std::string::npos);
  EXPECT_EQ(dependency(sbom, "file:data.bin"), "");  // not an image: not in the graph

  // The serial: the UUID of the text with a zero serial; another digest, another serial.
  const std::size_t at = sbom.find("urn:uuid:") + 9;
  std::string zeroed = sbom;
  zeroed.replace(at, 36, "00000000-0000-0000-0000-000000000000");
  const std::array<unsigned char, 16> name_space = {0x27, 0x95, 0x0a, 0x3f, 0x29, 0x44, 0x44, 0x26,
                                                    0x9c, 0xab, 0x9c, 0x42, 0x10, 0xa4, 0x20, 0xde};
  EXPECT_EQ(sbom.substr(at, 36), ombrix::name_based_uuid(name_space, zeroed));
  EXPECT_EQ(ombrix::sbom_json(application, files, 1767225600), sbom);
  files[7].sha256[0] = 1;
  const std::string changed = ombrix::sbom_json(application, files, 1767225600);
  EXPECT_EQ(changed.size(), sbom.size());
  EXPECT_NE(changed.substr(at, 36), sbom.substr(at, 36));

  // --license replaces the licence files as the application's (and its own libraries') licence.
  application.licence = "MIT OR Apache-2.0";
  const std::string declared = ombrix::sbom_json(application, files, std::nullopt);
  EXPECT_NE(component(declared, "file:main.dll").find("\"expression\": \"MIT OR Apache-2.0\""), std::string::npos);
  EXPECT_EQ(declared.find("\"id\": \"MIT\""), std::string::npos);
}

}  // namespace
