#pragma once
// A version resource whose string table holds CompanyName twice, shared by the host test of
// the packer's reader and the one that asks Windows' own reader under Wine.
#include <string>

#include "packer/identity/version_info.h"

namespace ombrix::test {

// CompanyName "First", then CompanyName "Second" (written as ProductName, a key of the same
// length, renamed in place: every block keeps its length).
inline std::string version_resource_with_repeated_key() {
  VersionInfo info;
  info.strings = {{"CompanyName", u"First"}, {"ProductName", u"Second"}};
  std::string bytes = version_resource_bytes(info);
  const std::string product("P\0r\0o\0d\0u\0c\0t\0N\0a\0m\0e\0", 22);
  const std::string company("C\0o\0m\0p\0a\0n\0y\0N\0a\0m\0e\0", 22);
  const std::size_t at = bytes.find(product);
  if (at != std::string::npos) bytes.replace(at, company.size(), company);
  return bytes;
}

}  // namespace ombrix::test
