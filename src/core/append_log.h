#pragma once

// A log of the application's own: one line per message, "<unix seconds> <message>", appended to
// one file that nothing reads back. A line is never worth a failure or a wait, so one that cannot
// be written is dropped: without a file, when the file cannot be opened, or when something other
// than a regular file stands in its place (a FIFO is not waited on). The file is created 0666
// before the umask and written only as a file of the application's own (`fs::open_own_file`):
// a symbolic link in its place is replaced, never followed. The stamp is the clock's UTC time.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/tasks.h"

namespace velmo {

class AppendLog {
 public:
  // Writes nothing.
  AppendLog() = default;
  explicit AppendLog(std::optional<std::filesystem::path> file,
                     tasks::Clock& clock = tasks::real_clock())
      : m_file(std::move(file)), m_clock(&clock) {}

  void write(std::string_view message) const;
  const std::optional<std::filesystem::path>& file() const { return m_file; }

 private:
  std::optional<std::filesystem::path> m_file;
  tasks::Clock* m_clock = &tasks::real_clock();
};

}  // namespace velmo
