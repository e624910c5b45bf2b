#include "packer/tree/app_tree.h"

#include <algorithm>
#include <map>
#include <optional>

#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_image.h"

namespace fs = std::filesystem;

namespace ombrix {

namespace {

constexpr std::size_t max_problems_shown = 40;

// The name of one directory entry in UTF-16 and in UTF-8 (for messages).
struct EntryName {
  std::optional<std::u16string> utf16;
  std::string utf8;
};

EntryName entry_name(const fs::path &path) {
  const fs::path name = path.filename();
#ifdef _WIN32
  const std::wstring &wide = name.native();
  std::u16string utf16(wide.begin(), wide.end());
  // A name the Linux packer could not be given (it refuses what is not UTF-8) is refused here
  // too, so the two give the same verdict.
  if (has_unpaired_surrogate(utf16)) return {std::nullopt, utf16_to_checked_utf8(utf16)};
  return {utf16, utf16_to_utf8(utf16)};
#else
  return {utf8_to_utf16(name.native()), name.native()};
#endif
}

bool has_dll_extension(const std::u16string &name) {
  if (name.size() < 4) return false;
  return fold_case(name.substr(name.size() - 4)) == u".DLL";
}

struct Child {
  std::u16string name;
  std::string display;
  fs::path source;  // the entry itself, or a link's canonical target
  bool is_directory = false;
  std::uint64_t size = 0;
  FileIdentity identity;
};

// A folder by identity (volume, file), whichever path reaches it.
using FolderKey = std::pair<std::uint64_t, std::uint64_t>;

// Walks APP_DIR depth first, collecting files in payload order and every problem met.
struct Walker {
  fs::path root;                                // canonical APP_DIR
  std::vector<std::string> problems;
  std::vector<AppFile> files;
  std::vector<std::string> empty_directories;
  std::vector<FolderKey> active;                // folders being walked: loop check
  std::map<FolderKey, std::string> visited;     // folders walked, with the path that reached them first

  void walk(const fs::path &directory, const std::u16string &prefix, const std::string &display) {
    std::vector<Child> entries;
    bool any_entry = false;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
      problem(display.empty() ? "." : display, "folder cannot be read (" + ec.message() + ")");
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      any_entry = true;
      if (auto child = inspect(it->path(), display)) entries.push_back(std::move(*child));
    }
    if (ec) problem(display.empty() ? "." : display, "folder cannot be read (" + ec.message() + ")");
    if (!any_entry && !display.empty()) empty_directories.push_back(display);

    // Sorted first, so that the order of files and of messages does not depend on the
    // order in which the file system lists the folder.
    std::sort(entries.begin(), entries.end(), [](const Child &a, const Child &b) { return a.name < b.name; });
    // The names of one folder as Windows keeps them apart (FolderNames): a name that clashes
    // with one before it is reported and left out.
    std::vector<Child> children;
    FolderNames names;
    for (Child &child : entries) {
      if (std::string clash = names.add(child.name, child.display); !clash.empty()) {
        problems.push_back(std::move(clash));
        continue;
      }
      children.push_back(std::move(child));
    }
    for (const Child &child : children) {
      if (child.is_directory) continue;
      const std::u16string name = prefix.empty() ? child.name : prefix + u'\\' + child.name;
      if (name.size() > max_entry_name_units) {
        problem(child.display, "path is " + std::to_string(name.size()) +
                                   " UTF-16 units long; the launcher's entry name buffer holds at most " +
                                   std::to_string(max_entry_name_units));
        continue;
      }
      files.push_back({name, child.source, child.display, child.size, child.identity});
    }
    for (const Child &child : children) {
      if (!child.is_directory) continue;
      FileIdentity identity;
      std::string why;
      if (!folder_identity(child.source, identity, why)) {
        problem(child.display, "folder " + why);
        continue;
      }
      const FolderKey key{identity.volume, identity.file};
      if (std::find(active.begin(), active.end(), key) != active.end()) {
        problem(child.display, "is a symbolic link to a folder above it (a loop)");
        continue;
      }
      // Each folder is walked once, so the walk stays linear in the folder's size whatever
      // links it holds; a folder reached again (a link to a folder already packed, or
      // one a link reached first) would be carried twice.
      const auto [first, inserted] = visited.emplace(key, child.display);
      if (!inserted) {
        problem(child.display, "is the same folder as '" + first->second +
                                   "' (one is reached through a symbolic link); a folder is packed once: "
                                   "remove the link");
        continue;
      }
      active.push_back(key);
      walk(child.source, prefix.empty() ? child.name : prefix + u'\\' + child.name, child.display);
      active.pop_back();
    }
  }

  void problem(const std::string &display, const std::string &reason) {
    problems.push_back("'" + display + "' " + reason);
  }

