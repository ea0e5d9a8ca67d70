#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "core/fs.h"

namespace velmo::archive {
namespace {

using fs::UniqueFd;

// Archives are read through a buffer of this size and never held in memory.
constexpr std::size_t kReadBlock = 32 * 1024;
// Folders kept open below the destination; deeper ones are opened again when they are needed
// after a shallower one, so a hostile depth cannot exhaust the descriptors.
constexpr std::size_t kMaxOpenFolders = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

Result<std::string_view> entry_path(struct archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) path = archive_entry_pathname_utf8(entry);
  if (path == nullptr) return AppError::io("archive entry without a readable path");
  return std::string_view(path);
}

std::string_view entry_link(struct archive_entry* entry, EntryType type) {
  const char* link = nullptr;
  if (type == EntryType::Hardlink) link = archive_entry_hardlink(entry);
  if (type == EntryType::Symlink) link = archive_entry_symlink(entry);
  return link != nullptr ? std::string_view(link) : std::string_view();
}

bool safe_relative(std::span<const std::string_view> components) {
  if (components.empty() || components.front() == "/") return false;
  return std::ranges::find(components, std::string_view("..")) == components.end();
}

// A link target that cannot lead out of the folder the link lies in, whatever other links lie
// on its way: each of them only ever leads further down.
bool leads_below(std::string_view target) {
  return safe_relative(path_components(target));
}

// The folders from the destination down to the last entry's, kept open between entries: an
// archive lists a folder's entries together, so the next entry mostly reuses all of them.
class FolderStack {
 public:
  explicit FolderStack(UniqueFd root) : m_root(std::move(root)) {}

  // Outside: a component on the way is a symbolic link. Other failures are Io.
  enum class Failure { Outside, Io };
  struct Error {
    Failure failure;
    int err;
  };

  // The folder that `components` name below the destination, created where missing. The
  // descriptor stays owned by the stack and is valid until the next call.
  std::expected<int, Error> enter(std::span<const std::string_view> components) {
    std::size_t common = 0;
    while (common < m_levels.size() && common < components.size() &&
           m_levels[common].name == components[common]) {
      ++common;
    }
    while (m_levels.size() > common) {
      if (m_levels.back().fd) --m_open;
      m_levels.pop_back();
    }
    for (std::size_t depth = m_levels.size(); depth < components.size(); ++depth) {
      auto parent = fd_at(depth);
      if (!parent.has_value()) return parent;
      std::string name(components[depth]);
      int fd = ::openat(*parent, name.c_str(), kFolderFlags);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(*parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(Error{Failure::Io, errno});
        }
        fd = ::openat(*parent, name.c_str(), kFolderFlags);
      }
      if (fd < 0) return std::unexpected(failure_at(*parent, name, errno));
      m_levels.push_back({std::move(name), UniqueFd(fd)});
      ++m_open;
      trim();
    }
    return fd_at(components.size());
  }

  // Why opening `name` in `parent` as a folder failed with `err`.
  static Error failure_at(int parent, const std::string& name, int err) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return {Failure::Outside, err};
    }
    return {Failure::Io, err};
  }

 private:
  struct Level {
    std::string name;
    UniqueFd fd;  // closed for a level far above the deepest
  };

  // The descriptor of the folder `depth` levels below the destination (0: the destination),
  // opened again from the nearest open folder above it when it was closed.
  std::expected<int, Error> fd_at(std::size_t depth) {
    if (depth == 0) return m_root.get();
    Level& level = m_levels[depth - 1];
    if (level.fd) return level.fd.get();
    std::size_t from = depth - 1;
    while (from > 0 && !m_levels[from - 1].fd)
      --from;
    int base = from == 0 ? m_root.get() : m_levels[from - 1].fd.get();
    UniqueFd current;
    for (std::size_t i = from; i < depth; ++i) {
      int parent = current ? current.get() : base;
      int fd = ::openat(parent, m_levels[i].name.c_str(), kFolderFlags);
      if (fd < 0) return std::unexpected(failure_at(parent, m_levels[i].name, errno));
      current.reset(fd);
    }
    level.fd = std::move(current);
    ++m_open;
    trim();
    return level.fd.get();
  }

  // Closes the shallowest open folders (never the deepest) past the bound.
  void trim() {
    for (std::size_t i = 0; m_open > kMaxOpenFolders && i + 1 < m_levels.size(); ++i) {
      if (m_levels[i].fd) {
        m_levels[i].fd.reset();
        --m_open;
      }
    }
  }

  UniqueFd m_root;
  std::vector<Level> m_levels;
  std::size_t m_open = 0;
};

