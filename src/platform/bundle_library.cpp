#include "platform/bundle_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace velmo::platform {

Result<std::filesystem::path> own_bundle() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return AppError::io("cannot find this program's path: " + std::string(std::strerror(errno)));
  }
  // The kernel's link names the program's real file, with every symbolic link resolved.
  const std::filesystem::path program(std::string(buf, static_cast<std::size_t>(n)));
  return program.parent_path().parent_path().parent_path();
}

Result<std::filesystem::path> bundled_library(std::string_view file) {
  return VELMO_TRY(own_bundle()) / "Contents" / "Frameworks" / std::string(file);
}

Result<const void*> load_library_entry(const std::filesystem::path& path, const char* symbol,
                                       unsigned revision) {
  if (!path.is_absolute()) {
    // A bare name would send the loader searching the library path.
    return AppError::invalid("the path of a bundle library is not absolute: " + path.string());
  }
  // Resolving every symbol now turns a broken installation into an error here rather than a
  // crash in the middle of the start.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return AppError::io("cannot load a bundle library: " +
                        std::string(why != nullptr ? why : path.string()));
  }
  const void* entry = ::dlsym(handle, symbol);
  if (entry == nullptr || *static_cast<const unsigned*>(entry) != revision) {
    ::dlclose(handle);
    return AppError::invalid("the library " + path.string() + " does not belong to this program");
  }
  return entry;
}

}  // namespace velmo::platform