  // One directory entry: its name checked, links resolved, type and readability tested.
  std::optional<Child> inspect(const fs::path &path, const std::string &parent_display) {
    const EntryName name = entry_name(path);
    Child child;
    const std::string shown_name = printable(name.utf8);
    child.display = parent_display.empty() ? shown_name : parent_display + "\\" + shown_name;
    if (!name.utf16) {
      problem(child.display, "name is not valid UTF-8 (or, on Windows, holds an unpaired surrogate)");
      return std::nullopt;
    }
    child.name = *name.utf16;
    if (const std::string why = windows_name_problem(child.name); !why.empty()) {
      problem(child.display, "name " + why);
      return std::nullopt;
    }
    std::error_code ec;
    const fs::file_status link_status = fs::symlink_status(path, ec);
    child.source = path;
    if (!ec && fs::is_symlink(link_status)) {
      const fs::path target = fs::canonical(path, ec);
      if (ec) {
        problem(child.display, "is a symbolic link that leads nowhere (" + ec.message() + ")");
        return std::nullopt;
      }
      if (!is_within(root, target)) {
        problem(child.display, "is a symbolic link that leads outside APP_DIR (to " + target.string() + ")");
        return std::nullopt;
      }
      child.source = target;
    }
    const fs::file_status status = fs::status(child.source, ec);
    if (ec) {
      problem(child.display, "cannot be examined (" + ec.message() + ")");
      return std::nullopt;
    }
    if (fs::is_directory(status)) {
      child.is_directory = true;
      return child;
    }
    if (!fs::is_regular_file(status)) {
      problem(child.display, "is neither a regular file nor a folder");
      return std::nullopt;
    }
    // Opened as write_payload will open it; what it finds then must be this same file.
    InputFile probe;
    std::string why;
    if (!probe.open(child.source, why)) {
      problem(child.display, why);
      return std::nullopt;
    }
    child.identity = probe.identity();
    child.size = child.identity.size;
    return child;
  }
};

std::string problem_report(const std::string &app_dir, const std::vector<std::string> &problems) {
  std::string text = "APP_DIR '" + app_dir + "' cannot be packed (" + std::to_string(problems.size()) +
                     (problems.size() == 1 ? " problem):" : " problems):");
  for (std::size_t i = 0; i < problems.size() && i < max_problems_shown; ++i) text += "\n" + problems[i];
  if (problems.size() > max_problems_shown) {
    text += "\n... and " + std::to_string(problems.size() - max_problems_shown) + " more";
  }
  return text;
}

// Index of the main library among the top-level files, or a PackError.
std::size_t find_main_library(const std::vector<AppFile> &files, const std::string &main_name) {
  const auto top_level = [](const AppFile &f) { return f.name.find(u'\\') == std::u16string::npos; };
  if (!main_name.empty()) {
    if (main_name.find('/') != std::string::npos || main_name.find('\\') != std::string::npos) {
      throw PackError("--main '" + printable(main_name) + "' must name a file at the top of APP_DIR, not a path");
    }
    const std::optional<std::u16string> wanted = utf8_to_utf16(main_name);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (top_level(files[i]) && wanted && files[i].name == *wanted) {
        const std::string why = main_library_problem(files[i].source);
        if (!why.empty()) throw PackError("main library '" + files[i].display + "' " + why);
        return i;
      }
    }
    throw PackError("--main '" + printable(main_name) + "': no such file at the top of APP_DIR");
  }

  std::vector<std::size_t> accepted;
  std::string rejected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!top_level(files[i]) || !has_dll_extension(files[i].name)) continue;
    const std::string why = main_library_problem(files[i].source);
    if (why.empty()) {
      accepted.push_back(i);
    } else {
      rejected += "\n'" + files[i].display + "' " + why;
    }
  }
  if (accepted.size() == 1) return accepted[0];
  if (accepted.empty()) {
    if (rejected.empty()) {
      throw PackError("no main library: APP_DIR has no .dll at its top; name the main library with --main");
    }
    throw PackError("no main library: no .dll at the top of APP_DIR is a 64-bit DLL exporting run_code:" +
                    rejected);
  }
  std::string names;
  for (std::size_t i : accepted) names += (names.empty() ? "'" : ", '") + files[i].display + "'";
  throw PackError("several DLLs at the top of APP_DIR export run_code (" + names +
                  "); choose the main library with --main");
}

}  // namespace

AppTree collect_app_tree(const fs::path &app_dir, const std::string &main_name) {
  const std::string shown = app_dir.string();
  std::error_code ec;
  const fs::file_status status = fs::status(app_dir, ec);
  if (ec || !fs::exists(status)) throw PackError("APP_DIR '" + shown + "' does not exist");
  if (!fs::is_directory(status)) throw PackError("APP_DIR '" + shown + "' is not a folder");
  const fs::path root = fs::canonical(app_dir, ec);
  if (ec) throw PackError("APP_DIR '" + shown + "' cannot be resolved (" + ec.message() + ")");

  FileIdentity root_identity;
  std::string why;
  if (!folder_identity(root, root_identity, why)) throw PackError("APP_DIR '" + shown + "' " + why);
  const FolderKey root_key{root_identity.volume, root_identity.file};
  Walker walker{root, {}, {}, {}, {root_key}, {{root_key, "."}}};
  walker.walk(root, u"", "");
  if (!walker.problems.empty()) throw PackError(problem_report(shown, walker.problems));
  if (walker.files.empty()) throw PackError("APP_DIR '" + shown + "' holds no files");

  AppTree tree;
  tree.files = std::move(walker.files);
  tree.empty_directories = std::move(walker.empty_directories);
  const std::size_t main_index = find_main_library(tree.files, main_name);
  std::rotate(tree.files.begin(), tree.files.begin() + static_cast<std::ptrdiff_t>(main_index),
              tree.files.begin() + static_cast<std::ptrdiff_t>(main_index) + 1);
  return tree;
}

bool is_within(const fs::path &root, const fs::path &path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace ombrix
