#pragma once

// The road between the page and native code, apart from the window itself: the registry of
// named commands, the one answer every call gets, per-call progress channels, and the scripts
// that carry events and channel messages into the page. Nothing here touches GTK, so all of it
// is unit tested; the webview shell supplies the transport.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace velmo::platform {

using Json = nlohmann::ordered_json;

// The global object the shell's bridge script defines in the page.
inline constexpr std::string_view kBridgeGlobal = "__VELMO_IPC__";
// A channel travels in the arguments as {"__velmoChannel": <id>}.
inline constexpr std::string_view kChannelKey = "__velmoChannel";

// The shell's own rejection texts, for calls that never reached a command body. A command
// reports them as AppError::invalid(text), whose display text is the text unchanged.
namespace shell_text {
std::string unknown_command(std::string_view command);
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail);
std::string state_not_ready(std::string_view command, std::string_view parameter);
std::string no_answer(std::string_view command);
std::string refused_origin();
std::string not_permitted(std::string_view command, std::string_view window);
std::string malformed_message(std::string_view detail);
}  // namespace shell_text

// What goes back to the page for one call: the JSON result, or the error's display text as one
// JSON string.
struct CommandAnswer {
  bool ok = false;
  std::string json;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// The answer handle of one call. Exactly one answer reaches the page: the first of resolve,
// fail or answer wins, later ones are ignored, and a handle dropped unanswered answers with
// the shell's no-answer text so the page's promise never hangs. Any thread may answer.
class CommandReply {
 public:
  using Sink = std::function<void(CommandAnswer)>;

  CommandReply(std::string command, Sink sink);
  CommandReply(CommandReply&& other) noexcept;
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void resolve(const Json& value);
  void fail(const AppError& error);
  void answer(const Result<Json>& result);
  bool answered() const { return !m_sink; }
  const std::string& command() const { return m_command; }

 private:
  void send(CommandAnswer answer);

  std::string m_command;
  Sink m_sink;
};

// Sends messages over one call's progress channel. Copies share the channel; messages sent
// from one thread reach the page's handler in the order sent. Messages for a page that has
// since been reloaded are dropped.
class ChannelSender {
 public:
  using Deliver = std::function<void(const Json& message)>;

  explicit ChannelSender(Deliver deliver) : m_deliver(std::move(deliver)) {}
  void send(const Json& message) const;

 private:
  Deliver m_deliver;
};

// One invocation as a command handler sees it.
class CommandCall {
 public:
  using ChannelOpener = std::function<ChannelSender(std::uint64_t id)>;

  // `args` must be a JSON object.
  CommandCall(std::string name, Json args, ChannelOpener opener);

  const std::string& name() const { return m_name; }
  const Json& args() const { return m_args; }

  // Reads the argument `key` as a channel reference; failures carry the shell's missing- and
  // invalid-argument texts.
  Result<ChannelSender> channel(std::string_view key) const;
  // The first argument that is a channel reference, when the call opened one.
  std::optional<ChannelSender> opened_channel() const;

 private:
  std::string m_name;
  Json m_args;
  ChannelOpener m_open;
};

// Runs on the main thread and answers before it returns.
using CommandHandler = std::function<Result<Json>(const CommandCall&)>;
// Runs on the main thread, must return quickly, and answers through the reply from any thread,
// now or later.
using AsyncCommandHandler = std::function<void(CommandCall, CommandReply)>;

// The named commands the page may call. Names match byte for byte. Registering a name again
// replaces its handler. Safe to use from any thread.
class CommandRegistry {
 public:
  void register_command(std::string name, CommandHandler handler);
  void register_async_command(std::string name, AsyncCommandHandler handler);
  bool contains(std::string_view name) const;

  // Runs the call's handler, or answers the shell's unknown-command text.
  void dispatch(CommandCall call, CommandReply reply) const;

 private:
  using Handler = std::variant<CommandHandler, AsyncCommandHandler>;

  mutable std::mutex m_mutex;
  std::map<std::string, Handler, std::less<>> m_handlers;
};

// One message the bridge script posts: {"cmd": name, "args": object}. Missing args read as {}.
struct CommandMessage {
  std::string name;
  Json args;
};
Result<CommandMessage> parse_command_message(std::string_view body);

// One post to the bridge's handler, {frame: <key>, message: <JSON text>}, which the handler takes
// only from the main frame's bridge (the one frame that knows `frame_key`) while the view shows a
// document of the page's origin (`from_page`). A post that fails either check is refused with
// the shell's refused-origin text before its message is read: a forged post costs the shell no
// more than WebKit's own unpacking of it, which comes before any handler. `frame` is the post's
// frame key when it has one as a string of the key's length; `message` reads the message text,
// nothing when it is not a string.
Result<CommandMessage> read_bridge_post(bool from_page, std::optional<std::string_view> frame,
                                        std::string_view frame_key,
                                        const std::function<std::optional<std::string>()>& message);

// The text handed back to the bridge for an answer: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}.
std::string answer_envelope(const CommandAnswer& answer);

// Scripts that deliver a native event or a channel message into the page. Their text is
// ASCII only, whatever the payload holds (invalid UTF-8 is replaced, never thrown on).
std::string event_script(std::string_view event, const Json& payload);
std::string channel_script(std::uint64_t channel, const Json& message);

// JSON text as the page receives it; invalid UTF-8 in strings is replaced.
std::string dump_json(const Json& value);

}  // namespace velmo::platform
