// The contained delete on its own (tree_delete.h): whole trees of every shape go, nothing
// beside them does, and what the walk asks of the system stays inside the directory.
#include <gtest/gtest.h>

#include "import_hooks.h"
#include "common/capacities.h"
#include "launcher/held/tree_delete.h"
#include "launcher_test_support.h"

namespace {

// The contained delete on its own. Every tree sits in a scratch directory next to a sibling
// whose name starts with the target's name, and a file outside that the tree links to.
class TreeDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_import_hooks());
    target_ = scratch_ / L"tree";
    sibling_ = scratch_ / L"tree-sibling";
    ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(sibling_.c_str(), NULL));
    ASSERT_TRUE(write_file(sibling_ + L"\\keep.txt", "sibling"));
    ASSERT_TRUE(write_file(scratch_ / L"outside.txt", "outside"));
  }
  void TearDown() override { stop_recording(); }

  // The sibling and the outside file are as they were.
  void expect_outside_untouched() {
    std::string content;
    EXPECT_TRUE(read_file(sibling_ + L"\\keep.txt", &content));
    EXPECT_EQ("sibling", content);
    EXPECT_TRUE(read_file(scratch_ / L"outside.txt", &content));
    EXPECT_EQ("outside", content);
    EXPECT_EQ(0u, GetFileAttributesW((scratch_ / L"outside.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  }

  ScratchDirectory scratch_{L"lt_tree"};
  std::wstring target_;
  std::wstring sibling_;
};

std::wstring long_form(const std::wstring &path) { return L"\\\\?\\" + path; }

// Builds a tree below root (\\?\ paths, so past MAX_PATH too); every path is relative to root.
struct TreeShape {
  const char *what;
  void (*build)(const std::wstring &root, const std::wstring &outside);
};

void make_directory(const std::wstring &path) { CreateDirectoryW(long_form(path).c_str(), NULL); }
void make_file(const std::wstring &path, DWORD attributes = 0) {
  write_file(long_form(path), "content of " + narrow(path));
  if (attributes != 0) SetFileAttributesW(long_form(path).c_str(), attributes);
}

const TreeShape tree_shapes[] = {
    {"plain files and folders",
     [](const std::wstring &root, const std::wstring &) {
       make_directory(root + L"\\a");
       make_directory(root + L"\\a\\b");
       make_directory(root + L"\\empty");
       make_file(root + L"\\top.dll");
       make_file(root + L"\\a\\b\\deep.txt");
       make_file(root + L"\\a\\name with spaces \u00e9\u4e2d.txt");
     }},
    {"read-only, hidden and system files; read-only folders",
     [](const std::wstring &root, const std::wstring &) {
       make_directory(root + L"\\ro");
       make_file(root + L"\\ro\\inner.txt", FILE_ATTRIBUTE_READONLY);
       SetFileAttributesW(long_form(root + L"\\ro").c_str(), FILE_ATTRIBUTE_READONLY);
       make_file(root + L"\\r.txt", FILE_ATTRIBUTE_READONLY);
       make_file(root + L"\\hs.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
     }},
    {"a tree 40 levels deep with a file on every level",
     [](const std::wstring &root, const std::wstring &) {
       std::wstring path = root;
       for (int level = 0; level < 40; level++) {
         path += L"\\level" + std::to_wstring(level);
         make_directory(path);
         make_file(path + L"\\f.txt", level % 3 == 0 ? FILE_ATTRIBUTE_READONLY : 0);
       }
     }},
    {"paths far over MAX_PATH (about 1,300 units)",
     [](const std::wstring &root, const std::wstring &) {
       std::wstring path = root;
       for (int level = 0; level < 12; level++) {
         path += L"\\" + std::wstring(100, wchar_t(L'a' + level));
         make_directory(path);
       }
       make_file(path + L"\\" + std::wstring(200, L'z') + L".txt", FILE_ATTRIBUTE_READONLY);
     }},
    {"a hard link to a file outside: the name goes, the file stays",
     [](const std::wstring &root, const std::wstring &outside) {
       CreateHardLinkW(long_form(root + L"\\hard.txt").c_str(), outside.c_str(), NULL);
     }},
};

TEST_F(TreeDeleteTest, RemovesTheWholeTreeAndNothingBesideIt) {
  for (const TreeShape &shape : tree_shapes) {
    if (!is_directory(target_)) ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
    shape.build(target_, scratch_ / L"outside.txt");
    ASSERT_GT(list_tree(target_).size(), 0u) << shape.what;
    delete_directory_tree(target_.c_str());
    EXPECT_FALSE(is_directory(target_)) << shape.what;
    expect_outside_untouched();
  }
}

// What the walk asks of the system, which Wine cannot show in full: every open names a path
// inside the directory, none follows a link, every directory the walk stands in is held
// without delete sharing, and deleting is done through handles only.
TEST_F(TreeDeleteTest, OpensOnlyInsideWithoutFollowingLinksAndHoldsWhereItWalks) {
  tree_shapes[0].build(target_, L"");
  tree_shapes[1].build(target_, L"");
  start_recording();
  delete_directory_tree(target_.c_str());
  stop_recording();
  EXPECT_FALSE(is_directory(target_));
  std::vector<OpenedFile> opens = recorded_opened_files();
  ASSERT_GE(opens.size(), 8u);
  std::wstring inside = long_form(target_);
  std::wstring parent = long_form(scratch_.path());
  int parent_opens = 0;
  for (const OpenedFile &open : opens) {
    if (open.path == parent) {
      // the one look at the parent: its final path, nothing more
      EXPECT_EQ((DWORD)FILE_READ_ATTRIBUTES, open.access);
      parent_opens++;
      continue;
    }
    bool below = open.path == inside || open.path.compare(0, inside.size() + 1, inside + L"\\") == 0;
    EXPECT_TRUE(below) << narrow(open.path);
    EXPECT_NE(0u, open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << narrow(open.path);
    if ((open.access & FILE_LIST_DIRECTORY) != 0) {
      EXPECT_EQ(0u, open.share_mode & FILE_SHARE_DELETE) << narrow(open.path);
    }
  }
  EXPECT_EQ(1, parent_opens);
}

// Nothing to do, or nothing it may do: a missing directory, a file in its place, a path
// given with a trailing separator (deleted all the same).
TEST_F(TreeDeleteTest, MissingOrNotADirectory) {
  delete_directory_tree((scratch_ / L"missing").c_str());
  ASSERT_TRUE(RemoveDirectoryW(target_.c_str()));
  ASSERT_TRUE(write_file(target_, "a file where the directory was"));
  delete_directory_tree(target_.c_str());
  EXPECT_TRUE(is_file(target_));
  DeleteFileW(target_.c_str());
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
  make_file(target_ + L"\\f.txt");
  delete_directory_tree((target_ + L"\\").c_str());
  EXPECT_FALSE(is_directory(target_));
  expect_outside_untouched();
}

// A hard link in the tree to a read-only file outside it: the file is one item under both
// names, so clearing its read-only attribute to delete the link would change the outside file
// (under Wine its Unix mode, 0444 to 0644). Each way the launcher deletes such a tree leaves the
// outside file read-only and whole: the per-run clean-up's delete, the claim of the stale-run
// sweep and of the cache's replacement of a differing entry (a directory), and a claim of the
// link itself (a file). The tree's own read-only file (one name) still goes. The link's name
// goes by the disposition that ignores the attribute, which Wine 8 does not implement (it
// answers STATUS_NOT_IMPLEMENTED): there the name stays, so what the walk asked for is checked
// through the import table seam (no attributes set on the link, that disposition asked for).
TEST_F(TreeDeleteTest, AHardLinkToAReadOnlyFileOutsideLeavesThatFileAsItWas) {
  const std::wstring outside = scratch_ / L"outside-read-only.txt";
  const std::wstring claimed = scratch_ / L"tree-claimed";
  const DWORD EX_DISPOSITION = 21, DELETE_IGNORING_READ_ONLY = 0x11;
  struct {
    const char *how;
    const std::wstring &left;  // where what stays of the tree is: the tree, or its claimed name
    bool whole_tree;           // the tree goes, not the link alone
    void (*remove)(const std::wstring &tree, const std::wstring &claimed);
  } cases[] = {
      {"the contained delete", target_, true,
       [](const std::wstring &tree, const std::wstring &) { delete_directory_tree(tree.c_str()); }},
      {"a claim of the directory", claimed, true,
       [](const std::wstring &tree, const std::wstring &claimed) {
         EXPECT_TRUE(claim_and_delete(tree.c_str(), claimed.c_str(), NULL, NULL));
       }},
      {"a claim of the link", target_, false,
       [](const std::wstring &tree, const std::wstring &claimed) {
         EXPECT_TRUE(claim_and_delete((tree + L"\\hard.txt").c_str(), claimed.c_str(), NULL, NULL));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    if (!is_directory(target_)) ASSERT_TRUE(CreateDirectoryW(target_.c_str(), NULL));
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(write_file(outside, "outside, read-only"));
    ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateHardLinkW((target_ + L"\\hard.txt").c_str(), outside.c_str(), NULL)) << GetLastError();
    if (c.whole_tree) make_file(target_ + L"\\own read-only.txt", FILE_ATTRIBUTE_READONLY);
    start_recording();
    c.remove(target_, claimed);
    stop_recording();

    DWORD attributes = GetFileAttributesW(outside.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_READONLY) << "the outside file's attribute was cleared";
    std::string content;
    EXPECT_TRUE(read_file(outside, &content));
    EXPECT_EQ("outside, read-only", content);
    expect_outside_untouched();
    EXPECT_FALSE(is_file(target_ + L"\\own read-only.txt")) << "a file of one name stays";
    bool link_left = is_file(c.left + L"\\hard.txt");
    for (const std::wstring &found : list_tree(c.left)) EXPECT_EQ(L"hard.txt", found) << "more than the link stays";
    // What was asked of the link: no attributes, and the disposition that ignores them.
    bool asked_ignoring = false;
    for (const FileInformationSet &set : recorded_information_sets()) {
      if (set.path.size() < 9 || set.path.compare(set.path.size() - 9, 9, L"\\hard.txt") != 0) continue;
      EXPECT_NE(FileBasicInfo, set.type) << "attributes set on the link";
      if (set.type == (FILE_INFO_BY_HANDLE_CLASS)EX_DISPOSITION) asked_ignoring = set.value == DELETE_IGNORING_READ_ONLY;
    }
    EXPECT_TRUE(asked_ignoring || !link_left) << "the link's name neither went nor was asked to go";
    // The next case starts from nothing.
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    delete_directory_tree(target_.c_str());
    delete_directory_tree(claimed.c_str());
    ASSERT_FALSE(is_directory(target_));
    ASSERT_FALSE(is_directory(claimed));
  }
}

}  // namespace
