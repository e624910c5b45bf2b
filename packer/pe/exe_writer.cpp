#include "packer/pe/exe_writer.h"

#include <cstring>
#include <streambuf>
#include <vector>

#include "packer/base/bytes.h"
#include "packer/base/file_io.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_layout.h"
#include "packer/pe/resource_section.h"
#include "payload/payload_placement.h"

namespace ombrix {

namespace {

using namespace pe;

constexpr std::uint32_t added_sections = 2;
// The page of the file that Wine maps a section by (its page size on x86-64).
constexpr std::uint64_t file_page_size = 4096;

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// What the writer needs to know about a launcher image, all of it checked.
struct ImageLayout {
  std::uint32_t pe = 0;               // offset of "PE\0\0"
  std::uint32_t section_count = 0;
  std::uint32_t section_table = 0;    // offset of the first section header
  std::uint32_t section_alignment = 0, file_alignment = 0;
  std::uint32_t next_rva = 0;         // first free RVA after the last section, aligned
  std::uint32_t placement = 0;        // offset of the PayloadPlacement record
};

// The layout, or a reason in why.
bool read_layout(std::string_view image, ImageLayout &layout, std::string &why) {
  const auto fail = [&why](const std::string &reason) {
    why = reason;
    return false;
  };
  if (image.size() < dos_header_size || image.substr(0, 2) != "MZ") return fail("is not a PE image (no MZ header)");
  layout.pe = get32(image, dos_pe_offset);
  const std::uint32_t headers_end = optional_header + opt_directories + directory_count * directory_entry_size;
  if (layout.pe > image.size() || image.size() - layout.pe < headers_end) {
    return fail("is truncated");
  }
  if (image.substr(layout.pe, 4) != std::string_view("PE\0\0", 4)) return fail("has no PE signature");
  const std::uint32_t optional = layout.pe + optional_header;
  if (get16(image, layout.pe + coff_machine) != machine_amd64 ||
      get16(image, optional + opt_magic) != magic_pe32_plus) {
    return fail("is not a PE32+ x86-64 image");
  }
  if (get32(image, layout.pe + coff_symbol_table) != 0 || get32(image, layout.pe + coff_symbol_count) != 0) {
    return fail("has a symbol table (link it with -s)");
  }
  if (get32(image, optional + opt_directory_count) < directory_count) return fail("has too few data directories");
  for (std::uint32_t d : {directory_resource, directory_certificates}) {
    const std::uint32_t entry = optional + opt_directories + directory_entry_size * d;
    if (get32(image, entry) != 0 || get32(image, entry + 4) != 0) {
      return fail(d == directory_resource ? "already has resources" : "already has a certificate table");
    }
  }
  layout.section_count = get16(image, layout.pe + coff_section_count);
  layout.section_table = optional + get16(image, layout.pe + coff_optional_size);
  layout.section_alignment = get32(image, optional + opt_section_alignment);
  layout.file_alignment = get32(image, optional + opt_file_alignment);
  const std::uint32_t headers_size = get32(image, optional + opt_headers_size);
  if (layout.section_alignment == 0 || layout.file_alignment == 0 || headers_size > image.size()) {
    return fail("has damaged headers");
  }
  const std::uint64_t table_end = layout.section_table + std::uint64_t{section_header_size} * layout.section_count;
  if (table_end > headers_size) return fail("has damaged headers");

  std::uint64_t raw_end = headers_size, first_raw = headers_size, virtual_end = 0;
  for (std::uint32_t i = 0; i < layout.section_count; ++i) {
    const std::uint32_t at = layout.section_table + section_header_size * i;
    const std::uint32_t virtual_size = get32(image, at + section_virtual_size), rva = get32(image, at + section_rva);
    const std::uint32_t raw_size = get32(image, at + section_raw_size);
    const std::uint32_t raw_offset = get32(image, at + section_raw_offset);
    if (raw_size) {
      if (raw_offset < first_raw) first_raw = raw_offset;
      if (std::uint64_t{raw_offset} + raw_size > raw_end) raw_end = std::uint64_t{raw_offset} + raw_size;
    }
    const std::uint64_t end = std::uint64_t{rva} + (virtual_size > raw_size ? virtual_size : raw_size);
    if (end > virtual_end) virtual_end = end;
  }
  if (raw_end != image.size() || image.size() % layout.file_alignment != 0) {
    return fail("has data outside its sections");
  }
  const std::uint64_t room_end = table_end + std::uint64_t{section_header_size} * added_sections;
  if (room_end > headers_size || room_end > first_raw ||
      image.substr(table_end, room_end - table_end).find_first_not_of('\0') != std::string_view::npos) {
    return fail("has no room in its headers for two more section headers");
  }
  layout.next_rva = static_cast<std::uint32_t>(align_up(virtual_end, layout.section_alignment));

  static const unsigned char signature[16] = OMBRIX_PLACEMENT_SIGNATURE;
  const std::string_view key(reinterpret_cast<const char *>(signature), sizeof signature);
  const std::size_t found = image.find(key);
  if (found == std::string_view::npos || image.find(key, found + 1) != std::string_view::npos ||
      found + sizeof(PayloadPlacement) > image.size()) {
    return fail("does not hold exactly one payload placement record");
  }
  if (image.substr(found + sizeof signature, sizeof(PayloadPlacement) - sizeof signature)
          .find_first_not_of('\0') != std::string_view::npos) {
    return fail("has a payload placement record that is already filled in");
  }
  layout.placement = static_cast<std::uint32_t>(found);
  return true;
}

// The PE checksum's running sum: 16-bit little-endian words from the start of the file,
// added with end-around carry; the CheckSum field itself counts as zero.
struct ChecksumSum {
  std::uint64_t sum = 0;

