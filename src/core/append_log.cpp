/*
 * Appends timestamped lines to an optional file, dropping any line that cannot be written.
 */
#include "core/append_log.h"

#include <string>

#include "core/fs.h"
#include "core/time.h"

namespace velmo {

void AppendLog::write(std::string_view message) const {
  if (!m_file) return;
  // The file is opened anew on every write, so no descriptor is held between lines.
  auto fd = fs::open_own_file(*m_file, fs::OwnFileWrite::Append);
  if (!fd.has_value()) return;
  std::string line = std::to_string(time::unix_seconds(m_clock->utc_now()));
  line += ' ';
  line += message;
  line += '\n';
  static_cast<void>(fs::system_file_ops().write_all(fd->get(), line));
}

}  // namespace velmo