// Writes the entries that pass below one folder, reached through its descriptor.
class Unpacker {
 public:
  static Result<Unpacker> open(const std::filesystem::path& destination) {
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return AppError::io_errno(errno);
    return Unpacker(std::move(root));
  }

  Result<void> write(struct archive* reader, struct archive_entry* header, const Entry& entry,
                     const Policy& policy) {
    m_entry = &entry;
    m_policy = &policy;
    std::span<const std::string_view> c = entry.components;
    std::span<const std::string_view> parents = c.first(c.size() - 1);
    const std::string name(c.back());
    switch (entry.type) {
      case EntryType::Directory:
        return make_folder(parents, name);
      case EntryType::File:
        return write_file(reader, header, parents, name);
      case EntryType::Symlink:
        return make_symlink(parents, name, std::string(entry.link));
      case EntryType::Hardlink:
        return make_hardlink(parents, name);
      case EntryType::Other:
        break;
    }
    return policy.refuse(Refusal::Special, entry);
  }

 private:
  explicit Unpacker(UniqueFd root) : m_folders(std::move(root)), m_umask(fs::current_umask()) {}

  AppError failed(const FolderStack::Error& error) const {
    if (error.failure == FolderStack::Failure::Outside) {
      return m_policy->refuse(Refusal::Outside, *m_entry);
    }
    return AppError::io_errno(error.err);
  }

  Result<int> enter(std::span<const std::string_view> components) {
    auto fd = m_folders.enter(components);
    if (!fd.has_value()) return failed(fd.error());
    return *fd;
  }

  Result<void> make_folder(std::span<const std::string_view> parents, const std::string& name) {
    const int parent = VELMO_TRY(enter(parents));
    if (::mkdirat(parent, name.c_str(), 0777) == 0) return ok();
    if (errno != EEXIST) return AppError::io_errno(errno);
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return AppError::io_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) return ok();
    if (S_ISLNK(st.st_mode)) return m_policy->refuse(Refusal::Outside, *m_entry);
    return AppError::io_errno(ENOTDIR);
  }

  // Creates `name` with `create`; an existing entry of that name that is not a folder is
  // replaced, never written through.
  template <typename Create>
  static Result<int> replacing(int parent, const std::string& name, const Create& create) {
    int made = create();
    if (made < 0 && errno == EEXIST) {
      if (::unlinkat(parent, name.c_str(), 0) != 0) return AppError::io_errno(errno);
      made = create();
    }
    if (made < 0) return AppError::io_errno(errno);
    return made;
  }

  Result<void> write_file(struct archive* reader, struct archive_entry* header,
                          std::span<const std::string_view> parents, const std::string& name) {
    const int parent = VELMO_TRY(enter(parents));
    const mode_t mode = archive_entry_perm(header) & 0777;
    UniqueFd file(VELMO_TRY(replacing(parent, name, [&] {
      return ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    })));
    const la_int64_t written = VELMO_TRY(copy_data(reader, file.get()));
    // A sparse file's last hole is no data block.
    if (archive_entry_size_is_set(header) != 0 && written < archive_entry_size(header) &&
        ::ftruncate(file.get(), archive_entry_size(header)) != 0) {
      return AppError::io_errno(errno);
    }
    // The mode given at creation lost the bits the umask holds.
    if ((!m_umask || (mode & *m_umask) != 0) && ::fchmod(file.get(), mode) != 0) {
      return AppError::io_errno(errno);
    }
    if (archive_entry_mtime_is_set(header) != 0) {
      struct timespec times[2];
      times[0].tv_sec = archive_entry_mtime(header);
      times[0].tv_nsec = archive_entry_mtime_nsec(header);
      times[1] = times[0];
      if (::futimens(file.get(), times) != 0) return AppError::io_errno(errno);
    }
    return ok();
  }

  Result<void> make_symlink(std::span<const std::string_view> parents, const std::string& name,
                            const std::string& target) {
    const int parent = VELMO_TRY(enter(parents));
    auto made =
        replacing(parent, name, [&] { return ::symlinkat(target.c_str(), parent, name.c_str()); });
    if (!made.has_value()) return made.error();
    return ok();
  }

  Result<void> make_hardlink(std::span<const std::string_view> parents, const std::string& name) {
    const std::vector<std::string_view> target = path_components(m_entry->link);
    const std::string target_name(target.back());
    // The stack holds one way at a time: the target's folder is kept open by a copy.
    UniqueFd target_parent(
        ::fcntl(VELMO_TRY(enter(std::span(target).first(target.size() - 1))), F_DUPFD_CLOEXEC, 0));
    if (!target_parent) return AppError::io_errno(errno);
    const int parent = VELMO_TRY(enter(parents));
    auto made = replacing(parent, name, [&] {
      return ::linkat(target_parent.get(), target_name.c_str(), parent, name.c_str(), 0);
    });
    if (!made.has_value()) return made.error();
    return ok();
  }

  // The bytes written, up to the end of the last data block.
  static Result<la_int64_t> copy_data(struct archive* reader, int fd) {
    la_int64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return end;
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
      end = std::max(end, offset);
    }
  }

  FolderStack m_folders;
  std::optional<mode_t> m_umask;
  const Entry* m_entry = nullptr;
  const Policy* m_policy = nullptr;
};

