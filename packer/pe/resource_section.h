#pragma once
// The exe's resources and the .rsrc section that holds them.
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

// One resource: integer type and ID (names are not used), a language, its bytes.
struct Resource {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::uint16_t language = 0;
  std::string data;
};

// The language of every resource the packer writes: en-US.
inline constexpr std::uint16_t resource_language = 0x0409;

// The bytes of a .rsrc section placed at rva: the three-level resource tree (type, ID,
// language), every directory's entries in ascending ID order as the loader's binary search
// needs, then the data entries, then each resource's bytes at an 8-byte boundary. The
// resources may come in any order; each (type, ID) may appear once (a second one is
// dropped: the packer never makes two). The same resources give the same bytes.
std::string resource_section(std::vector<Resource> resources, std::uint32_t rva);

}  // namespace ombrix
