#pragma once

// Opening a link with the user's default application for it (the browser for a web link).
//
// The system implementation runs `xdg-open` with the link as its one argument and waits for it
// to finish. `xdg-open` returns once it has handed the link over; a handler it starts (the
// browser) keeps running on its own.

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/tasks.h"

namespace velmo::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Hands `url` to its default handler and waits at most `time_limit` for the opener to finish.
  // Fails (`Io`) when the opener cannot be started, reports an error, or runs past the limit;
  // an opener past its limit is stopped.
  virtual Result<void> open_url(const std::string& url, tasks::Clock::Duration time_limit) = 0;
};

// Runs `program` (an `xdg-open`) with the link as its one argument; the time limit runs on
// `clock`, which must outlive the opener.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::filesystem::path program = "/usr/bin/xdg-open",
                     tasks::Clock& clock = tasks::real_clock());

  Result<void> open_url(const std::string& url, tasks::Clock::Duration time_limit) override;

 private:
  std::filesystem::path m_program;
  tasks::Clock& m_clock;
};

// The system's opener; safe to use from any thread.
Opener& system_opener();

}  // namespace velmo::platform
