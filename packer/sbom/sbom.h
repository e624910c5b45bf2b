#pragma once
// The software bill of materials every packed exe carries (unless --no-sbom): a CycloneDX 1.6
// JSON document in the exe's resources (RT_RCDATA, ID sbom_resource_id), before the payload,
// so an Authenticode signature covers it. The launcher never reads it; ombrix-pack --sbom
// prints it and --list says whether it is there.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/identity/version_info.h"

namespace ombrix {

inline constexpr std::uint16_t sbom_resource_id = 1;
// A document larger than this is not one the packer wrote (--sbom refuses it).
inline constexpr std::uint32_t max_sbom_size = 1u << 30;

// The application as the exe's version resource names it, and what the author says of it.
struct SbomApplication {
  std::string name;       // ProductName, else the application name
  std::string version;    // ProductVersion text, else the product version's numbers
  std::string publisher;  // CompanyName (--company, else the main library's); empty: left out
  std::string copyright;  // LegalCopyright; empty: left out
  std::string licence;    // --license, an SPDX licence expression; empty: from the licence files
  std::string security_contact;  // --security-contact, a URL or an e-mail address; empty: none
};

// One payload file, in payload order.
struct SbomFile {
  std::u16string name;  // the payload name, '\' between components
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  std::optional<VersionInfo> version;  // a PE file's own sound version resource
  // A PE32+ image's imported DLL names (pe_imports.h); nothing for any other file.
  std::optional<std::vector<std::string>> imports;
  std::string licence_id;  // a licence file's SPDX identifier when its text is a known licence
};

// "" when text is an SPDX licence expression in form: identifiers (letters, digits, '.', '-',
// '+', ':' as in "LicenseRef-x" or "DocumentRef-a:LicenseRef-b") joined by AND, OR and WITH,
// with balanced parentheses; otherwise why not. The identifiers are not looked up.
std::string licence_expression_problem(const std::string &text);
// "" when text is an http(s) URL or an e-mail address (ASCII, "name@host.domain", "mailto:"
// allowed before it) that CycloneDX can carry; otherwise why not.
std::string security_contact_problem(const std::string &text);

// True for a licence or notice file by its last component: it starts with LICENSE, LICENCE,
// COPYING or NOTICE, ASCII case ignored ("LICENSE", "license.txt", "COPYING.LIB", "NOTICE.md").
bool is_licence_file(const std::u16string &name);

// The document: bomFormat, specVersion 1.6, version 1, and a serialNumber that is the name-based
// UUID (sbom_uuid.h) of the document's own text with a zero serial, so the same document always
// has the same serial and any difference gives another. metadata: tools (the packer and its
// version); the timestamp when timestamp (seconds since 1970, from SOURCE_DATE_EPOCH) is given;
// manufacturer and supplier, the publisher as an organisation with the security contact
// (an e-mail as its contact, a URL as its url); the component, the application (type
// application, bom-ref "application"): name, version, publisher, copyright, a pkg:generic purl,
// its licences, the security contact as an external reference of type security-contact, and
// the payload's licence files as properties ombrix:licenseFile.
//
// The application's licences: the --license expression (declared), else one per licence file
// at the top of the payload: its SPDX identifier (concluded from the text) or its payload name.
//
// components, one per payload file in payload order, bom-ref "file:<payload name>": a PE file
// with a version resource is a library, named by ProductName (else its last name component),
// version ProductVersion (else FileVersion, else the file version's numbers), CompanyName as
// supplier and publisher, LegalCopyright as copyright, a pkg:generic purl and its payload name
// as the evidence's location; the main library and any library of the application's publisher
// carry the application's licences, any other library those of the licence files in its own
// folder when that is not the top. Every other file is a file, named by its payload name. Each
// has its SHA-256 hash and properties ombrix:size, ombrix:mainLibrary (the first),
// ombrix:licenseFile, and for a versioned PE ombrix:productName, ombrix:productVersion,
// ombrix:fileVersion and ombrix:fileVersionNumber.
//
// dependencies: the application on the main library, and each PE32+ image whose import table
// could be read on the payload files that table names (none: an empty dependsOn), each looked for by its last name component (ASCII
// case ignored) in the importer's own folder, then at the top; imports from outside the payload
// are left out.
//
// Pretty-printed JSON, UTF-8, ending in a line break; the same input gives the same bytes on
// every host.
std::string sbom_json(const SbomApplication &application, const std::vector<SbomFile> &files,
                      std::optional<std::int64_t> timestamp);

// SOURCE_DATE_EPOCH's value when it is set to a whole number of seconds from 0 up to the
// year 9999; nothing when unset. Throws PackError when it is set to anything else.
std::optional<std::int64_t> source_date_epoch();

}  // namespace ombrix
