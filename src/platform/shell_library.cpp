#include "platform/shell_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace velmo::platform {

Result<std::filesystem::path> bundled_shell_library() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return AppError::io("cannot find this program's path: " + std::string(std::strerror(errno)));
  }
  // The kernel's link names the program's real file, with every symbolic link resolved.
  const std::filesystem::path program(std::string(buf, static_cast<std::size_t>(n)));
  return program.parent_path().parent_path() / "Frameworks" / kShellLibraryFile;
}

Result<CreateShell> load_shell_library(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    // A bare name would send the loader searching the library path.
    return AppError::invalid("the window library's path is not absolute: " + path.string());
  }
  // Resolving every symbol now turns a broken installation into an error here rather than a
  // crash in the middle of the window's start.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return AppError::io("cannot load the window library: " +
                        std::string(why != nullptr ? why : path.string()));
  }
  const auto* entry = static_cast<const ShellLibraryEntry*>(::dlsym(handle, kShellLibrarySymbol));
  if (entry == nullptr || entry->revision != kShellLibraryRevision || entry->create == nullptr) {
    ::dlclose(handle);
    return AppError::invalid("the window library " + path.string() +
                             " does not belong to this program");
  }
  return entry->create;
}

}  // namespace velmo::platform
