// Verifying and unpacking the runtime archives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/archive.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/text.h"
#include "runtime/runtime.h"

namespace velmo::runtime {
namespace {

using fs::UniqueFd;

// The read buffer of sha256_file, allocated once per call.
constexpr std::size_t kHashBlock = 1024 * 1024;

// The one top-level folder each archive may use: the release name for the base archive and `dist`
// for the overlay.
std::string_view top_folder(ArchiveKind kind) {
  return kind == ArchiveKind::Base ? kReleaseName : std::string_view("dist");
}

// The base archive's message names the offending path, converted lossily to UTF-8; the overlay's
// message names none.
AppError unsafe_path(ArchiveKind kind, std::string_view path) {
  if (kind == ArchiveKind::Base) {
    return AppError::component("Velmo 远程服务组件包含不安全路径：" + text::from_utf8_lossy(path));
  }
  return AppError::component("Velmo 远程服务组件包含不安全路径。");
}

// The overlay archive reports a refused link and a path outside the destination with the same
// general extraction-failure message.
AppError link_refused(ArchiveKind kind) {
  return AppError::component(kind == ArchiveKind::Base ? "Velmo 远程服务组件包含不允许的链接。"
                                                       : "Velmo 远程服务组件解压失败。");
}

AppError outside_destination(ArchiveKind kind) {
  return AppError::component(kind == ArchiveKind::Base ? "Velmo 远程服务组件解压路径越界。"
                                                       : "Velmo 远程服务组件解压失败。");
}

// Matched exactly as the last component of a path directly under `tools/unpacked`.
bool is_skipped_tool(std::string_view name) {
  return name == "difft.exe" || name == "zellij.exe" || name == "zellij-LICENSE" ||
         name == "difftastic-LICENSE";
}

// The runtime's own rules on top of the checks every archive gets: one top-level folder, no
// link of any kind, and (in the base archive) the parts this application never uses skipped.
archive::Policy policy_for(ArchiveKind kind) {
  archive::Policy policy;
  policy.judge = [kind](const archive::Entry& entry) -> Result<EntryAction> {
    std::span<const std::string_view> c = entry.components;
    // For example, `dist/index.js` in the base archive is refused as an unsafe path before its
    // type is looked at.
    if (c.front() != top_folder(kind)) return unsafe_path(kind, entry.path);
    // Links are refused before anything is skipped: a link anywhere makes the archive suspect.
    if (entry.type == EntryType::Symlink || entry.type == EntryType::Hardlink) {
      return link_refused(kind);
    }
    if (kind == ArchiveKind::Base) {
      // Skips the `@huggingface` folder itself (three components) and everything below it.
      if (c.size() >= 3 && c[1] == "node_modules" && c[2] == "@huggingface") {
        return EntryAction::Skip;
      }
      // Only direct children of `tools/unpacked` are skipped; the same file name one folder deeper
      // is written.
      if (c.size() == 4 && c[1] == "tools" && c[2] == "unpacked" && is_skipped_tool(c[3])) {
        return EntryAction::Skip;
      }
    }
    return EntryAction::Write;
  };
  // Converts the shared archive checks' refusals into the runtime's messages for the kind of
  // archive being read.
  policy.refuse = [kind](archive::Refusal why, const archive::Entry& entry) {
    switch (why) {
      case archive::Refusal::UnsafePath:
      // A runtime has no use for device nodes or pipes: such an entry is as unsafe as a path
      // that leaves the release.
      case archive::Refusal::Special:
        return unsafe_path(kind, entry.path);
      case archive::Refusal::LinkOutside:
        return link_refused(kind);
      case archive::Refusal::Outside:
        return outside_destination(kind);
    }
    std::unreachable();
  };
  return policy;
}

}  // namespace

// Uses the same policy that extraction uses, so the verdict here is the one extraction would give
// for that path and type.
Result<EntryAction> judge_entry(ArchiveKind kind, std::string_view path, EntryType type) {
  const std::vector<std::string_view> components = path_components(path);
  archive::Entry entry;
  entry.path = path;
  entry.components = components;
  entry.type = type;
  return archive::judge(entry, policy_for(kind));
}

Result<void> check_archive_entries(ArchiveKind kind, std::span<const std::uint8_t> archive) {
  return archive::check(archive, policy_for(kind));
}

Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& destination) {
  return archive::extract(archive, destination, policy_for(ArchiveKind::Base));
}

Result<void> extract_overlay_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination) {
  return archive::extract(archive, destination, policy_for(ArchiveKind::Overlay));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a child process started while the file
  // is being hashed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  crypto::Sha256Stream hash;
  std::vector<std::uint8_t> buffer(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; a read that returns zero bytes marks the end of
      // the file.
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  crypto::Sha256Digest digest = hash.finish();
  return encoding::hex_encode(digest);
}

}  // namespace velmo::runtime
