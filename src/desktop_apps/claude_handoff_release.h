#pragma once

// Launcher mode: the hand-off log, and taking a conversation from Claude Desktop.
//
// Claude Desktop runs its own Claude Code engines on the conversations open in it. Before a
// phone message goes into one of them, launcher mode finds those engines by their environment
// and command line, waits while Claude Desktop is still replying (judged from the transcript),
// and stops them. The supervisor of a conversation run uses the same detection to notice that
// Claude Desktop has opened the conversation again.
//
// Every time limit here reads the context's clock. A process is only ever signalled while its
// id still belongs to the process that was found (its start time is checked), so an id that
// the system has handed to a new process is never hit.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/append_log.h"
#include "core/error.h"
#include "core/json.h"
#include "core/tasks.h"
#include "desktop_apps/claude_handoff.h"
#include "platform/process_table.h"

namespace velmo::claude_handoff {

inline constexpr std::string_view kStillReplying =
    "电脑上的 Claude 正在回复这条对话，请等它结束后再发送。";

// The hand-off log, "logs/claude-handoff.log" in the runtime home, an `AppendLog` whose
// messages start "pid=<pid> "; without the application folders nothing is written at all.
// Several handles may write at once; a line is written in one call, but lines may still
// interleave.
class Log {
 public:
  // Creates the log folder and moves a log larger than 1 MiB to "claude-handoff.log.1". Never
  // fails.
  static Log open(tasks::Clock& clock = tasks::real_clock());

  void write(std::string_view message) const;
  const std::optional<std::filesystem::path>& path() const { return m_log.file(); }

 private:
  explicit Log(AppendLog log) : m_log(std::move(log)) {}

  AppendLog m_log;
};

// One caller's snapshot of the process table: what it found, refreshed process by process. A
// process whose id comes back with another start time counts as gone.
class ProcessView {
 public:
  explicit ProcessView(platform::ProcessTable& system) : m_system(&system) {}

  // Replaces the snapshot with every live process (executable and start time). False when the
  // table cannot be read; the snapshot is then empty.
  bool refresh_all();
  // Reads one process again at `detail`. False (and dropped) when it is gone; an error reading
  // it keeps what was known.
  bool refresh(pid_t pid, platform::ProcessDetail detail);
  const platform::ProcessInfo* find(pid_t pid) const;
  const std::map<pid_t, platform::ProcessInfo>& processes() const { return m_processes; }
  // Sends a signal to a process of the snapshot, checked against its start time.
  Result<void> signal(pid_t pid, platform::Signal signal);

 private:
  platform::ProcessTable* m_system;
  std::map<pid_t, platform::ProcessInfo> m_processes;
};

// A Claude Desktop engine on the wanted session.
struct FoundEngine {
  std::int64_t start_time = 0;
  pid_t pid = 0;

  friend bool operator==(const FoundEngine&, const FoundEngine&) = default;
};

// The value of `name` in a process environment, decoded lossily as UTF-8.
std::optional<std::string> environment_value(const platform::Environment& environment,
                                             std::string_view name);

// Claude Desktop's engines on `session`: processes (other than `leave_out`) whose executable
// lies in an engine folder, whose `CLAUDE_CODE_ENTRYPOINT` starts with "claude-desktop", and
// whose session (from Claude Desktop's session file, else from "--resume"/"-r"/"--session-id")
// is exactly `session`.
std::vector<FoundEngine> desktop_engines(ProcessView& view, std::string_view session,
                                         std::span<const pid_t> leave_out);

// Whether a content block's text, or any text nested in its content, mentions an interrupted
// request.
bool content_text_mentions_interrupt(const json::ordered_json& block);

// How long (whole seconds since the transcript last changed) Claude Desktop may still be
// replying, judged from the last deciding line of `tail` (lossily decoded text): 2 when the
// turn is over or was interrupted, 599 while a turn runs or a tool result waits for an answer.
int reply_threshold(std::string_view tail);
// The last 512 KiB of a transcript as text, the cut first line dropped; none when it cannot be
// read.
std::optional<std::string> transcript_tail(const std::filesystem::path& transcript);
// Whether Claude Desktop is replying on the transcript now.
bool desktop_is_replying(const std::filesystem::path& transcript, tasks::Clock& clock);

// Stops one process of the snapshot: SIGTERM, then every 100 ms a look whether it is gone, and
// SIGKILL once 5 s have passed. A process not in the snapshot is left alone. Returns early
// when `stop` is triggered.
void stop_process(ProcessView& view, pid_t pid, tasks::Clock& clock, std::stop_token stop = {});

// Takes the session from Claude Desktop: stops its engines on the session, waiting in 1 s steps
// while Claude Desktop is still replying. Gives up with kStillReplying (as a `DesktopApp` error)
// once 180 s have passed since the call began and Claude Desktop is still replying, or still
// has engines on the session that would not stop. A triggered `stop` ends the wait early with
// success.
Result<void> release_desktop(std::string_view session, const Log& log, const Context& context,
                             std::stop_token stop = {});

}  // namespace velmo::claude_handoff
