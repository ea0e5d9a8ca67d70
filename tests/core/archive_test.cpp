// The checks every archive gets, and unpacking below a folder without following links.

#include "core/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/tar_test_support.h"
#include "support/test_support.h"

namespace velmo::archive {
namespace {

using tar_test::dir;
using tar_test::file;
using tar_test::hardlink;
using tar_test::make_tar_gz;
using tar_test::symlink;
using tar_test::TarEntry;
using tar_test::tree;
using velmo::testing::read_all;
using velmo::testing::TempDir;
using velmo::testing::write_all;

// Maps each Refusal to the short text the cases compare against; open_policy's refuse hook wraps
// it in an invalid AppError, so display() yields exactly these words.
std::string_view refusal_name(Refusal why) {
  switch (why) {
    case Refusal::UnsafePath:
      return "unsafe path";
    case Refusal::Special:
      return "special";
    case Refusal::LinkOutside:
      return "link outside";
    case Refusal::Outside:
      return "outside";
  }
  // Reached only for a value outside the four listed enumerators; the empty text then matches no
  // expected string in the cases.
  return "";
}

// Lets everything through that the common checks let through, except what lies in a folder
// named "skipped"; names each refusal.
Policy open_policy() {
  Policy policy;
  // Only the first component decides, so "skipped/fifo" is skipped while a "skipped" folder deeper
  // down would still be written.
  policy.judge = [](const Entry& entry) -> Result<Verdict> {
    return entry.components.front() == "skipped" ? Verdict::Skip : Verdict::Write;
  };
  policy.refuse = [](Refusal why, const Entry&) {
    return AppError::invalid(std::string(refusal_name(why)));
  };
  return policy;
}

// Builds an Entry from the path, its components, the type and the link target, runs judge with
// open_policy, and turns the outcome into one string: the refusal's text from display(), or else
// "write" or "skip".
std::string verdict(std::string_view path, EntryType type, std::string_view link = {}) {
  const std::vector<std::string_view> components = path_components(path);
  Entry entry{path, components, type, link};
  auto r = judge(entry, open_policy());
  if (!r.has_value()) return r.error().display();
  return *r == Verdict::Write ? "write" : "skip";
}

// The cases show empty and "." components dropped except a leading ".", while ".." and a leading
// "/" stay as components of their own: "a/./b/." gives a, b but "./a" gives ".", "a".
TEST(ArchiveTest, PathComponentsFollowAnOrdinaryPathParser) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> components;
  };
  const Case cases[] = {
      {"a/b", {"a", "b"}},
      {"a//b/", {"a", "b"}},
      {"a/./b/.", {"a", "b"}},
      {"./a", {".", "a"}},
      {"././a", {".", "a"}},
      {".", {"."}},
      {"", {}},
      {"/a/../b", {"/", "a", "..", "b"}},
      {"//", {"/"}},
      {"/./a", {"/", "a"}},
  };
  for (const Case& c : cases) {
    // Names the failing path in the test output, since every case runs in one loop.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.components);
  }
}

TEST(ArchiveTest, CommonChecksRefuseWhatCouldLeadOutside) {
  struct Case {
    std::string_view path;
    EntryType type;
    std::string_view link;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a/b", EntryType::File, "", "write"},
      {"./a/", EntryType::Directory, "", "write"},
      {"", EntryType::File, "", "unsafe path"},
      {"/etc/passwd", EntryType::File, "", "unsafe path"},
      {"a/../../b", EntryType::File, "", "unsafe path"},
      {"..", EntryType::Directory, "", "unsafe path"},
      {"a/fifo", EntryType::Other, "", "special"},
      // What the caller skips is never written, so nothing more is asked of it.
      {"skipped/fifo", EntryType::Other, "", "skip"},
      {"skipped/../x", EntryType::File, "", "unsafe path"},
      // A link may lead only further down from its own folder: a chain of such links can never
      // climb out, where one with ".." could once another link stands before it.
      {"a/current", EntryType::Symlink, "v1", "write"},
      {"a/lib", EntryType::Symlink, "./v1/lib/", "write"},
      {"a/self", EntryType::Symlink, ".", "write"},
      {"a/up", EntryType::Symlink, "../b", "link outside"},
      {"a/in-and-up", EntryType::Symlink, "v1/../../b", "link outside"},
      {"a/root", EntryType::Symlink, "/etc", "link outside"},
      {"a/empty", EntryType::Symlink, "", "link outside"},
      {"a/hard", EntryType::Hardlink, "a/b", "write"},
      {"a/hard", EntryType::Hardlink, "/etc/passwd", "link outside"},
      {"a/hard", EntryType::Hardlink, "a/../../b", "link outside"},
      {"../hard", EntryType::Hardlink, "a/b", "unsafe path"},
  };
  for (const Case& c : cases) {
    // Path and link target are traced together because several cases share the path "a/hard".
    SCOPED_TRACE(std::string(c.path) + " -> " + std::string(c.link));
    EXPECT_EQ(verdict(c.path, c.type, c.link), c.expected);
  }
}

// Each extract call packs the entries into a gzip tar at m_archive, makes sure m_out exists and
// unpacks into it under open_policy; the fixture's TempDir holds both.
class ArchiveExtractTest : public ::testing::Test {
 protected:
  Result<void> extract(const std::vector<TarEntry>& entries) {
    write_all(m_archive, make_tar_gz(entries));
    // Made again on every call because NeverWritesThroughALink removes m_out between cases.
    std::filesystem::create_directories(m_out);
    return archive::extract(m_archive, m_out, open_policy());
  }

