#pragma once
// The SBOM's serial number: a name-based UUID (RFC 9562 version 5, SHA-1: packer/base/sha1.h), so
// that the same document gives the same serial on every host and every pack.
#include <array>
#include <string>
#include <string_view>

namespace ombrix {

// "xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx", lower-case hex: the version 5 UUID of name in the
// name space given as 16 bytes (the first 16 of SHA-1 over the name space and the name, with
// the version and RFC variant bits set).
std::string name_based_uuid(const std::array<unsigned char, 16> &name_space, std::string_view name);

}  // namespace ombrix
