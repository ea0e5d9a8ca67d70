/*
 * Makes Claude Desktop let go of a session before launcher mode continues it. release_desktop
 * repeats a round: desktop_engines snapshots the process table through ProcessView and keeps
 * engines under Claude Desktop's engine folders whose desktop entrypoint and session match; with
 * none left it succeeds. While desktop_is_replying judges the transcript mid-turn, from
 * reply_threshold on its tail and the file's age, it waits; otherwise stop_process terminates,
 * then kills, each engine. It gives up after 180 seconds, and Log records the steps in a rotated
 * file.
 */
#include "desktop_apps/claude_handoff_release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

// Checked once when the log opens: a larger file is renamed to claude-handoff.log.1, replacing any
// earlier one, and a fresh file starts.
constexpr std::uintmax_t kRotateAbove = 1'048'576;
// Only this much of the transcript's end is read to judge whether Claude Desktop is mid-turn.
constexpr std::int64_t kTailBytes = 524'288;
// Seconds, compared against the transcript's age: a file touched within 2 seconds after a finished
// turn, or within 599 seconds while a turn is still running, counts as Claude Desktop replying.
constexpr int kTurnOver = 2;
constexpr int kTurnRunning = 599;
constexpr auto kGiveUpAfter = seconds(180);
constexpr auto kWaitStep = seconds(1);
constexpr auto kStopGrace = seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

