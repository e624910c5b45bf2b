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

// The application as the exe's version resource names it.
struct SbomApplication {
  std::string name;       // ProductName, else the application name
  std::string version;    // ProductVersion text, else the product version's numbers
  std::string publisher;  // CompanyName; empty: left out
  std::string copyright;  // LegalCopyright; empty: left out
};

// One payload file, in payload order.
struct SbomFile {
  std::u16string name;  // the payload name, '\' between components
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  std::optional<VersionInfo> version;  // a PE file's own sound version resource
};

// True for a licence or notice file by its last component: it starts with LICENSE, LICENCE,
// COPYING or NOTICE, ASCII case ignored ("LICENSE", "license.txt", "COPYING.LIB", "NOTICE.md").
bool is_licence_file(const std::u16string &name);

// The document: bomFormat, specVersion 1.6, version 1; metadata.tools the packer and its
// version, metadata.component the application (type application), with the payload's licence
// files as properties; then one component of type file per payload file, in payload order:
// name, the SHA-256 hash, and for a file with a version resource its FileVersion as version,
// CompanyName as publisher, ProductName and ProductVersion as properties. No serial number and
// no time stamp unless timestamp (seconds since 1970, from SOURCE_DATE_EPOCH) is given, so the
// same files give the same bytes. Pretty-printed JSON, UTF-8, ending in a line break.
std::string sbom_json(const SbomApplication &application, const std::vector<SbomFile> &files,
                      std::optional<std::int64_t> timestamp);

// SOURCE_DATE_EPOCH's value when it is set to a whole number of seconds from 0 up to the
// year 9999; nothing when unset. Throws PackError when it is set to anything else.
std::optional<std::int64_t> source_date_epoch();

}  // namespace ombrix
