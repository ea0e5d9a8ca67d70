#pragma once

// The file this process was started from.

#include <filesystem>

#include "core/error.h"

namespace velmo::platform {

// The running program's own file, as the kernel names it: every symbolic link resolved, and
// nothing outside the process (the environment, the working folder, argv[0]) able to change
// the answer. Io when the system does not tell.
Result<std::filesystem::path> own_executable();

}  // namespace velmo::platform
