#pragma once
// Reading an exe ombrix-pack wrote, shared by --list and --extract: where its payload lies,
// the walk of its entries through the launcher's reader and entry stream with every name
// checked, and its cache table's agreement with what the walk reads. Failures are PackErrors
// that name the exe.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/sha256.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_image.h"
#include "payload/cache_table.h"
#include "payload/payload_placement.h"

namespace ombrix::inspection {

namespace fs = std::filesystem;

// The path as messages quote it.
std::string shown(const fs::path &path);

// What the placement record says and where the payload block lies in the file.
struct PackedExe {
  fs::path path;
  ImageLayoutInfo layout;
  PayloadPlacement placement{};
  std::uint64_t file_size = 0;
  std::uint64_t block_offset = 0;
  std::string cache_table;  // the table's bytes; empty without a cache
};

// Opens the exe and finds its payload block and cache table; throws when it is not one the
// packer wrote, or is cut or damaged where that shows without decoding.
PackedExe open_packed_exe(const fs::path &path);

// One payload entry as the walk hands it over.
struct Entry {
  std::u16string name;
  std::uint64_t size = 0;
  // How many folders of its name the entry before it had too: the rest are new.
  std::size_t shared_folders = 0;
};

// Walks the payload: for each entry, on_entry gets it and then reads exactly its size through
// read_payload. What the reader reports (fatal_message, packed_exe.cpp) becomes a PackError
// naming the exe.
// A payload without files is one the packer never writes (and a start would run nothing).
void walk_payload(const PackedExe &exe, const std::function<void(const Entry &)> &on_entry);

// An exe packed with a cache must agree with its table, file by file, in payload order: name,
// size and SHA-256. Without a table every call does nothing.
class CacheTableCheck {
 public:
  explicit CacheTableCheck(const PackedExe &exe) : exe_(exe) {
    present_ =
        !exe.cache_table.empty() && parse_cache_table(reinterpret_cast<const unsigned char *>(exe.cache_table.data()),
                                                      exe.cache_table.size(), &table_);
  }
  bool present() const { return present_; }
  const CacheTable &table() const { return table_; }
  void next(const std::u16string &name, std::uint64_t size, const unsigned char *digest) {
    if (!present_) return;
    CacheRecord record;
    if (!next_cache_record(&table_, &offset_, &record)) {
      agrees_ = false;
      return;
    }
    std::u16string recorded;
    for (std::uint32_t u = 0; u < record.name_units; ++u)
      recorded.push_back(static_cast<char16_t>(cache_unit(record.name, u)));
    agrees_ = agrees_ && recorded == name && record.size == size &&
              std::memcmp(record.digest, digest, SHA256_DIGEST_SIZE) == 0;
  }
  // After the last file: the table must have ended with it.
  void finish() {
    if (!present_) return;
    CacheRecord record;
    if (!agrees_ || next_cache_record(&table_, &offset_, &record)) {
      throw PackError(shown(exe_.path) + " is damaged: its cache table does not match its payload");
    }
  }

 private:
  const PackedExe &exe_;
  CacheTable table_{};
  bool present_ = false, agrees_ = true;
  std::uint32_t offset_ = 0;
};

}  // namespace ombrix::inspection
