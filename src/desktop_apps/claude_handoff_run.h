#pragma once

// Launcher mode: a streamed conversation between the agent runtime and the engine.
//
// With "--input-format stream-json" launcher mode runs the engine as its child and stands
// between the runtime and it, moving lines both ways byte for byte as they come
// (claude_handoff_stream.h). Around that it takes the
// conversation from Claude Desktop before phone messages, lets a conversation of Claude
// Desktop use Claude Desktop's provider, and hands the conversation back (stops the engine)
// when the phone side is idle and Claude Desktop or another client has taken it up.
//
// Threads of one run: the main thread (spawns and waits for the engine), the input forwarder
// (runtime to engine), the output reader (engine to runtime) and the supervisor. The forwarded
// signals (SIGTERM, SIGINT, SIGHUP) are blocked in the worker threads, so their handler runs on
// the main thread only; that thread clears `CHILD_PID` before it reaps the engine, so a signal
// is never forwarded to an id the system may have given to another process. SIGPIPE is ignored
// for the length of the run (a reader that went away is a write error, not the end of the
// launcher) and reset to its default in the engine; SIGCHLD has its default action for the run,
// whatever the launcher inherited, so that the engine's code can be read.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/tasks.h"
#include "desktop_apps/claude_handoff.h"
#include "desktop_apps/claude_handoff_release.h"
#include "desktop_apps/claude_handoff_stream.h"

namespace velmo::claude_handoff {

// The engine's process id while it runs, 0 before it is spawned and once it has ended. Read by
// the signal handler.
extern std::atomic<std::int32_t> CHILD_PID;

// The state one conversation run shares between its threads.
class Shared {
 public:
  Shared(tasks::Clock::TimePoint started, std::optional<std::string> session)
      : m_last_activity(started), m_session(std::move(session)) {}

  // When the last line arrived from the runtime (at first: when the engine started).
  tasks::Clock::TimePoint last_activity() const;
  void set_last_activity(tasks::Clock::TimePoint at);

  // The conversation's session id: the one the run began with, replaced by the engine's
  // start-up record.
  std::optional<std::string> session() const;
  void set_session(std::string session);

  // The engine works on a phone message: set by a "user" line going in, cleared by a "result"
  // line coming out.
  std::atomic<bool> busy{false};
  // The supervisor handed the conversation back.
  std::atomic<bool> handed_back{false};

 private:
  mutable std::mutex m_activity_mutex;
  tasks::Clock::TimePoint m_last_activity;
  mutable std::mutex m_session_mutex;
  std::optional<std::string> m_session;
};

// Follows a session's transcript and reports who writes to it.
class TranscriptFollower {
 public:
  explicit TranscriptFollower(std::optional<std::string> own) : own_entrypoint(std::move(own)) {}

  // `CLAUDE_CODE_ENTRYPOINT` of this process when it is set and UTF-8: the engine inherits it
  // and writes it into the transcript.
  static std::optional<std::string> own_entrypoint_from_environment();

  // The `entrypoint` texts of the lines completed since the previous call, in file order. The
  // transcript is looked for until found and then kept; what it held when it was found is never
  // examined. A file that shrank (cut or replaced) is followed from its new end.
  std::vector<std::string> new_entrypoints(std::string_view session);

  // The entrypoint the run's own engine writes, once known.
  std::optional<std::string> own_entrypoint;

 private:
  std::string m_pending;
  std::optional<std::filesystem::path> m_path;
  std::uint64_t m_offset = 0;
};

// Why, and on which session, the supervisor hands the conversation back.
struct HandBack {
  std::string session;
  std::string_view reason;  // "another client wrote" or "Claude Desktop opened it"
};

// The supervisor's decisions, one pass at a time.
class Supervisor {
 public:
  // `start_time` is when the engine started, in whole UNIX seconds: a Claude Desktop engine
  // started before it is not a reason to hand back.
  Supervisor(std::shared_ptr<Shared> shared, pid_t engine, std::int64_t start_time, Log log,
             const Context& context);

  // One look: a hand-back when the engine is idle for more than 2 s and another client wrote to
  // the transcript or Claude Desktop opened the session since the run began.
  std::optional<HandBack> pass();
  // Logs, marks the run handed back and stops the engine (SIGTERM, SIGKILL after 5 s).
  void hand_back(const HandBack& hand_back, std::stop_token stop = {});

 private:
  std::shared_ptr<Shared> m_shared;
  pid_t m_engine;
  std::int64_t m_start_time;
  Log m_log;
  Context m_context;
  ProcessView m_view;
  TranscriptFollower m_follower;
  bool m_another_writer = false;
};

// A pass every 2 s until it hands the conversation back or `stop` is triggered.
void supervise(std::shared_ptr<Shared> shared, pid_t engine, std::int64_t start_time, Log log,
               const Context& context, std::stop_token stop);

// The handler of SIGTERM, SIGINT and SIGHUP during a run: the same signal to the engine.
void forward_signal(int signal);

// Runs one streamed conversation and answers the exit code: the engine's code; else 0 when it
// was handed back and 1 otherwise (ended by a signal, or not waited for). 1 without starting
// the engine when Claude Desktop keeps replying on `session`; 126 when the engine cannot be
// started.
int run_conversation(const std::filesystem::path& engine, std::vector<std::string> args,
                     std::optional<std::string> session, const Context& context = {});

}  // namespace velmo::claude_handoff
