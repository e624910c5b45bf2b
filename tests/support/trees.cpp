/*
 * Turns lists of file entries into trees on disk and reduces trees to sorted maps that can be
 * compared without keeping their bytes. write_fixture takes literal content or draws it from
 * random_bytes, hash_tree reads a tree back and condenses each file through fnv_text, and
 * tree_differences sets two such maps side by side. No state is kept between calls.
 */
#include "tests/support/trees.h"

#include <cstdio>
#include <random>

#include "tests/support/files.h"

namespace ombrix::e2e {

using ombrix::test::read_file;
using ombrix::test::write_file;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  // The standard fixes this engine's output, so a seed gives the same bytes on every platform, and
  // a shorter size yields a prefix of a longer one.
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto &byte : bytes) byte = static_cast<char>(engine() & 0xff);
  return bytes;
}

std::string fnv_text(const std::string &bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended into the hash. Empty input
  // leaves the start value, giving "0:cbf29ce484222325".
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(bytes.size()) + ":" + digits;
}

HashTree hash_tree(const fs::path &root, TreeListing listing) {
  HashTree tree;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_u8string();
    // This test follows links, so a link to a directory is listed as "dir" although the iterator
    // does not enter it.
    if (entry.is_directory()) {
      if (listing == TreeListing::files_and_directories) tree[relative] = "dir";
    } else if (entry.is_regular_file()) {
      tree[relative] = fnv_text(read_file(entry.path()));
    }
  }
  return tree;
}

std::vector<std::string> tree_differences(const HashTree &a, const HashTree &b) {
  std::vector<std::string> differences;
  for (const auto &[path, value] : a) {
    auto other = b.find(path);
    if (other == b.end()) {
      differences.push_back("only in a: " + path);
    } else if (other->second != value) {
      differences.push_back("differs: " + path + " (" + value + " vs " + other->second + ")");
    }
  }
  // Shared paths were compared above, so only missing ones are looked for here.
  for (const auto &[path, value] : b)
    if (a.find(path) == a.end()) differences.push_back("only in b: " + path);
  return differences;
}

void write_fixture(const fs::path &root, const std::vector<FixtureFile> &files) {
  fs::create_directories(root);
  // Content that is present wins even when empty; size and seed then go unused.
  for (const auto &file : files)
    write_file(root / fs::u8path(file.path),
               file.content ? *file.content : random_bytes(static_cast<std::size_t>(file.size), file.seed));
}

std::vector<FixtureFile> sample_fixture() {
  return {
      {"empty.bin", 0, 1, std::nullopt},
      {"one.txt", 0, 1, std::string("x")},
      {"buffer_minus_one.bin", 131071, 2, std::nullopt},
      {"buffer_exact.bin", 131072, 3, std::nullopt},
      {"buffer_plus_one.bin", 131073, 4, std::nullopt},
      {"large.bin", 1000003, 5, std::nullopt},
      {"sub/nested.txt", 0, 1, std::string("nested\r\n")},
      {"sub/deeper/still/empty", 0, 6, std::nullopt},
      {"sub/deeper/still/data.bin", 4097, 7, std::nullopt},
      {u8"données/résumé.txt", 0, 1, std::string(u8"héllo wörld")},
      {u8"日本語/ファイル.bin", 77777, 8, std::nullopt},
      {u8"emoji 😀 dir/space name.txt", 12, 9, std::nullopt},
  };
}

}  // namespace ombrix::e2e