  TempDir m_dir;
  std::filesystem::path m_archive = m_dir.path() / "archive.tar.gz";
  // The archive lies beside the staging folder, not inside it, so tree(m_out) lists only what was
  // unpacked.
  std::filesystem::path m_out = m_dir.path() / "staging";
};

TEST_F(ArchiveExtractTest, WritesLinksThatStayInside) {
  // app/tool leads through the link app/current, so read_all returning "t" shows a chain of links
  // that each stay inside resolves.
  ASSERT_OK(extract({dir("app/"), dir("app/v1/"), file("app/v1/tool", "t", 0755),
                     symlink("app/current", "v1"), symlink("app/tool", "current/tool"),
                     hardlink("app/v1/tool2", "app/v1/tool")}));
  // tree marks folders with a trailing slash.
  EXPECT_EQ(tree(m_out), (std::vector<std::string>{"app/", "app/current", "app/tool", "app/v1/",
                                                   "app/v1/tool", "app/v1/tool2"}));
  EXPECT_EQ(std::filesystem::read_symlink(m_out / "app" / "current"), "v1");
  EXPECT_EQ(read_all(m_out / "app" / "tool"), "t");
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::stat((m_out / "app/v1/tool").c_str(), &a), 0);
  ASSERT_EQ(::stat((m_out / "app/v1/tool2").c_str(), &b), 0);
  // Equal inode numbers show tool2 is a hard link to tool rather than a copy of it.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(ArchiveExtractTest, NeverWritesThroughALink) {
  struct Case {
    std::string_view name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // Each case first writes app/current as a link to v1 and then tries to reach through it or
  // replace it; every one must fail with "outside".
  const Case cases[] = {
      {"a file below a link the archive wrote",
       {dir("app/v1/"), symlink("app/current", "v1"), file("app/current/x", "!")},
       "outside"},
      {"a folder in place of a link the archive wrote",
       {dir("app/v1/"), symlink("app/current", "v1"), dir("app/current/")},
       "outside"},
      {"a hard link whose target lies beyond a link",
       {dir("app/v1/"), file("app/v1/f"), symlink("app/current", "v1"),
        hardlink("app/h", "app/current/f")},
       "outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's output, since every case reuses m_out.
    std::filesystem::remove_all(m_out);
    auto result = extract(c.entries);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    // Checked after every case: neither a write through the link into app/v1 nor the hard link
    // app/h may exist.
    EXPECT_FALSE(std::filesystem::exists(m_out / "app" / "v1" / "x"));
    EXPECT_FALSE(std::filesystem::exists(m_out / "app" / "h"));
  }

  // An existing file, or a link in its place, is replaced.
  std::filesystem::remove_all(m_out);
  write_all(m_dir.path() / "elsewhere", "keep");
  std::filesystem::create_directories(m_out / "app");
  // app/f starts as a link leading outside m_out; writing the file app/f must replace the link
  // itself, so "elsewhere" keeps "keep".
  std::filesystem::create_symlink(m_dir.path() / "elsewhere", m_out / "app" / "f");
  // app/g starts as a regular file and must be replaced by the archive's link.
  write_all(m_out / "app" / "g", "old");
  ASSERT_OK(extract({file("app/f", "new"), symlink("app/g", "f")}));
  EXPECT_EQ(read_all(m_dir.path() / "elsewhere"), "keep");
  EXPECT_EQ(read_all(m_out / "app" / "f"), "new");
  EXPECT_EQ(std::filesystem::read_symlink(m_out / "app" / "g"), "f");
}

// Deeper than the folders kept open, with entries that climb back to shallow folders and branch
// off from the middle: every file lands where its path says.
TEST_F(ArchiveExtractTest, DeepArchivesLandWhereTheirPathsSay) {
  // Folder names cycle through d0 to d6, so one name recurs at many depths: folders[0] is "d0/"
  // and folders[7] is "d0/d1/d2/d3/d4/d5/d6/d0/", and a file placed at the wrong depth shows up.
  constexpr int kDepth = 160;
  std::vector<std::string> folders;
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += "d" + std::to_string(i % 7) + "/";
    folders.push_back(path);
  }
  std::vector<TarEntry> entries;
  std::set<std::string> files;
  auto add = [&](const std::string& name) {
    entries.push_back(file(name, name));
    files.insert(name);
  };
  // Files go in from the shallowest folder down, one per folder.
  for (const std::string& folder : folders)
    add(folder + "down");
  // i runs 159, 156, ..., 0, which is 54 files written after the deepest, each climbing back
  // toward the top.
  for (int i = kDepth - 1; i >= 0; i -= 3)
    add(folders[static_cast<std::size_t>(i)] + "up");
  // i runs 0, 40, 80, 120: four files in "branch" folders that no earlier entry names, branching
  // off the chain.
  for (int i = 0; i < kDepth; i += 40)
    add(folders[static_cast<std::size_t>(i)] + "branch/leaf");
  ASSERT_OK(extract(entries));

  std::set<std::string> written;
  for (const std::string& entry : tree(m_out)) {
    // Folders are dropped so only files are compared with the expected set.
    if (!entry.ends_with('/')) written.insert(entry);
  }
  EXPECT_EQ(written, files);
  for (const std::string& name : files)
    ASSERT_EQ(read_all(m_out / name), name);
}

}  // namespace
}  // namespace velmo::archive
