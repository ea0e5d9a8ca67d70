#pragma once

// Opening a link with the user's default application for it (the browser for a web link).
//
// The system implementation runs `xdg-open` with the link as its one argument, in a session of
// its own. `xdg-open` usually returns once it has handed the link over; without a desktop it
// runs the browser in the foreground and lasts as long as the browser does. Either way nothing
// it started is ever stopped from here: the browser belongs to the user.

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/tasks.h"

namespace velmo::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Hands `url` to its default handler and waits at most `time_limit` for the opener to finish.
  // Fails (`Io`) when the opener cannot be started, or ends with an error within the limit. An
  // opener still running at the limit has handed the link over (it runs what shows it): the
  // call succeeds, and the opener is left running.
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