  // Bytes at offset; the file's words are aligned to even offsets.
  void add(std::uint64_t offset, const unsigned char *data, std::size_t size) {
    std::size_t i = 0;
    if (offset % 2 == 0) {
      for (; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] | data[i + 1] << 8);
    }
    for (; i < size; ++i) sum += (offset + i) % 2 == 0 ? data[i] : static_cast<std::uint32_t>(data[i]) << 8;
    fold_if_large();
  }
  void fold_if_large() {
    if (sum >> 48) fold();
  }
  void fold() {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  std::uint32_t finish(std::uint64_t file_size) {
    fold();
    return static_cast<std::uint32_t>(sum + file_size);
  }
};

// Writes the payload section's bytes to the output as they come, summing them for the
// checksum.
class SectionStream : public std::streambuf {
 public:
  SectionStream(OutputFile &out, std::uint64_t offset, ChecksumSum &checksum)
      : out_(out), offset_(offset), checksum_(checksum), buffer_(1 << 20) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  std::uint64_t written() const { return written_ + static_cast<std::uint64_t>(pptr() - pbase()); }

  // Pads the section with zeros to a multiple of alignment; returns the padded length.
  std::uint64_t pad(std::uint64_t alignment) {
    while (written() % alignment) sputc('\0');
    flush_buffer();
    return written_;
  }

 protected:
  int overflow(int c) override {
    flush_buffer();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flush_buffer();
    return 0;
  }

