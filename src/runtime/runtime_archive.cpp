// Verifying and unpacking the runtime archives.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/text.h"
#include "runtime/runtime.h"

namespace velmo::runtime {
namespace {

using fs::UniqueFd;

// Archives are read through a buffer of this size and never held in memory.
constexpr std::size_t kReadBlock = 32 * 1024;
constexpr std::size_t kHashBlock = 1024 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveFree>;

AppError archive_error(struct archive* a) {
  if (const char* message = archive_error_string(a)) return AppError::io(message);
  if (int err = archive_errno(a); err != 0) return AppError::io_errno(err);
  return AppError::io("unreadable archive");
}

Result<ArchiveReader> new_reader() {
  ArchiveReader reader(archive_read_new());
  if (!reader) return AppError::io_errno(ENOMEM);
  if (archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  return reader;
}

EntryType entry_type(struct archive_entry* entry) {
  // A hard link's own file type is that of its target, so its link name decides first.
  if (archive_entry_hardlink(entry) != nullptr) return EntryType::Hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return EntryType::Directory;
    case AE_IFREG:
      return EntryType::File;
    case AE_IFLNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

Result<std::string> entry_path(struct archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) path = archive_entry_pathname_utf8(entry);
  if (path == nullptr) return AppError::io("archive entry without a readable path");
  return std::string(path);
}

AppError outside_destination(ArchiveKind kind) {
  return AppError::component(kind == ArchiveKind::Base ? "Velmo 远程服务组件解压路径越界。"
                                                       : "Velmo 远程服务组件解压失败。");
}

// Writes entries below one folder, reached through its descriptor. Every folder on the way is
// opened without following links, so nothing is ever written outside the destination even
// when something inside it has been swapped for a link.
class Unpacker {
 public:
  static Result<Unpacker> open(const std::filesystem::path& destination, ArchiveKind kind) {
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return AppError::io_errno(errno);
    return Unpacker(std::move(root), kind);
  }

  Result<void> write(struct archive* reader, struct archive_entry* entry,
                     const std::vector<std::string_view>& components, EntryType type) {
    if (type == EntryType::Directory) {
      VELMO_TRY(open_folders(components));
      return ok();
    }
    std::vector<std::string_view> parents(components.begin(), components.end() - 1);
    UniqueFd parent = VELMO_TRY(open_folders(parents));
    std::string name(components.back());

    // An existing file is replaced, never written through: it may be a link, or a hard link
    // shared with a file elsewhere.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return AppError::io_errno(errno);
    }
    UniqueFd file(::openat(parent.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return AppError::io_errno(errno);
    VELMO_TRY(copy_data(reader, file.get()));
    if (archive_entry_size_is_set(entry) != 0 &&
        ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
      return AppError::io_errno(errno);
    }
    if (::fchmod(file.get(), archive_entry_perm(entry) & 0777) != 0) {
      return AppError::io_errno(errno);
    }
    if (archive_entry_mtime_is_set(entry) != 0) {
      struct timespec times[2];
      times[0].tv_sec = archive_entry_mtime(entry);
      times[0].tv_nsec = archive_entry_mtime_nsec(entry);
      times[1] = times[0];
      if (::futimens(file.get(), times) != 0) return AppError::io_errno(errno);
    }
    return ok();
  }

 private:
  Unpacker(UniqueFd root, ArchiveKind kind) : m_root(std::move(root)), m_kind(kind) {}

  // Opens (creating what is missing) the folder that `components` name below the destination.
  Result<UniqueFd> open_folders(const std::vector<std::string_view>& components) {
    UniqueFd current(::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return AppError::io_errno(errno);
    for (std::string_view component : components) {
      std::string name(component);
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(current.get(), name.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return AppError::io_errno(errno);
        }
        fd = ::openat(current.get(), name.c_str(), kFlags);
      }
      if (fd < 0) {
        int err = errno;
        struct stat st {};
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return outside_destination(m_kind);
        }
        return AppError::io_errno(err);
      }
      current.reset(fd);
    }
    return current;
  }

  static Result<void> copy_data(struct archive* reader, int fd) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return ok();
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(reader);
      const char* bytes = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return AppError::io_errno(errno);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
      }
    }
  }

