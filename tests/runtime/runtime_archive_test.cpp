// Judging and unpacking archive entries.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"
#include "support/test_support.h"

namespace velmo::runtime {
namespace {

using runtime_test::dir;
using runtime_test::file;
using runtime_test::hardlink;
using runtime_test::kRelease;
using runtime_test::make_tar_gz;
using runtime_test::symlink;
using runtime_test::TarEntry;
using runtime_test::tree;
using velmo::testing::read_all;
using velmo::testing::TempDir;
using velmo::testing::write_all;

// The base text is followed by the offending path, as the table below shows. The overlay text
// stands alone.
constexpr std::string_view kUnsafeBase = "Velmo 远程服务组件包含不安全路径：";
constexpr std::string_view kUnsafeOverlay = "Velmo 远程服务组件包含不安全路径。";
constexpr std::string_view kLinkBase = "Velmo 远程服务组件包含不允许的链接。";
constexpr std::string_view kOverlayFailed = "Velmo 远程服务组件解压失败。";

// Flattens a verdict to one string, either the error's display text or "write"/"skip", so that
// refusals and actions share one expected column.
std::string verdict(const Result<EntryAction>& r) {
  if (!r.has_value()) return r.error().display();
  return r.value() == EntryAction::Write ? "write" : "skip";
}

TEST(RuntimeArchiveTest, EntriesAreJudgedBeforeAnythingIsWritten) {
  const std::string r = kRelease;
  struct Case {
    ArchiveKind kind;
    std::string path;
    EntryType type;
    std::string expected;
  };
  // Base entries must sit under kRelease. A leading "./" or "/", a `..`, another release name, an
  // empty path or "." are refused, while doubled slashes and inner "." pass. Links are refused
  // before the skip rules apply. The @huggingface subtree directly under node_modules is skipped.
  // Four names are skipped only directly in tools/unpacked. Other types are refused unless
  // skipped. Overlay entries must lie under dist/: links fail with the extraction text, and
  // everything else that is refused gets the unsafe text.
  const Case cases[] = {
      {ArchiveKind::Base, r + "/kestrin", EntryType::File, "write"},
      {ArchiveKind::Base, r + "/", EntryType::Directory, "write"},
      {ArchiveKind::Base, r + "//lib/./x/", EntryType::Directory, "write"},
      {ArchiveKind::Base, "./" + r + "/kestrin", EntryType::File,
       std::string(kUnsafeBase) + "./" + r + "/kestrin"},
      {ArchiveKind::Base, "/" + r + "/kestrin", EntryType::File,
       std::string(kUnsafeBase) + "/" + r + "/kestrin"},
      {ArchiveKind::Base, r + "/../escape", EntryType::File,
       std::string(kUnsafeBase) + r + "/../escape"},
      {ArchiveKind::Base, "kestrin-v0.2.11-darwin-arm64/kestrin", EntryType::File,
       std::string(kUnsafeBase) + "kestrin-v0.2.11-darwin-arm64/kestrin"},
      {ArchiveKind::Base, "", EntryType::File, std::string(kUnsafeBase)},
      {ArchiveKind::Base, ".", EntryType::Directory, std::string(kUnsafeBase) + "."},
      {ArchiveKind::Base, r + "/bin/node", EntryType::Symlink, std::string(kLinkBase)},
      {ArchiveKind::Base, r + "/bin/node", EntryType::Hardlink, std::string(kLinkBase)},
      // Links are refused even where the entry would be skipped.
      {ArchiveKind::Base, r + "/node_modules/@huggingface/x/y", EntryType::Symlink,
       std::string(kLinkBase)},
      {ArchiveKind::Base, r + "/node_modules/@huggingface", EntryType::Directory, "skip"},
      {ArchiveKind::Base, r + "/node_modules/@huggingface/transformers/a/b.js", EntryType::File,
       "skip"},
      {ArchiveKind::Base, r + "/node_modules/other/@huggingface", EntryType::File, "write"},
      {ArchiveKind::Base, r + "/tools/unpacked/difft.exe", EntryType::File, "skip"},
      {ArchiveKind::Base, r + "/tools/unpacked/zellij.exe", EntryType::File, "skip"},
      {ArchiveKind::Base, r + "/tools/unpacked/zellij-LICENSE", EntryType::File, "skip"},
      {ArchiveKind::Base, r + "/tools/unpacked/difftastic-LICENSE", EntryType::File, "skip"},
      {ArchiveKind::Base, r + "/tools/unpacked/difft", EntryType::File, "write"},
      {ArchiveKind::Base, r + "/tools/unpacked/x/difft.exe", EntryType::File, "write"},
      {ArchiveKind::Base, r + "/lib/tools/unpacked/difft.exe", EntryType::File, "write"},
      // Devices and pipes are as unsafe as a path out of the release, even where skipped links
      // are not: a skipped entry writes nothing.
      {ArchiveKind::Base, r + "/dev/fifo", EntryType::Other,
       std::string(kUnsafeBase) + r + "/dev/fifo"},
      {ArchiveKind::Base, r + "/node_modules/@huggingface/fifo", EntryType::Other, "skip"},
      {ArchiveKind::Overlay, "dist/index.mjs", EntryType::File, "write"},
      {ArchiveKind::Overlay, "dist/node_modules/@huggingface/x", EntryType::File, "write"},
      {ArchiveKind::Overlay, "README.md", EntryType::File, std::string(kUnsafeOverlay)},
      {ArchiveKind::Overlay, "./dist/index.mjs", EntryType::File, std::string(kUnsafeOverlay)},
      {ArchiveKind::Overlay, "dist/../../x", EntryType::File, std::string(kUnsafeOverlay)},
      {ArchiveKind::Overlay, "/dist/x", EntryType::File, std::string(kUnsafeOverlay)},
      {ArchiveKind::Overlay, "dist/link", EntryType::Symlink, std::string(kOverlayFailed)},
      {ArchiveKind::Overlay, "dist/link", EntryType::Hardlink, std::string(kOverlayFailed)},
      {ArchiveKind::Overlay, "dist/fifo", EntryType::Other, std::string(kUnsafeOverlay)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(verdict(judge_entry(c.kind, c.path, c.type)), c.expected);
  }
}

// Each extract writes a fresh gzip tar of the given entries and unpacks it into a staging folder.
class ExtractTest : public ::testing::Test {
 protected:
  // Writes the archive and unpacks it into `out`.
  Result<void> extract(const std::vector<TarEntry>& entries, ArchiveKind kind = ArchiveKind::Base) {
    write_all(m_archive, make_tar_gz(entries));
    std::filesystem::create_directories(m_out);
    return kind == ArchiveKind::Base ? extract_archive(m_archive, m_out)
                                     : extract_overlay_archive(m_archive, m_out);
  }

  TempDir m_dir;
  std::filesystem::path m_archive = m_dir.path() / "archive.tar.gz";
  // The output sits two levels down, so the parent-reference test can check both the staging
  // folder and the temporary root for escapes.
  std::filesystem::path m_out = m_dir.path() / "staging" / "extracted";
};

TEST_F(ExtractTest, WritesFilesWithMaskedModesAndTheirTimes) {
  // 04755 carries setuid and 01640 the sticky bit. The expected modes, 0755 and 0640, show those
  // bits stripped.
  TarEntry setuid = file(kRelease + "/bin/tool", "#!/bin/sh\n", 04755);
  TarEntry sticky = file(kRelease + "/data/private", "secret", 01640);
  sticky.mtime = 1'234'567'890;
  ASSERT_OK(extract({dir(kRelease + "/"), setuid, sticky,
                     file(kRelease + "/node_modules/@huggingface/model.bin", "big"),
                     file(kRelease + "/tools/unpacked/zellij.exe", "z"),
                     file(kRelease + "/tools/unpacked/difft", "d")}));

  const auto release = m_out / kRelease;
  // Skipped entries leave no trace: node_modules is absent and tools/unpacked holds only difft.
  // Parent folders are listed because they were created for the written files.
  EXPECT_EQ(tree(m_out), (std::vector<std::string>{
                             kRelease + "/", kRelease + "/bin/", kRelease + "/bin/tool",
                             kRelease + "/data/", kRelease + "/data/private", kRelease + "/tools/",
                             kRelease + "/tools/unpacked/", kRelease + "/tools/unpacked/difft"}));
  struct stat st {};
  ASSERT_EQ(::stat((release / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // An entry's own mtime is kept (1'234'567'890). One left unset keeps the helper's default, which
  // this expects to be 1'700'000'000.
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  ASSERT_EQ(::stat((release / "data" / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1'234'567'890);
  EXPECT_EQ(read_all(release / "data" / "private"), "secret");
}

TEST_F(ExtractTest, ParentReferenceRefusesTheArchiveAndWritesNothingOutside) {
  // The entry after the refused one shows that extraction stops at the first refusal.
  auto result = extract({file(kRelease + "/kestrin", "k"), file(kRelease + "/../../escape", "!"),
                         file(kRelease + "/after", "a")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Velmo 远程服务组件包含不安全路径：" + kRelease + "/../../escape");
  // The path would land two levels up, so both of those places are checked.
  EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(m_out.parent_path() / "escape"));
  // What came before the refused entry stays for the staging guard; nothing after it is written.
  EXPECT_EQ(tree(m_out), (std::vector<std::string>{kRelease + "/", kRelease + "/kestrin"}));
}

TEST_F(ExtractTest, LinksAreRefusedWithTheirArchiveKindsText) {
  struct Case {
    std::string_view name;
    ArchiveKind kind;
    TarEntry entry;
    std::string_view text;
  };
  const Case cases[] = {
      {"base symlink", ArchiveKind::Base, symlink(kRelease + "/bin", "/usr/bin"), kLinkBase},
      {"base hard link", ArchiveKind::Base, hardlink(kRelease + "/k2", kRelease + "/kestrin"),
       kLinkBase},
      {"overlay symlink", ArchiveKind::Overlay, symlink("dist/lib", "/etc"), kOverlayFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output folder is emptied per case, so each tree check sees only that case.
    std::filesystem::remove_all(m_out);
    std::string top = c.kind == ArchiveKind::Base ? kRelease : "dist";
    auto result = extract({file(top + "/kestrin", "k"), c.entry}, c.kind);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.text);
    // The file before the link stays and the link writes nothing, so the tree holds just the top
    // folder and kestrin.
    EXPECT_EQ(tree(m_out), (std::vector<std::string>{top + "/", top + "/kestrin"}));
  }
}

TEST_F(ExtractTest, PipesAreRefusedAsUnsafeEntries) {
  TarEntry base_pipe = file(kRelease + "/run/pipe");
  base_pipe.type = EntryType::Other;
  TarEntry overlay_pipe = file("dist/pipe");
  overlay_pipe.type = EntryType::Other;
  auto result = extract({file(kRelease + "/kestrin", "k"), base_pipe});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Component);
  EXPECT_EQ(result.error().display(), std::string(kUnsafeBase) + kRelease + "/run/pipe");
  // The run folder is never created, so the entry is judged before its parent folder is made.
  EXPECT_FALSE(std::filesystem::exists(m_out / kRelease / "run"));

  // The overlay text carries no path, unlike the base text.
  result = extract({file("dist/index.mjs"), overlay_pipe}, ArchiveKind::Overlay);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Component);
  EXPECT_EQ(result.error().display(), kUnsafeOverlay);
}

TEST_F(ExtractTest, NeverWritesThroughALinkInTheDestination) {
  // Something swapped a folder of the destination for a link to elsewhere: the entry below it
  // is declined as lying outside.
  std::filesystem::path elsewhere = m_dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(m_out / kRelease);
  // A folder of the destination is a symlink to a directory outside. Writing below it must be
  // refused, and `elsewhere` stays empty.
  std::filesystem::create_directory_symlink(elsewhere, m_out / kRelease / "lib");
  auto result = extract({file(kRelease + "/lib/runtime.js", "!")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Velmo 远程服务组件解压路径越界。");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  std::filesystem::create_directories(m_out / "dist");
  std::filesystem::create_directory_symlink(elsewhere, m_out / "dist" / "lib");
  result = extract({file("dist/lib/x.js", "!")}, ArchiveKind::Overlay);
  ASSERT_FALSE(result.has_value());
  // The same situation in an overlay gives the overlay's general failure text, not a boundary
  // text.
  EXPECT_EQ(result.error().display(), "Velmo 远程服务组件解压失败。");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // A link in place of a file is replaced, not followed.
  write_all(elsewhere / "target", "keep");
  // kestrin is a link to a file outside. Extraction replaces the link with a real file and leaves
  // the target's "keep" unchanged.
  std::filesystem::create_symlink(elsewhere / "target", m_out / kRelease / "kestrin");
  ASSERT_OK(extract({file(kRelease + "/kestrin", "new")}));
  EXPECT_EQ(read_all(elsewhere / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(m_out / kRelease / "kestrin"));
  EXPECT_EQ(read_all(m_out / kRelease / "kestrin"), "new");
}

TEST_F(ExtractTest, DamagedArchivesAreFileErrors) {
  std::string good = make_tar_gz({file(kRelease + "/kestrin", std::string(4096, 'k'))});
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // Text that is not gzip and a gzip archive cut in half both surface as Io errors.
  const Case cases[] = {
      {"not an archive", "plain text, not gzip"},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(m_archive, c.bytes);
    std::filesystem::create_directories(m_out);
    auto result = extract_archive(m_archive, m_out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io) << result.error().display();
  }
  auto missing = extract_archive(m_dir.path() / "absent.tar.gz", m_out);
  ASSERT_FALSE(missing.has_value());
  // A missing archive shows the file-operation text with the system's message appended.
  EXPECT_EQ(missing.error().display(), "文件操作失败：No such file or directory");
}

TEST(RuntimeArchiveTest, ChecksEntriesOfAnArchiveInMemory) {
  std::string good = make_tar_gz(runtime_test::base_entries());
  // Views a string's bytes as the span that check_archive_entries takes, without copying.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_OK(check_archive_entries(ArchiveKind::Base, bytes(good)));
  // One stray top-level file refuses the whole overlay archive, although its other entries are
  // acceptable.
  std::string hostile = make_tar_gz({dir("dist/"), file("dist/index.mjs"), file("stray.txt")});
  auto refused = check_archive_entries(ArchiveKind::Overlay, bytes(hostile));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kUnsafeOverlay);
}

TEST(RuntimeArchiveTest, Sha256OfAFileIsLowercaseHex) {
  TempDir dir;
  write_all(dir.path() / "f", "abc");
  auto digest = sha256_file(dir.path() / "f");
  ASSERT_OK(digest);
  // The digest is 64 lowercase hex characters. A missing file is an error rather than an empty
  // digest.
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_file(dir.path() / "absent").has_value());
}

}  // namespace
}  // namespace velmo::runtime