// Takes the entries in archive order, judges each, and writes those that pass when an
// unpacker is given. The first refusal ends the run.
Result<void> read_entries(struct archive* reader, const Policy& policy, Unpacker* unpacker) {
  std::vector<std::string_view> components;
  for (;;) {
    struct archive_entry* header = nullptr;
    int r = archive_read_next_header(reader, &header);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(reader);
    Entry entry;
    entry.path = VELMO_TRY(entry_path(header));
    components = path_components(entry.path);
    entry.components = components;
    entry.type = entry_type(header);
    entry.link = entry_link(header, entry.type);
    if (VELMO_TRY(judge(entry, policy)) == Verdict::Skip) continue;
    if (unpacker != nullptr) {
      VELMO_TRY(unpacker->write(reader, header, entry, policy));
    } else if (archive_read_data_skip(reader) != ARCHIVE_OK) {
      return archive_error(reader);
    }
  }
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

Result<Verdict> judge(const Entry& entry, const Policy& policy) {
  if (!safe_relative(entry.components)) return policy.refuse(Refusal::UnsafePath, entry);
  if (VELMO_TRY(policy.judge(entry)) == Verdict::Skip) return Verdict::Skip;
  switch (entry.type) {
    case EntryType::Other:
      return policy.refuse(Refusal::Special, entry);
    case EntryType::Symlink:
      if (!leads_below(entry.link)) return policy.refuse(Refusal::LinkOutside, entry);
      break;
    case EntryType::Hardlink:
      if (!safe_relative(path_components(entry.link))) {
        return policy.refuse(Refusal::LinkOutside, entry);
      }
      break;
    case EntryType::Directory:
    case EntryType::File:
      break;
  }
  return Verdict::Write;
}

Result<void> extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     const Policy& policy) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  ArchiveReader reader = VELMO_TRY(new_reader());
  if (archive_read_open_fd(reader.get(), fd.get(), kReadBlock) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  Unpacker unpacker = VELMO_TRY(Unpacker::open(destination));
  return read_entries(reader.get(), policy, &unpacker);
}

Result<void> check(std::span<const std::uint8_t> archive, const Policy& policy) {
  ArchiveReader reader = VELMO_TRY(new_reader());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  return read_entries(reader.get(), policy, nullptr);
}

}  // namespace velmo::archive
