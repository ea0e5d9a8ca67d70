#include "platform/bundle_library.h"

#include <dlfcn.h>

#include <string>

#include "platform/own_executable.h"

namespace velmo::platform {

Result<std::filesystem::path> own_bundle() {
  const std::filesystem::path program = VELMO_TRY(own_executable());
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
