#pragma once
// File trees for the end-to-end tests: fixtures of reproducible content written below a
// folder, and listings of a tree by content hash.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::e2e {

namespace fs = std::filesystem;

// SIZE bytes of reproducible pseudo-random content.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// Relative path ('/'-separated, UTF-8) -> "SIZE:HASH" (FNV-1a 64, 16 hex digits) for every
// regular file below a root: the form in which the probe application reports the tree it
// runs in, so the host's listing and the probe's compare as they are. Listed with
// directories, each directory below the root is there too, as "dir": for checks that a
// folder, an empty one included, was left alone. A link to a file counts as that file; a link
// to a directory is not descended into.
using HashTree = std::map<std::string, std::string>;
enum class TreeListing { files, files_and_directories };
std::string fnv_text(const std::string &bytes);
HashTree hash_tree(const fs::path &root, TreeListing listing = TreeListing::files);
// One line per difference ("only in a: x", "differs: y (a vs b)"); empty when equal.
std::vector<std::string> tree_differences(const HashTree &a, const HashTree &b);

struct FixtureFile {
  std::string path;                    // relative, '/'-separated, UTF-8 (non-ASCII allowed)
  std::uint64_t size = 0;              // random content of this size, from seed ...
  std::uint32_t seed = 1;
  std::optional<std::string> content;  // ... unless the content is given
};
void write_fixture(const fs::path &root, const std::vector<FixtureFile> &files);
// A tree with nested folders, 0-byte files, sizes around the 131,072-byte decode buffer and
// past it, and non-ASCII names (no names Windows cannot hold).
std::vector<FixtureFile> sample_fixture();

}  // namespace ombrix::e2e
