#include "platform/opener.h"

#include <optional>
#include <string>
#include <utility>

#include "core/process.h"

namespace velmo::platform {

XdgOpener::XdgOpener(std::filesystem::path program, tasks::Clock& clock)
    : m_program(std::move(program)), m_clock(clock) {}

Result<void> XdgOpener::open_url(const std::string& url, tasks::Clock::Duration time_limit) {
  process::Command command;
  command.argv = {m_program.string(), url};
  command.stdout_mode = process::Stream::Discard;
  command.stderr_mode = process::Stream::Discard;
  // Detached and never killed: without a desktop the opener is the browser's parent, waiting
  // in the foreground, and stopping it (or its group) closed the page the user was reading.
  std::optional<process::Completion> done =
      VELMO_TRY(process::run_detached(command, time_limit, m_clock));
  if (!done.has_value()) return ok();
  if (done->exit_code.has_value() && *done->exit_code != 0)
    return AppError::io(m_program.filename().string() + " exited with status " +
                        std::to_string(*done->exit_code));
  if (!done->exit_code.has_value())
    return AppError::io(m_program.filename().string() + " was ended by signal " +
                        std::to_string(done->signal.value_or(0)));
  return ok();
}

Opener& system_opener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace velmo::platform