 private:
  void flush_buffer() {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    if (size == 0) return;
    out_.write_at(offset_ + written_, pbase(), size);
    checksum_.add(offset_ + written_, reinterpret_cast<const unsigned char *>(pbase()), size);
    written_ += size;
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  OutputFile &out_;
  std::uint64_t offset_;
  ChecksumSum &checksum_;
  std::vector<char> buffer_;
  std::uint64_t written_ = 0;
};

void set_section_header(std::string &image, std::uint32_t at, const char *name, std::uint32_t virtual_size,
                        std::uint32_t rva, std::uint32_t raw_size, std::uint32_t raw_offset) {
  const std::size_t length = std::strlen(name);  // at most 8; the rest of the field stays zero
  std::memcpy(&image[at + section_name], name, length < 8 ? length : 8);
  put32(image, at + section_virtual_size, virtual_size);
  put32(image, at + section_rva, rva);
  put32(image, at + section_raw_size, raw_size);
  put32(image, at + section_raw_offset, raw_offset);
  put32(image, at + section_relocations, 0);
  put32(image, at + section_line_numbers, 0);
  put32(image, at + section_counts, 0);  // of both
  put32(image, at + section_characteristics, scn_initialized_data | scn_read);
}

}  // namespace

std::string launcher_image_problem(std::string_view image) {
  ImageLayout layout;
  std::string why;
  return read_layout(image, layout, why) ? std::string() : why;
}

void write_exe(std::string_view image, const std::vector<Resource> &resource_list, const std::filesystem::path &output,
               const std::function<std::uint64_t(std::ostream &)> &write_block,
               const ExeOptions &exe_options) {
  ImageLayout layout;
  std::string why;
  if (!read_layout(image, layout, why)) {
    throw PackError("the launcher image in this ombrix-pack is unusable: it " + why);
  }
  OutputFile out(output);
  ChecksumSum checksum;

  // The manifest's section comes first, its raw data padded with zeros up to a page boundary of
  // the file (and its virtual size with it, so nothing lies outside the section), so that the
  // payload starts on a page of the file: Wine maps such a section from the file when the exe
  // starts, where it reads one that is not page-aligned into private memory, all of it, in the
  // child too, which never reads the payload. Every byte stays inside a section, as
  // Authenticode's per-section hash needs.
  const std::uint32_t resource_rva = layout.next_rva;
  const std::uint64_t resource_offset = image.size();
  std::string resources = resource_section(resource_list, resource_rva);
  const std::uint32_t resource_size = static_cast<std::uint32_t>(resources.size());
  resources.resize(align_up(resource_offset + resources.size(), file_page_size) - resource_offset, '\0');
  const std::uint32_t resource_raw = static_cast<std::uint32_t>(resources.size());

  // The payload goes straight into its place in the file; the headers come last.
  const std::uint64_t payload_offset = resource_offset + resource_raw;
  const std::uint64_t payload_rva = align_up(std::uint64_t{resource_rva} + resource_raw, layout.section_alignment);
  SectionStream section(out, payload_offset, checksum);
  std::ostream stream(&section);
  const std::uint64_t block_size = write_block(stream);
  stream.flush();
  if (!stream || block_size != section.written()) throw PackError("cannot write the payload");
  if (block_size > max_payload_block_size) {
    throw PackError("the payload is larger than the " + std::to_string(max_payload_block_size) +
                    " bytes an exe can hold");
  }
  // The cache table follows the block in the same section, so a signature covers it too.
  const std::string table = exe_options.cache_table ? exe_options.cache_table() : std::string();
  std::uint64_t table_offset = 0;
  if (!table.empty()) {
    section.pad(8);
    table_offset = section.written();
    stream.write(table.data(), static_cast<std::streamsize>(table.size()));
    stream.flush();
    if (!stream) throw PackError("cannot write the cache table");
  }
  if (exe_options.complete_resources) {
    std::vector<Resource> completed = resource_list;
    exe_options.complete_resources(completed);
    std::string rewritten = resource_section(completed, resource_rva);
    if (rewritten.size() != resource_size) throw PackError("the resources changed size after the payload was written");
    rewritten.resize(resource_raw, '\0');
    resources = std::move(rewritten);
  }
  const std::uint64_t section_size = table.empty() ? block_size : table_offset + table.size();
  const std::uint64_t payload_raw = section.pad(layout.file_alignment);
  const std::uint64_t image_size = align_up(payload_rva + section_size, layout.section_alignment);
  if (image_size >= max_image_size) throw PackError("the exe would be larger than an image Windows can load");

  std::string head(image);
  const std::uint32_t optional = layout.pe + optional_header;
  const std::uint32_t table_end = layout.section_table + section_header_size * layout.section_count;
  // In the order of their addresses, as the section table must be.
  set_section_header(head, table_end, ".rsrc", resource_raw, resource_rva, resource_raw,
                     static_cast<std::uint32_t>(resource_offset));
  set_section_header(head, table_end + section_header_size, ".payload", static_cast<std::uint32_t>(section_size),
                     static_cast<std::uint32_t>(payload_rva), static_cast<std::uint32_t>(payload_raw),
                     static_cast<std::uint32_t>(payload_offset));
  put16(head, layout.pe + coff_section_count, static_cast<std::uint16_t>(layout.section_count + added_sections));
  put32(head, layout.pe + coff_time_stamp, 0);
  put32(head, optional + opt_initialized_data,
        static_cast<std::uint32_t>(get32(head, optional + opt_initialized_data) + payload_raw + resources.size()));
  put32(head, optional + opt_image_size, static_cast<std::uint32_t>(image_size));
  const std::uint32_t resource_directory = optional + opt_directories + directory_entry_size * directory_resource;
  put32(head, resource_directory, static_cast<std::uint32_t>(resource_rva));
  put32(head, resource_directory + 4, resource_size);
  put32(head, layout.placement + offsetof(PayloadPlacement, payload_rva), static_cast<std::uint32_t>(payload_rva));
  put64(head, layout.placement + offsetof(PayloadPlacement, payload_size), block_size);
  put32(head, layout.placement + offsetof(PayloadPlacement, options), exe_options.options);
  if (!table.empty()) {
    put32(head, layout.placement + offsetof(PayloadPlacement, cache_table_rva),
          static_cast<std::uint32_t>(payload_rva + table_offset));
    put32(head, layout.placement + offsetof(PayloadPlacement, cache_table_size), static_cast<std::uint32_t>(table.size()));
  }
  put32(head, optional + opt_checksum, 0);

  out.write_at(resource_offset, resources.data(), resources.size());
  checksum.add(resource_offset, reinterpret_cast<const unsigned char *>(resources.data()), resources.size());
  checksum.add(0, reinterpret_cast<const unsigned char *>(head.data()), head.size());
  put32(head, optional + opt_checksum, checksum.finish(payload_offset + payload_raw));
  out.write_at(0, head.data(), head.size());
  out.commit();
}

}  // namespace ombrix