  UniqueFd m_root;
  ArchiveKind m_kind;
};

// Takes the entries in archive order, judges each, and writes those that pass when an
// unpacker is given. The first refusal ends the run.
Result<void> read_entries(struct archive* reader, ArchiveKind kind, Unpacker* unpacker) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(reader);
    std::string path = VELMO_TRY(entry_path(entry));
    EntryType type = entry_type(entry);
    EntryAction action = VELMO_TRY(judge_entry(kind, path, type));
    if (action == EntryAction::Skip) continue;
    if (unpacker != nullptr) {
      VELMO_TRY(unpacker->write(reader, entry, path_components(path), type));
    } else if (archive_read_data_skip(reader) != ARCHIVE_OK) {
      return archive_error(reader);
    }
  }
}

Result<void> extract(ArchiveKind kind, const std::filesystem::path& archive,
                     const std::filesystem::path& destination) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  ArchiveReader reader = VELMO_TRY(new_reader());
  if (archive_read_open_fd(reader.get(), fd.get(), kReadBlock) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  Unpacker unpacker = VELMO_TRY(Unpacker::open(destination, kind));
  return read_entries(reader.get(), kind, &unpacker);
}

bool is_skipped_tool(std::string_view name) {
  return name == "difft.exe" || name == "zellij.exe" || name == "zellij-LICENSE" ||
         name == "difftastic-LICENSE";
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t at = 0;
  if (path.starts_with('/')) {
    components.emplace_back("/");
    at = path.find_first_not_of('/');
    if (at == std::string_view::npos) return components;
  }
  bool first = components.empty();
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    // Only a "." that starts a relative path counts as a component.
    if (!segment.empty() && (segment != "." || first)) components.push_back(segment);
    first = false;
    at = end + 1;
  }
  return components;
}

Result<EntryAction> judge_entry(ArchiveKind kind, std::string_view path, EntryType type) {
  const bool base = kind == ArchiveKind::Base;
  std::vector<std::string_view> c = path_components(path);
  bool unsafe = c.empty() || c.front() != (base ? kReleaseName : std::string_view("dist"));
  for (std::string_view component : c)
    unsafe = unsafe || component == "..";
  if (unsafe) {
    if (base) {
      return AppError::component("Velmo 远程服务组件包含不安全路径：" +
                                 text::from_utf8_lossy(path));
    }
    return AppError::component("Velmo 远程服务组件包含不安全路径。");
  }
  // Links are refused before anything is skipped: a link anywhere makes the archive suspect.
  if (type == EntryType::Symlink || type == EntryType::Hardlink) {
    return AppError::component(base ? "Velmo 远程服务组件包含不允许的链接。"
                                    : "Velmo 远程服务组件解压失败。");
  }
  if (base) {
    if (c.size() >= 3 && c[1] == "node_modules" && c[2] == "@huggingface") {
      return EntryAction::Skip;
    }
    if (c.size() == 4 && c[1] == "tools" && c[2] == "unpacked" && is_skipped_tool(c[3])) {
      return EntryAction::Skip;
    }
  }
  // Only folders and regular files are written: a runtime has no use for device nodes or
  // pipes, and creating them from an archive is not safe.
  if (type == EntryType::Other) {
    return AppError::io("unsupported archive entry type: " + text::from_utf8_lossy(path));
  }
  return EntryAction::Write;
}

Result<void> check_archive_entries(ArchiveKind kind, std::span<const std::uint8_t> archive) {
  ArchiveReader reader = VELMO_TRY(new_reader());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  return read_entries(reader.get(), kind, nullptr);
}

Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& destination) {
  return extract(ArchiveKind::Base, archive, destination);
}

Result<void> extract_overlay_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination) {
  return extract(ArchiveKind::Overlay, archive, destination);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  crypto::Sha256Stream hash;
  std::vector<std::uint8_t> buffer(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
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