const json::ordered_json* member(const json::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json::ordered_json& object, std::string_view key) {
  const json::ordered_json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool contains_interrupt(const std::string* text) {
  return text != nullptr && text->find("[Request interrupted") != std::string::npos;
}

// A host session id of Claude Desktop: "local_" and then letters, digits, "_" and "-".
bool is_host_session_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 128 || !id.starts_with("local_")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The session a Claude Desktop session file names. The first file that can be read decides:
// without a session id in it, none.
std::optional<std::string> session_of_host_session(std::string_view host_session) {
  // Looks for "<host session>.json" two levels below claude-code-sessions; once one file is
  // readable, an invalid document or a missing cliSessionId gives none rather than trying further
  // folders.
  const std::string name = std::string(host_session) + ".json";
  for (const stdfs::path& root : desktop_data_roots()) {
    for (const stdfs::path& first : folder_entries(root / "claude-code-sessions")) {
      for (const stdfs::path& second : folder_entries(first)) {
        auto bytes = read_regular_file(second / name);
        if (!bytes) continue;
        auto document = json::parse(*bytes);
        if (!document.has_value()) return std::nullopt;
        const std::string* session = string_member(document->root(), "cliSessionId");
        if (session == nullptr) return std::nullopt;
        return *session;
      }
    }
  }
  return std::nullopt;
}

// The threshold a single transcript line gives, or none when it does not decide.
std::optional<int> line_threshold(std::string_view line) {
  // An assistant line always decides: running unless stop_reason is a string other than pause_turn
  // or tool_use. A user line is over when it mentions an interrupt, and running for a tool result,
  // a promptSource or turnOrigin member, or the continue prompt; any other line does not decide.
  auto document = json::parse(line);
  if (!document.has_value()) return std::nullopt;
  const json::ordered_json& entry = document->root();
  const std::string* type = string_member(entry, "type");
  if (type == nullptr) return std::nullopt;

  const json::ordered_json* message = member(entry, "message");
  if (*type == "assistant") {
    const std::string* stop_reason =
        message != nullptr ? string_member(*message, "stop_reason") : nullptr;
    const bool turn_over =
        stop_reason != nullptr && *stop_reason != "pause_turn" && *stop_reason != "tool_use";
    return turn_over ? kTurnOver : kTurnRunning;
  }
  if (*type != "user") return std::nullopt;

  const json::ordered_json* content = message != nullptr ? member(*message, "content") : nullptr;
  const bool is_array = content != nullptr && content->is_array();
  const std::string* content_text =
      content != nullptr && content->is_string() ? content->get_ptr<const std::string*>() : nullptr;
  // Interrupts are checked before tool results, so an interrupted tool result ends the turn.
  if (is_array && std::any_of(content->begin(), content->end(), content_text_mentions_interrupt)) {
    return kTurnOver;
  }
  if (contains_interrupt(content_text)) return kTurnOver;
  if (is_array && std::any_of(content->begin(), content->end(), [](const auto& block) {
        const std::string* block_type = string_member(block, "type");
        return block_type != nullptr && *block_type == "tool_result";
      })) {
    return kTurnRunning;
  }
  if (member(entry, "promptSource") != nullptr || member(entry, "turnOrigin") != nullptr) {
    return kTurnRunning;
  }
  if (content_text != nullptr && text::trim(*content_text) == "Continue from where you left off.") {
    return kTurnRunning;
  }
  return std::nullopt;
}

void log_session(const Log& log, std::string_view session, std::string_view what) {
  log.write("session " + std::string(session) + ": " + std::string(what));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log

Log Log::open(tasks::Clock& clock) {
  // Without discoverable app paths the log has no file; a failing create_directories is ignored,
  // and an unreadable size, as for a file not yet made, skips rotation.
  auto paths = AppPaths::discover();
  if (!paths.has_value()) return Log(AppendLog(std::nullopt, clock));
  const stdfs::path folder = paths->kestrin_dir / "logs";
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  stdfs::path file = folder / "claude-handoff.log";
  const auto size = stdfs::file_size(file, ec);
  if (!ec && size > kRotateAbove) {
    stdfs::rename(file, folder / "claude-handoff.log.1", ec);
  }
  return Log(AppendLog(std::move(file), clock));
}

void Log::write(std::string_view message) const {
  m_log.write("pid=" + std::to_string(::getpid()) + " " + std::string(message));
}

// ---------------------------------------------------------------------------------------------
// Process snapshot

bool ProcessView::refresh_all() {
  // Cleared first, so a failed listing leaves the view empty and answers false.
  m_processes.clear();
  auto listed = m_system->list(platform::ProcessDetail::Executable);
  if (!listed.has_value()) return false;
  for (platform::ProcessInfo& info : *listed) {
    const pid_t pid = info.pid;
    m_processes.insert_or_assign(pid, std::move(info));
  }
  return true;
}

bool ProcessView::refresh(pid_t pid, platform::ProcessDetail detail) {
  auto current = m_system->refresh(pid, detail);
  // A failed query keeps any cached entry and answers whether one exists. A vanished process, or a
  // pid now held by a process with another start time, drops the entry and answers false;
  // otherwise the fresh details replace it.
  if (!current.has_value()) return m_processes.contains(pid);
  auto known = m_processes.find(pid);
  if (!*current ||
      (known != m_processes.end() && known->second.start_time != (*current)->start_time)) {
    if (known != m_processes.end()) m_processes.erase(known);
    return false;
  }
  m_processes.insert_or_assign(pid, std::move(**current));
  return true;
}

const platform::ProcessInfo* ProcessView::find(pid_t pid) const {
  auto it = m_processes.find(pid);
  return it == m_processes.end() ? nullptr : &it->second;
}

Result<void> ProcessView::signal(pid_t pid, platform::Signal signal) {
  const platform::ProcessInfo* info = find(pid);
  // Unknown pids fail with ESRCH without reaching the table; for known ones the start time
  // recorded in the view goes along with the pid.
  if (info == nullptr) return AppError::io_errno(ESRCH);
  return m_system->send_signal_if_same(pid, info->start_time, signal);
}

// ---------------------------------------------------------------------------------------------
// Engines of Claude Desktop

std::optional<std::string> environment_value(const platform::Environment& environment,
                                             std::string_view name) {
  for (const platform::EnvironmentEntry& entry : environment) {
    // The first entry with the name wins, decoded lossily as UTF-8.
    if (entry.name == name) return text::from_utf8_lossy(entry.value);
  }
  return std::nullopt;
}

std::vector<FoundEngine> desktop_engines(ProcessView& view, std::string_view session,
                                         std::span<const pid_t> leave_out) {
  std::vector<FoundEngine> found;
  // Two passes: a listing with executables only picks the processes under the engine folders, and
  // only those are refreshed with full detail for their environment and arguments.
  if (!view.refresh_all()) return found;

  const std::vector<std::filesystem::path> roots = desktop_engine_roots_to_compare();
  std::vector<pid_t> candidates;
  for (const auto& [pid, info] : view.processes()) {
    if (std::find(leave_out.begin(), leave_out.end(), pid) != leave_out.end()) continue;
    if (info.executable && is_desktop_engine(*info.executable, roots)) candidates.push_back(pid);
  }

  static constexpr std::string_view kSession[] = {"--resume", "-r", "--session-id"};
  for (pid_t pid : candidates) {
    if (!view.refresh(pid, platform::ProcessDetail::Everything)) continue;
    const platform::ProcessInfo& info = *view.find(pid);
    if (!info.environment) continue;
    auto entrypoint = environment_value(*info.environment, "CLAUDE_CODE_ENTRYPOINT");
    if (!entrypoint || !entrypoint->starts_with("claude-desktop")) continue;

    std::optional<std::string> engine_session;
    auto host = environment_value(*info.environment, "CLAUDE_CODE_HOST_SESSION_ID");
    // The host session id, resolved through Claude Desktop's session file, takes precedence; the
    // --resume, -r or --session-id value is used only when that gives nothing, and an engine whose
    // session stays unknown is left alone.
    if (host && is_host_session_id(*host)) engine_session = session_of_host_session(*host);
    if (!engine_session) engine_session = flag_value(info.arguments, kSession);
    if (engine_session == session) found.push_back({info.start_time, pid});
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Reply state

bool content_text_mentions_interrupt(const json::ordered_json& block) {
  // Recurses through nested content arrays, so an interrupt notice inside a tool result's content
  // is found at any depth.
  if (contains_interrupt(string_member(block, "text"))) return true;
  const json::ordered_json* content = member(block, "content");
  if (content == nullptr) return false;
  if (content->is_string()) return contains_interrupt(content->get_ptr<const std::string*>());
  return content->is_array() &&
         std::any_of(content->begin(), content->end(), content_text_mentions_interrupt);
}

// Walks lines from the end so the newest deciding line wins: for "A\nB\n" the final line feed is
// dropped, then B is judged, then A. A tail with no deciding line counts as a finished turn.
int reply_threshold(std::string_view tail) {
  while (!tail.empty()) {
    std::size_t start = tail.rfind('\n', tail.size() - 1);
    // A final line feed ends the last line; it does not start an empty one.
    if (start == tail.size() - 1) {
      tail.remove_suffix(1);
      continue;
    }
    std::string_view line = start == std::string_view::npos ? tail : tail.substr(start + 1);
    tail = start == std::string_view::npos ? std::string_view() : tail.substr(0, start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto threshold = line_threshold(line)) return *threshold;
  }
  return kTurnOver;
}

std::optional<std::string> transcript_tail(const stdfs::path& transcript) {
  const fs::UniqueFd fd = open_regular_file(transcript);
  if (!fd) return std::nullopt;
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const std::int64_t size = st.st_size;
  // Reads from 512 KiB before the end, or from the start of a smaller file, up to whatever end the
  // file has when reading stops.
  const std::int64_t from = std::max<std::int64_t>(0, size - kTailBytes);
  if (::lseek(fd.get(), from, SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string tail = text::from_utf8_lossy(bytes);
  // A cut start lands mid-line, so everything up to the first line feed is dropped; with no line
  // feed the whole tail goes and the turn counts as over.
  if (size > kTailBytes) {
    const std::size_t newline = tail.find('\n');
    tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
  }
  return tail;
}

bool desktop_is_replying(const stdfs::path& transcript, tasks::Clock& clock) {
  std::error_code ec;
  const auto modified = stdfs::last_write_time(transcript, ec);
  // An unreadable time or one later than now counts as not replying, so the release goes on to
  // stop the engines.
  if (ec) return false;
  const auto modified_utc = std::chrono::file_clock::to_sys(modified);
  const auto now = clock.utc_now();
  if (modified_utc > now) return false;
  // Whole seconds, truncated: modified 3.9 s ago after an end_turn reply gives age 3 against
  // threshold 2, not replying; after a tool_use reply the threshold is 599, so it is replying.
  const auto age = std::chrono::duration_cast<seconds>(now - modified_utc).count();

  auto tail = transcript_tail(transcript);
  const int threshold = tail ? reply_threshold(*tail) : kTurnOver;
  return age <= threshold;
}

// ---------------------------------------------------------------------------------------------
// Releasing

void stop_process(ProcessView& view, pid_t pid, tasks::Clock& clock, std::stop_token stop) {
  // Terminate first, and Kill at once if that signal fails. The pid is then polled every 100 ms
  // until a refresh reports it gone, the stop token fires, or 5 seconds pass and Kill is sent
  // without waiting further.
  if (view.find(pid) == nullptr) return;
  if (!view.signal(pid, platform::Signal::Terminate).has_value()) {
    static_cast<void>(view.signal(pid, platform::Signal::Kill));
  }
  const auto deadline = clock.now() + kStopGrace;
  for (;;) {
    if (clock.now() >= deadline) {
      if (view.find(pid) != nullptr) static_cast<void>(view.signal(pid, platform::Signal::Kill));
      return;
    }
    if (tasks::sleep_for(clock, kStopPoll, stop) == tasks::WaitResult::Stopped) return;
    if (!view.refresh(pid, platform::ProcessDetail::Executable)) return;
  }
}

Result<void> release_desktop(std::string_view session, const Log& log, const Context& context,
                             std::stop_token stop) {
  tasks::Clock& clock = *context.clock;
  const auto started = clock.now();
  ProcessView view(*context.processes);
  const pid_t self[] = {::getpid()};
  bool waiting_logged = false;
  bool stopped_before = false;

  auto give_up = [&]() -> Result<void> {
    log_session(log, session, "Claude Desktop still replying, giving up");
    return AppError::desktop_app(std::string(kStillReplying));
  };

  for (;;) {
    const std::vector<FoundEngine> engines = desktop_engines(view, session, self);
    // Success as soon as no engine of Claude Desktop holds the session, whether it exited by
    // itself or was stopped.
    if (engines.empty()) return ok();

    auto transcript = find_transcript(session);
    const bool replying = transcript && desktop_is_replying(*transcript, clock);
    const bool timed_out = clock.now() - started >= kGiveUpAfter;
    if (replying) {
      // While Claude Desktop replies the loop only waits, one second at a time, logging the wait
      // once; past 180 seconds it gives up with kStillReplying.
      if (timed_out) return give_up();
      if (!waiting_logged) {
        log_session(log, session, "waiting for Claude Desktop's turn");
        waiting_logged = true;
      }
      if (tasks::sleep_for(clock, kWaitStep, stop) == tasks::WaitResult::Stopped) return ok();
      continue;
    }

    // Engines that survive being stopped (or keep coming back) would otherwise hold the phone's
    // message for ever.
    if (stopped_before && timed_out) return give_up();
    // The first stopping round always happens, even past the time limit; only a later round after
    // the limit gives up.
    stopped_before = true;
    for (const FoundEngine& engine : engines) {
      log_session(log, session, "stopping Claude Desktop engine " + std::to_string(engine.pid));
      stop_process(view, engine.pid, clock, stop);
      if (stop.stop_requested()) return ok();
    }
  }
}

}  // namespace velmo::claude_handoff
