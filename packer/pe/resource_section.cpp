/*
 * Builds a resource section in two passes over the sorted resources. The first fixes the offset of
 * each directory, data entry and block of data; the second appends them in the same order, so any
 * change to one pass must be made in the other. Directory entries hold offsets from the start of
 * the section, while data entries hold RVAs, which is what rva is added for.
 */
#include "packer/pe/resource_section.h"

#include <algorithm>

#include "packer/base/bytes.h"
#include "packer/pe/pe_layout.h"

namespace ombrix {

namespace {

using namespace pe;

void append_directory_header(std::string &out, std::uint16_t id_entries) {
  append32(out, 0);  // characteristics
  append32(out, 0);  // time stamp
  append32(out, 0);  // version
  append16(out, 0);  // named entries
  append16(out, id_entries);
}

// Rounds up to a multiple of 8: 17 becomes 24, and 24 stays 24.
std::uint32_t align8(std::uint32_t value) { return (value + 7) & ~7u; }

}  // namespace

std::string resource_section(std::vector<Resource> resources, std::uint32_t rva) {
  // The sort is stable, so among resources with equal type and ID the one given first stays in
  // front and is the one std::unique keeps.
  std::stable_sort(resources.begin(), resources.end(), [](const Resource &a, const Resource &b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  resources.erase(std::unique(resources.begin(), resources.end(),
                              [](const Resource &a, const Resource &b) { return a.type == b.type && a.id == b.id; }),
                  resources.end());

  // Where each part goes: the root, one directory per type (its IDs), one per resource
  // (its one language), the data entries, the data.
  std::vector<std::uint16_t> types;
  for (const Resource &r : resources) {
    // Sorting has put equal types side by side, so a look at the last one is enough.
    if (types.empty() || types.back() != r.type) types.push_back(r.type);
  }
  const auto directory_size = [](std::size_t entries) {
    return static_cast<std::uint32_t>(resource_directory_size + resource_entry_size * entries);
  };
  // With a single resource, the root takes 16 + 8 = 24 bytes, its type directory starts at 24, its
  // ID directory at 48, its data entry at 72 and its data at 88.
  std::uint32_t at = directory_size(types.size());
  std::vector<std::uint32_t> type_directory;
  for (std::uint16_t type : types) {
    type_directory.push_back(at);
    at += directory_size(std::count_if(resources.begin(), resources.end(),
                                       [type](const Resource &r) { return r.type == type; }));
  }
  std::vector<std::uint32_t> id_directory;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    id_directory.push_back(at);
    at += directory_size(1);
  }
  const std::uint32_t data_entries = at;
  at += resource_data_entry_size * static_cast<std::uint32_t>(resources.size());
  std::vector<std::uint32_t> data;
  for (const Resource &r : resources) {
    at = align8(at);
    data.push_back(at);
    at += static_cast<std::uint32_t>(r.data.size());
  }

  std::string out;
  append_directory_header(out, static_cast<std::uint16_t>(types.size()));
  for (std::size_t t = 0; t < types.size(); ++t) {
    append32(out, types[t]);
    // The high bit marks a subdirectory; the language entries further down leave it clear because
    // they point at data entries.
    append32(out, type_directory[t] | resource_subdirectory);
  }
  for (std::uint16_t type : types) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < resources.size(); ++i) {
      if (resources[i].type == type) members.push_back(i);
    }
    append_directory_header(out, static_cast<std::uint16_t>(members.size()));
    for (std::size_t i : members) {
      append32(out, resources[i].id);
      append32(out, id_directory[i] | resource_subdirectory);
    }
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    append_directory_header(out, 1);
    append32(out, resources[i].language);
    append32(out, data_entries + resource_data_entry_size * static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    append32(out, rva + data[i]);
    append32(out, static_cast<std::uint32_t>(resources[i].data.size()));
    append32(out, 0);  // code page
    append32(out, 0);  // reserved
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    // The planned offset is at or after the end of what is written, so this only adds zero
    // padding.
    out.resize(data[i], '\0');
    out += resources[i].data;
  }
  return out;
}

}  // namespace ombrix
