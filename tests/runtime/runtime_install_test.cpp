// Installing the runtime from the resource archives, and repairing it from the installed copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agents/codex_test_support.h"
#include "core/process.h"
#include "platform/fake_process_table.h"
#include "platform/tools.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using runtime_test::Bundle;
using runtime_test::dir;
using runtime_test::file;
using runtime_test::hardlink;
using runtime_test::kRelease;
using runtime_test::symlink;
using runtime_test::TarEntry;
using runtime_test::tree;
using testing::FakeProcessTable;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The six progress texts of the install road, in the order they are sent; the refusal cases
// compare a prefix of this list, so a case's count is how many steps reported before the failure.
const std::vector<std::string> kInstallTexts = {
    "正在从完整安装包准备远程服务组件…", "正在校验远程服务组件 SHA-256…", "校验通过，正在安全解压…",
    "正在安装 Velmo 远程服务组件…",      "正在启用 Velmo 远程服务…",      "Velmo 远程服务已就绪。",
};
// The repair road sends only two texts, and its last one is the same ready text that ends the
// install road.
const std::vector<std::string> kRepairTexts = {"正在升级 Velmo 远程服务组件…",
                                               "Velmo 远程服务已就绪。"};

// Renames succeed without moving anything once armed: the published release then vanishes
// from under the installation, as if something else had removed it.
class LyingRenameOps : public fs::FileOps {
 public:
  // Once armed, a rename onto a name equal to kRelease reports success without moving anything,
  // while renames onto other names (such as moving a release aside) still happen. Unarmed, every
  // rename goes to the base FileOps.
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (armed && to.filename() == kRelease) return ok();
    return FileOps::rename(from, to);
  }
  // Starts false so the same object can first let a real install through and then be armed for the
  // next one.
  bool armed = false;
};

// Fails the rename that moves the overlay into place.
class OverlayRenameFailingOps : public fs::FileOps {
 public:
  // Only the rename whose source is named "dist" fails; the error's display text is the
  // file-operation prefix followed by this message.
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (from.filename() == "dist") return AppError::io("injected rename failure");
    return FileOps::rename(from, to);
  }
};

// Each test gets its own temporary folder, holding the runtime under data/runtime and an archive
// bundle under Resources built from the test-support default entries.
class RuntimeInstallTest : public ::testing::Test {
 protected:
  // Default base and overlay archives; a test that needs other contents replaces them before
  // installing.
  RuntimeInstallTest() {
    m_bundle.set_base(runtime_test::base_entries());
    m_bundle.set_overlay(runtime_test::overlay_entries());
  }

  // Builds a fresh RuntimeManager over the same runtime folder on every call, with the bundle's
  // pins, the fake process table and the given ops pointer, which may be null.
  RuntimeManager manager(fs::FileOps* ops = nullptr) {
    return RuntimeManager(m_runtime, {&m_bundle.pins(), &m_processes, ops});
  }
  // m_texts is cleared first so it holds only this call's progress texts, appended in the order
  // the installation reports them.
  Result<void> install(RuntimeManager m) {
    m_texts.clear();
    return m.install_from_bundle(m_bundle.dir(),
                                 [this](std::string_view text) { m_texts.emplace_back(text); });
  }
  Result<void> install() { return install(manager()); }

  std::filesystem::path releases() { return m_runtime / "releases"; }
  std::filesystem::path release() { return releases() / kRelease; }

  // Declared before m_runtime and m_bundle because both are initialized from its path, and members
  // are initialized in declaration order.
  TempDir m_dir;
  std::filesystem::path m_runtime = m_dir.path() / "data" / "runtime";
  Bundle m_bundle{m_dir.path() / "Resources"};
  // No process is added to this table here, so installations in these tests see nothing running.
  FakeProcessTable m_processes;
  std::vector<std::string> m_texts;
};

