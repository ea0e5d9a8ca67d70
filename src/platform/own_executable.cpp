/*
 * Names the running program's file by reading the /proc/self/exe link, failing with the system's
 * error text.
 */
#include "platform/own_executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace velmo::platform {

Result<std::filesystem::path> own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return AppError::io("cannot find this program's path: " + std::string(std::strerror(errno)));
  }
  // readlink writes no terminator, so the count n bounds the path text.
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace velmo::platform