// Uses the archives shipped in the resources folder rather than the fixture's bundle, with its own
// temporary data folder and a manager built from the path alone.
TEST_F(RuntimeInstallTest, FreshInstallOfTheShippedArchivesThenAnUpgrade) {
  TempDir data;
  RuntimeManager shipped(data.path() / "runtime");
  std::vector<std::string> texts;
  auto collect = [&](std::string_view text) { texts.emplace_back(text); };
  // Nothing is installed yet, so the install road runs and sends all six texts.
  ASSERT_OK(shipped.install_from_bundle(VELMO_RESOURCES_DIR, collect));
  EXPECT_EQ(texts, kInstallTexts);
  EXPECT_EQ(shipped.inspect(), RuntimeState::Ready);

  const std::filesystem::path release = shipped.release_dir();
  // The launcher must match launcher_script() byte for byte; its size is pinned at 311 bytes as
  // well.
  EXPECT_EQ(read_all(release / "velmo-kestrin"), runtime::launcher_script());
  EXPECT_EQ(std::filesystem::file_size(release / "velmo-kestrin"), 311u);
  struct stat st {};
  ASSERT_EQ(::stat((release / "velmo-kestrin").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so the check covers permission, setuid, setgid
  // and sticky bits: exactly rwxr-xr-x.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The record must equal the serialization of the metadata for the bundled pins.
  EXPECT_EQ(
      read_all(release / ".velmo-runtime.json"),
      VELMO_MUST(runtime::write_runtime_metadata(runtime::metadata_for(runtime::bundled_pins()))));
  EXPECT_TRUE(std::filesystem::is_regular_file(release / "kestrin"));
  EXPECT_TRUE(std::filesystem::is_regular_file(release / "package-dist" / "index.mjs"));
  // Content of the base archive that installation prunes, plus the overlay marker; none may remain
  // in the release.
  for (const char* gone :
       {"node_modules/@huggingface", "tools/unpacked/difft.exe", "tools/unpacked/difft",
        "tools/unpacked/zellij.exe", "tools/unpacked/zellij-LICENSE",
        "tools/unpacked/difftastic-LICENSE", ".velmo-overlay"}) {
    EXPECT_FALSE(std::filesystem::exists(release / gone)) << gone;
  }
  // rg survives the pruning, so only the named tools are removed from tools/unpacked.
  EXPECT_TRUE(std::filesystem::exists(release / "tools" / "unpacked" / "rg"));
  // Only the release folder remains: the staging folder of the installation is gone.
  EXPECT_EQ(runtime::directory_names(shipped.releases_dir(), runtime::EntryKind::Folders),
            std::vector<std::string>{kRelease});

  texts.clear();
  // Installing the same archives again finds the base in place and takes the repair road.
  ASSERT_OK(shipped.install_from_bundle(VELMO_RESOURCES_DIR, collect));
  EXPECT_EQ(texts, kRepairTexts);
  EXPECT_EQ(shipped.inspect(), RuntimeState::Ready);
  // The repair leaves no staging folder behind either.
  EXPECT_EQ(runtime::directory_names(shipped.releases_dir(), runtime::EntryKind::Folders),
            std::vector<std::string>{kRelease});
}

TEST_F(RuntimeInstallTest, RepairRenewsOverlayLauncherAndRecordWithoutTheBaseArchive) {
  ASSERT_OK(install());
  // An older build's release: same base, other overlay; with leftovers the pruning knows.
  write_all(release() / "velmo-kestrin", "old launcher");
  write_all(release() / "package-dist" / "old.mjs", "old");
  write_all(release() / "tools" / "unpacked" / "difft", "d");
  write_all(release() / "tools" / "unpacked" / "zellij-LICENSE", "z");
  // A record with only the base keys and matching base values: the base counts as ready but the
  // release does not, so the next installation takes the repair road.
  write_all(release() / ".velmo-runtime.json",
            "{\"version\":\"0.2.12\",\"commit\":\"" + m_bundle.pins().commit +
                "\",\"archive_sha256\":\"" + m_bundle.pins().archive_sha256 + "\"}");
  ASSERT_EQ(manager().inspect(), RuntimeState::WrongVersion);
  // The base archive is replaced with garbage; a repair that opened it would fail, so this proves
  // the repair rebuilds from the installed copy.
  write_all(m_bundle.base_path(), "not even an archive");

  ASSERT_OK(install());
  EXPECT_EQ(m_texts, kRepairTexts);
  EXPECT_EQ(manager().inspect(), RuntimeState::Ready);
  EXPECT_EQ(read_all(release() / "velmo-kestrin"), runtime::launcher_script());
  // package-dist is replaced whole, so a file only the old overlay had disappears.
  EXPECT_FALSE(std::filesystem::exists(release() / "package-dist" / "old.mjs"));
  EXPECT_FALSE(std::filesystem::exists(release() / "tools" / "unpacked" / "difft"));
  // The repair prunes difft but keeps zellij-LICENSE, unlike the fresh install which leaves
  // neither.
  EXPECT_TRUE(std::filesystem::exists(release() / "tools" / "unpacked" / "zellij-LICENSE"));
  // A base file is carried over from the installed release unchanged.
  EXPECT_EQ(read_all(release() / "lib" / "runtime.js"), "// runtime\n");
}

TEST_F(RuntimeInstallTest, RefusedInstallLeavesTheInstalledReleaseAndNothingElse) {
  // A copy of kRelease that the case lambdas capture by value.
  const std::string r = kRelease;
  struct Case {
    std::string_view name;
    std::function<void(Bundle&)> arrange;
    std::string error;
    std::size_t texts;  // progress texts sent before the failure
  };
  // Errors in the base archive fail at the third step at the latest, and errors in the overlay
  // fail at the fourth, as each case's count of texts shows.
  const Case cases[] = {
      {"base archive missing", [](Bundle& b) { std::filesystem::remove(b.base_path()); },
       "Velmo Desktop 安装包不完整，请重新安装。", 0},
      {"one byte of the base archive changed",
       [](Bundle& b) {
         // Flipping the lowest bit of the middle byte changes the archive's digest; two texts are
         // sent before the checksum check fails.
         std::string bytes = read_all(b.base_path());
         bytes[bytes.size() / 2] ^= 0x01;
         write_all(b.base_path(), bytes);
       },
       "Velmo 远程服务组件校验失败。", 2},
      {"parent reference with matching pins",
       [r](Bundle& b) {
         // The test comment calls the pins matching, so the digest check passes and the refusal
         // comes from the path check, after three texts.
         b.set_base({file(r + "/kestrin"), file(r + "/../../../escape", "!")});
       },
       "Velmo 远程服务组件包含不安全路径：" + r + "/../../../escape", 3},
      {"leading dot component", [r](Bundle& b) { b.set_base({file("./" + r + "/kestrin")}); },
       "Velmo 远程服务组件包含不安全路径：./" + r + "/kestrin", 3},
      {"absolute path", [r](Bundle& b) { b.set_base({file("/tmp/" + r + "/kestrin")}); },
       "Velmo 远程服务组件包含不安全路径：/tmp/" + r + "/kestrin", 3},
      {"symbolic link under a skipped folder",
       [r](Bundle& b) {
         // The link lies under a folder that installation skips, yet it is still refused: links
         // are rejected even where the content would not be kept.
         b.set_base({file(r + "/kestrin"), symlink(r + "/node_modules/@huggingface/x", "/")});
       },
       "Velmo 远程服务组件包含不允许的链接。", 3},
      {"hard link",
       [r](Bundle& b) {
         // A hard link inside the release is refused as well, with the same text as a symbolic
         // link.
         b.set_base({file(r + "/kestrin"), hardlink(r + "/k", r + "/kestrin")});
       },
       "Velmo 远程服务组件包含不允许的链接。", 3},
      {"no runtime executable", [r](Bundle& b) { b.set_base({file(r + "/lib/runtime.js")}); },
       "Velmo 远程服务组件文件不完整。", 3},
      {"overlay missing", [](Bundle& b) { std::filesystem::remove(b.overlay_path()); },
       "Velmo Desktop 安装包不完整，请重新安装。", 4},
      {"overlay digest differs",
       [](Bundle& b) {
         // Toggling the first character between 'a' and 'b' changes the pinned overlay digest
         // whatever it was: 'a' becomes 'b', anything else becomes 'a'.
         b.pins().overlay_sha256[0] = b.pins().overlay_sha256[0] == 'a' ? 'b' : 'a';
       },
       "Velmo 远程服务组件校验失败。", 4},
      {"file beside dist in the overlay",
       [](Bundle& b) {
         // A file outside dist is refused with the unsafe-path text, here without a path after it.
         b.set_overlay({dir("dist/"), file("dist/index.mjs"), file("NOTICE")});
       },
       "Velmo 远程服务组件包含不安全路径。", 4},
      {"overlay link",
       [](Bundle& b) {
         // A link in the overlay gives the extraction-failure text, not the link text that the
         // base archive gets.
         b.set_overlay({file("dist/index.mjs"), symlink("dist/x", "/")});
       },
       "Velmo 远程服务组件解压失败。", 4},
      {"overlay without index.mjs", [](Bundle& b) { b.set_overlay({file("dist/main.mjs")}); },
       "Velmo 远程服务组件文件不完整。", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An older release is installed (another base), so the install road runs.
    std::filesystem::remove_all(m_dir.path() / "data");
    // An older release that has a launcher but a record with another version makes the base not
    // ready, so the install road runs.
    write_all(release() / "velmo-kestrin", "old launcher");
    write_all(release() / ".velmo-runtime.json", "{\"version\":\"0.2.11\"}");
    // Restores the default archives, since the previous case's arrange step changed them.
    m_bundle.set_base(runtime_test::base_entries());
    m_bundle.set_overlay(runtime_test::overlay_entries());
    c.arrange(m_bundle);
    // A refused install must leave the data folder exactly as this snapshot shows it.
    const std::vector<std::string> before = tree(m_dir.path() / "data");

    auto result = install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(m_texts,
              std::vector<std::string>(kInstallTexts.begin(), kInstallTexts.begin() + c.texts));
    EXPECT_EQ(tree(m_dir.path() / "data"), before);
    EXPECT_EQ(read_all(release() / "velmo-kestrin"), "old launcher");
    // The parent-reference entry would land here if it were extracted; it never may.
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "escape"));
  }
}

TEST_F(RuntimeInstallTest, TamperedArchiveOnAFreshComputerLeavesNoRelease) {
  // Flipping a bit of the last byte makes the archive fail its checksum.
  std::string bytes = testing::read_all(m_bundle.base_path());
  bytes[bytes.size() - 1] ^= 0x01;
  write_all(m_bundle.base_path(), bytes);
  auto result = install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Velmo 远程服务组件校验失败。");
  // With nothing installed before, only the empty releases folder remains: no staging folder and
  // no partial release.
  EXPECT_EQ(tree(m_runtime), std::vector<std::string>{"releases/"});
}

TEST_F(RuntimeInstallTest, ReleaseMissingAfterPublishingFailsEachRoadWithItsText) {
  LyingRenameOps ops;
  // Armed from the start: publishing the staged release moves nothing, so the check after
  // activation fails after five texts, before the ready text.
  ops.armed = true;
  auto result = install(manager(&ops));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Velmo 远程服务启用后校验失败。");
  EXPECT_EQ(m_texts.size(), 5u);

  // Disarmed, a real install puts the release in place so that the next call takes the repair
  // road.
  ops.armed = false;
  ASSERT_OK(install(manager(&ops)));
  ops.armed = true;
  // Publishing moves the current release aside and then "publishes" nothing.
  result = install(manager(&ops));
  // On the repair road the current release is moved aside and nothing arrives in its place, so the
  // post-upgrade check fails after the first repair text.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Velmo 远程服务组件升级后校验失败。");
  EXPECT_EQ(m_texts, std::vector<std::string>{"正在升级 Velmo 远程服务组件…"});
  // The failed repair must not leave a .repair- staging folder behind.
  std::vector<std::string> staging =
      runtime::directory_names(releases(), runtime::EntryKind::Folders);
  std::erase_if(staging, [](const std::string& n) { return !n.starts_with(".repair-"); });
  EXPECT_TRUE(staging.empty());
}

TEST_F(RuntimeInstallTest, FailedOverlaySwapKeepsTheFormerPackage) {
  // A staged release that already holds a former package.
  std::filesystem::path staged = m_dir.path() / "staged";
  write_all(staged / "package-dist" / "index.mjs", "former");
  OverlayRenameFailingOps ops;
  // With the overlay rename failing, the former package-dist must stay as it was.
  auto result = runtime::install_verified_overlay(m_bundle.dir(), staged, m_bundle.pins(), ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "文件操作失败：injected rename failure");
  EXPECT_EQ(read_all(staged / "package-dist" / "index.mjs"), "former");

  // Without injected ops the overlay is installed; the tree shows dist became package-dist and
  // nothing else was left in the staged folder.
  ASSERT_OK(runtime::install_verified_overlay(m_bundle.dir(), staged, m_bundle.pins()));
  EXPECT_EQ(tree(staged), (std::vector<std::string>{"package-dist/", "package-dist/index.mjs"}));
  EXPECT_EQ(read_all(staged / "package-dist" / "index.mjs"), "console.log('overlay');\n");
}

// Links are copied as the links they are: a loop or a link up the tree cannot make the copy
// run away or fail, and nothing outside the release is copied into it.
TEST_F(RuntimeInstallTest, CopyKeepsLinksAsLinksAndPermissionBits) {
  // The source holds a file with mode 0750, a folder link leading outside, a relative link, a
  // dangling absolute link, a link to itself, a link up to its parent and a FIFO.
  std::filesystem::path source = m_dir.path() / "source";
  write_all(source / "bin" / "tool", "t");
  std::filesystem::permissions(source / "bin" / "tool", std::filesystem::perms(0750));
  write_all(m_dir.path() / "outside" / "data.txt", "d");
  std::filesystem::create_directory_symlink(m_dir.path() / "outside", source / "linked");
  std::filesystem::create_symlink("bin/tool", source / "tool-link");
  std::filesystem::create_symlink(m_dir.path() / "absent", source / "dangling");
  std::filesystem::create_symlink("loop", source / "loop");
  std::filesystem::create_directory_symlink("..", source / "bin" / "up");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

  // The expected tree has no FIFO, and nothing appears below any link.
  ASSERT_OK(runtime::copy_directory(source, m_dir.path() / "copy"));
  const auto copy = m_dir.path() / "copy";
  EXPECT_EQ(tree(copy), (std::vector<std::string>{"bin/", "bin/tool", "bin/up", "dangling",
                                                  "linked", "loop", "tool-link"}));
  for (const char* link : {"linked", "tool-link", "dangling", "loop", "bin/up"}) {
    SCOPED_TRACE(link);
    // Each link target is compared as written, not resolved.
    EXPECT_EQ(std::filesystem::read_symlink(copy / link),
              std::filesystem::read_symlink(source / link));
  }
  // The file keeps its 0750 mode and its content.
  EXPECT_EQ(std::filesystem::status(copy / "bin" / "tool").permissions(),
            std::filesystem::perms(0750));
  EXPECT_EQ(read_all(copy / "bin" / "tool"), "t");
}

// The repair road copies an installed release that holds links; renewing it writes nothing
// where one of them leads, and prunes nothing beyond one.
TEST_F(RuntimeInstallTest, RepairNeverWritesOrPrunesThroughLinksInTheRelease) {
  ASSERT_OK(install());
  const std::filesystem::path outside = m_dir.path() / "outside";
  write_all(outside / "record", "keep record");
  write_all(outside / "launcher", "keep launcher");
  write_all(outside / "unpacked" / "difft", "keep difft");
  std::filesystem::remove(release() / "velmo-kestrin");
  // The launcher becomes a link to a file outside the release.
  std::filesystem::create_symlink(outside / "launcher", release() / "velmo-kestrin");
  // The record the repair reads goes through the link; the one it writes must not.
  write_all(outside / "record", read_all(release() / ".velmo-runtime.json"));
  std::filesystem::remove(release() / ".velmo-runtime.json");
  std::filesystem::create_symlink(outside / "record", release() / ".velmo-runtime.json");
  const std::string record = read_all(outside / "record");
  // tools becomes a link to the outside folder, which holds an unpacked/difft that pruning through
  // the link would remove.
  std::filesystem::create_directory_symlink(outside, release() / "tools");
  std::filesystem::create_symlink("loop", release() / "loop");

  // The installation takes the repair road, as the texts show.
  ASSERT_OK(install());
  EXPECT_EQ(m_texts, kRepairTexts);
  // Nothing outside the release changed: neither the record, nor the launcher, nor difft.
  EXPECT_EQ(read_all(outside / "record"), record);
  EXPECT_EQ(read_all(outside / "launcher"), "keep launcher");
  EXPECT_EQ(read_all(outside / "unpacked" / "difft"), "keep difft");
  // The launcher and the record are written as regular files in place of the links.
  EXPECT_FALSE(std::filesystem::is_symlink(release() / "velmo-kestrin"));
  EXPECT_EQ(read_all(release() / "velmo-kestrin"), runtime::launcher_script());
  EXPECT_FALSE(std::filesystem::is_symlink(release() / ".velmo-runtime.json"));
  // The tools link and the self-referencing link stay as they were.
  EXPECT_TRUE(std::filesystem::is_symlink(release() / "tools"));
  EXPECT_EQ(std::filesystem::read_symlink(release() / "loop"), "loop");
  EXPECT_EQ(manager().inspect(), RuntimeState::Ready);
}

TEST_F(RuntimeInstallTest, LauncherNeedsTheNodeOfTheChatGptApplication) {
  // The check only makes sense when no Node.js executable exists at the expected path.
  if (std::filesystem::exists(runtime::kNodeExecutable)) GTEST_SKIP() << "Node.js is installed";
  ASSERT_OK(install());
  process::Command command;
  // The launcher is run with arguments it would pass on, from the root folder.
  command.argv = {manager().executable().string(), "auth", "status", "--json"};
  command.cwd = "/";
  auto done = process::run(command);
  ASSERT_OK(done);
  // Without Node.js the launcher exits with 127 and writes its message to standard error.
  EXPECT_EQ(done->exit_code, 127);
  EXPECT_EQ(done->stderr_bytes, "Velmo 远程服务需要 Node.js 运行组件。\n");
}

TEST_F(RuntimeInstallTest, LauncherRunsTheNodeOfTheApplicationsFolder) {
  // A folder the shell would otherwise split or expand.
  const auto apps = m_dir.path() / "Apps 'n $HOME";
  const auto node = apps / "ChatGPT.app/Contents/Resources/cua_node/bin/node";
  // The fake node prints its first two arguments, showing what the launcher passed it.
  write_all(node, "#!/bin/sh\necho \"node $1 $2\"\n");
  std::filesystem::permissions(node, std::filesystem::perms(0755));
  platform::tools::set_applications_root_for_testing(apps);
  ASSERT_OK(install());
  process::Command command;
  command.argv = {manager().executable().string(), "--version"};
  auto done = process::run(command);
  // The override is reset before the ASSERT so that an early return still leaves it reset.
  platform::tools::reset_for_testing();
  ASSERT_OK(done);
  // The launcher runs node with the release's package-dist/index.mjs followed by the caller's
  // arguments.
  EXPECT_EQ(
      done->stdout_bytes,
      "node " + (manager().release_dir() / "package-dist/index.mjs").string() + " --version\n");
}

// A killed installation leaves its staging folder, as large as the runtime; the next one removes
// it. What a running installation holds, and what an installation never names so, stays.
TEST_F(RuntimeInstallTest, NextInstallationRemovesAbandonedStagingFoldersOnly) {
  // 24 lowercase hex characters, the length of the suffix that staging folders carry.
  const std::string hex(24, 'a');
  const std::filesystem::path abandoned_install = releases() / (".install-" + hex);
  const std::filesystem::path abandoned_repair = releases() / (".repair-" + std::string(24, '0'));
  const std::filesystem::path running = releases() / (".install-" + std::string(24, 'b'));
  write_all(abandoned_install / "extracted" / kRelease / "kestrin", "k");
  write_all(abandoned_repair / kRelease / "kestrin", "k");
  write_all(running / "extracted" / kRelease / "kestrin", "k");
  // Names that miss the staging pattern by one character, by upper case, by lacking the suffix or
  // by a 25-character suffix; none of them may be removed.
  const std::vector<std::string> others = {".install-" + hex.substr(1),
                                           ".install-" + std::string(24, 'A'), ".installed",
                                           ".repair-" + hex + "0"};
  for (const std::string& name : others)
    write_all(releases() / name / "x", "x");
  write_all(m_dir.path() / "elsewhere" / "x", "keep");
  // A link named like a repair staging folder is left in place, and nothing is removed from where
  // it leads.
  std::filesystem::create_directory_symlink(m_dir.path() / "elsewhere",
                                            releases() / (".repair-" + std::string(24, 'c')));
  // Another installation is still working in its staging folder.
  const fs::UniqueFd held(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  ASSERT_OK(install());
  EXPECT_FALSE(std::filesystem::exists(abandoned_install));
  EXPECT_FALSE(std::filesystem::exists(abandoned_repair));
  // The locked folder and its content stay.
  EXPECT_TRUE(std::filesystem::exists(running / "extracted" / kRelease / "kestrin"));
  for (const std::string& name : others)
    EXPECT_TRUE(std::filesystem::exists(releases() / name / "x")) << name;
  EXPECT_EQ(read_all(m_dir.path() / "elsewhere" / "x"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(releases() / (".repair-" + std::string(24, 'c'))));
}

// Every file and its content below `root`, folders as "name/" with no content.
std::map<std::string, std::string> contents(const std::filesystem::path& root) {
  // Folders map to empty text so that the map compares the structure as well as file contents.
  std::map<std::string, std::string> out;
  for (const std::string& path : tree(root))
    out[path] = path.ends_with('/') ? "" : read_all(root / path);
  return out;
}

using RuntimeInstallSlowTest = RuntimeInstallTest;

// A process killed before any file-changing step of an installation, over nothing, over a
// release whose overlay is outdated (the repair road) and over one whose base is (the install
// road, with activation): the release is never half there when it reads ready, and the next
// installation and the next start leave exactly the new release.
TEST_F(RuntimeInstallSlowTest, KilledInstallationIsCompletedByTheNextOne) {
  using codex_test::Fault;
  using codex_test::Flush;
  using codex_test::StepFailingOps;
  const std::string r = kRelease;
  struct Case {
    std::string_view name;
    // Null means nothing is installed before the killed installation.
    std::function<void(Bundle&)> older;  // the archives of the release installed first; none
  };
  const Case cases[] = {
      {"nothing installed", nullptr},
      {"outdated overlay",
       [](Bundle& b) { b.set_overlay({file("dist/index.mjs", "old overlay")}); }},
      {"outdated base",
       [r](Bundle& b) {
         // An older base with a different executable and an extra file.
         b.set_base({file(r + "/kestrin", "old", 0755), file(r + "/lib/old.js")});
       }},
  };
  const std::filesystem::path saved = m_dir.path() / "saved";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty runtime; data must exist for the recursive copy into saved.
    std::filesystem::remove_all(m_runtime);
    std::filesystem::create_directories(m_dir.path() / "data");
    if (c.older) {
      c.older(m_bundle);
      ASSERT_OK(install());
      // The current archives are restored before the snapshot, so the installation under test
      // installs them.
      m_bundle.set_base(runtime_test::base_entries());
      m_bundle.set_overlay(runtime_test::overlay_entries());
    }
    std::filesystem::remove_all(saved);
    // The state before the installation under test, restored before every attempt.
    std::filesystem::copy(m_dir.path() / "data", saved, std::filesystem::copy_options::recursive);
    // An uninterrupted installation gives the contents that every later attempt must reach.
    ASSERT_OK(install());
    const auto wanted = contents(release());
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(step);
      std::filesystem::remove_all(m_dir.path() / "data");
      std::filesystem::copy(saved, m_dir.path() / "data", std::filesystem::copy_options::recursive);
      // The child runs the installation with ops that kill it at step `step`; _exit leaves the
      // child without running the test framework's exit handlers.
      const pid_t child = ::fork();
      if (child == 0) {
        StepFailingOps ops(step, Fault::Kill, Flush::Skip);
        ::_exit(install(manager(&ops)).has_value() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that was not killed ran past all its steps and must succeed; this ends the loop
      // over steps.
      if (!WIFSIGNALED(status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        break;
      }
      // Whatever a killed installation left may only read as ready if the release is already
      // complete.
      if (manager().inspect() == RuntimeState::Ready) {
        EXPECT_EQ(contents(release()), wanted);
      }

      ASSERT_OK(install());
      // The next installation and the next start must leave exactly the wanted contents.
      manager().discard_bundled_archive_if_ready();
      EXPECT_EQ(contents(release()), wanted);
      // The staging folder of the killed installation went with the next one.
      EXPECT_EQ(runtime::directory_names(releases(), runtime::EntryKind::Folders),
                std::vector<std::string>{kRelease});
    }
    // step is the first attempt that was not killed, so more than five means at least five kill
    // points were hit.
    EXPECT_GT(step, 5);
  }
}

}  // namespace
}  // namespace velmo
