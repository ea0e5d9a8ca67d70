/*
 * Carries calls and answers between the page and native code. A bridge post is checked by
 * read_bridge_post, parsed by parse_command_message into a name and an args object, then passed to
 * CommandRegistry::dispatch along with a CommandReply. For a synchronous handler, dispatch turns
 * its Result into the answer at once; an asynchronous handler takes the reply and answers later
 * from any thread. Each CommandReply forwards at most one CommandAnswer to its sink, and
 * answer_envelope wraps that answer for the bridge. event_script and channel_script build
 * ASCII-only calls into the bridge global.
 */
#include "platform/shell_commands.h"

#include <limits>
#include <utility>

namespace velmo::platform {

namespace shell_text {

std::string unknown_command(std::string_view command) {
  return "unknown command: " + std::string(command);
}

std::string missing_argument(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": missing argument `" + std::string(key) + "`";
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return "command " + std::string(command) + ": invalid argument `" + std::string(key) +
         "`: " + std::string(detail);
}

std::string state_not_ready(std::string_view command, std::string_view parameter) {
  return "command " + std::string(command) + ": `" + std::string(parameter) +
         "` is not available yet";
}

std::string no_answer(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

std::string refused_origin() {
  return "command refused: only the application's own page may call commands";
}

std::string not_permitted(std::string_view command, std::string_view window) {
  return "command " + std::string(command) + " is not allowed in window " + std::string(window);
}

std::string malformed_message(std::string_view detail) {
  return "malformed command message: " + std::string(detail);
}

}  // namespace shell_text

// Invalid UTF-8 is replaced rather than thrown on, and non-ASCII is kept as is; answer_envelope
// later splices this text in unparsed.
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// ASCII-only JSON is also a valid JavaScript expression: no raw U+2028/U+2029 or other
// characters that a script source could trip on.
std::string dump_ascii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Channel ids come from a JavaScript counter, so they stay within the exactly representable
// integers.
constexpr std::uint64_t kMaxChannelId = (std::uint64_t{1} << 53) - 1;

// Accepts only an object with exactly one member, kChannelKey, holding an integer in 1..2^53−1:
// {"__velmoChannel": 7} gives 7, while 0, -3, 7.5 or an extra key give nothing.
std::optional<std::uint64_t> channel_id(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kChannelKey);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  // A signed value is checked as signed first, so a negative one is refused here instead of being
  // converted to a large unsigned number.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() <= 0) return std::nullopt;
  const auto id = it->get<std::uint64_t>();
  if (id == 0 || id > kMaxChannelId) return std::nullopt;
  return id;
}

}  // namespace

CommandReply::CommandReply(std::string command, Sink sink)
    : m_command(std::move(command)), m_sink(std::move(sink)) {}

CommandReply::CommandReply(CommandReply&& other) noexcept
    : m_command(std::move(other.m_command)), m_sink(std::exchange(other.m_sink, nullptr)) {}

// A reply still pending in this object is answered with the no-answer text before being
// overwritten, so its page promise does not hang.
CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    if (m_sink) send({false, AppError::invalid(shell_text::no_answer(m_command)).to_json()});
    m_command = std::move(other.m_command);
    // Nulling the source's sink keeps its destructor from sending a second, spurious no-answer.
    m_sink = std::exchange(other.m_sink, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() {
  // Runs only when no resolve, fail or answer happened and the reply was not moved from.
  if (m_sink) send({false, AppError::invalid(shell_text::no_answer(m_command)).to_json()});
}

void CommandReply::resolve(const Json& value) {
  send({true, dump_json(value)});
}

void CommandReply::fail(const AppError& error) {
  send({false, error.to_json()});
}

void CommandReply::answer(const Result<Json>& result) {
  if (result.has_value()) {
    resolve(*result);
  } else {
    fail(result.error());
  }
}

void CommandReply::send(CommandAnswer answer) {
  if (!m_sink) return;
  // Cleared before the call so that a sink which drops this reply cannot answer twice.
  auto sink = std::exchange(m_sink, nullptr);
  sink(std::move(answer));
}

void ChannelSender::send(const Json& message) const {
  if (m_deliver) m_deliver(message);
}

CommandCall::CommandCall(std::string name, Json args, ChannelOpener opener)
    : m_name(std::move(name)), m_args(std::move(args)), m_open(std::move(opener)) {}

Result<ChannelSender> CommandCall::channel(std::string_view key) const {
  auto it = m_args.find(key);
  if (it == m_args.end()) return AppError::invalid(shell_text::missing_argument(m_name, key));
  auto id = channel_id(*it);
  if (!id.has_value()) {
    return AppError::invalid(shell_text::invalid_argument(m_name, key, "expected a channel"));
  }
  // The reference is still validated, but with no opener the returned sender's send does nothing.
  if (!m_open) return ChannelSender(nullptr);
  return m_open(*id);
}

std::optional<ChannelSender> CommandCall::opened_channel() const {
  // Json is ordered_json, so "first" means first in the arguments' order as received.
  for (const auto& [key, value] : m_args.items()) {
    if (auto id = channel_id(value)) {
      if (!m_open) return ChannelSender(nullptr);
      return m_open(*id);
    }
  }
  return std::nullopt;
}

void CommandRegistry::register_command(std::string name, CommandHandler handler) {
  std::scoped_lock lock(m_mutex);
  // Either variant alternative can replace the other under the same name.
  m_handlers.insert_or_assign(std::move(name), Handler(std::move(handler)));
}

void CommandRegistry::register_async_command(std::string name, AsyncCommandHandler handler) {
  std::scoped_lock lock(m_mutex);
  m_handlers.insert_or_assign(std::move(name), Handler(std::move(handler)));
}

bool CommandRegistry::contains(std::string_view name) const {
  std::scoped_lock lock(m_mutex);
  return m_handlers.find(name) != m_handlers.end();
}

void CommandRegistry::dispatch(CommandCall call, CommandReply reply) const {
  std::optional<Handler> handler;
  {
    // The handler runs outside the lock: it may register commands or dispatch again.
    std::scoped_lock lock(m_mutex);
    auto it = m_handlers.find(call.name());
    // The handler is copied, so re-registering the name while it runs cannot destroy the running
    // function.
    if (it != m_handlers.end()) handler = it->second;
  }
  if (!handler.has_value()) {
    reply.fail(AppError::invalid(shell_text::unknown_command(call.name())));
    return;
  }
  if (auto* sync = std::get_if<CommandHandler>(&*handler)) {
    // The reply is answered before dispatch returns; its destructor then finds it answered and
    // sends nothing more.
    reply.answer((*sync)(call));
    return;
  }
  // Ownership of the reply passes to the handler; if it drops the reply unanswered, the destructor
  // answers with the no-answer text.
  std::get<AsyncCommandHandler> (*handler)(std::move(call), std::move(reply));
}

Result<CommandMessage> parse_command_message(std::string_view body) {
  // With exceptions off, bad input yields a discarded value instead of a throw.
  Json message = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return AppError::invalid(shell_text::malformed_message("not JSON"));
  if (!message.is_object()) {
    return AppError::invalid(shell_text::malformed_message("not an object"));
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return AppError::invalid(shell_text::malformed_message("no command name"));
  }
  CommandMessage parsed{cmd->get<std::string>(), Json::object()};
  auto args = message.find("args");
  // "args": null reads the same as missing args, leaving the empty object.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return AppError::invalid(
          shell_text::invalid_argument(parsed.name, "args", "expected an object"));
    }
    parsed.args = std::move(*args);
  }
  return parsed;
}

Result<CommandMessage> read_bridge_post(
    bool from_page, std::optional<std::string_view> frame, std::string_view frame_key,
    const std::function<std::optional<std::string>()>& message) {
  // An empty frame_key refuses every post, so a post with an empty frame key can never match it.
  if (!from_page || !frame.has_value() || frame_key.empty() || *frame != frame_key) {
    return AppError::invalid(shell_text::refused_origin());
  }
  // The message is read only after both checks pass.
  const std::optional<std::string> body = message();
  if (!body.has_value()) return AppError::invalid(shell_text::malformed_message("not a string"));
  return parse_command_message(*body);
}

// For example {true, "42"} gives {"ok":true,"value":42}, and {false, "\"boom\""} gives
// {"ok":false,"error":"boom"}.
std::string answer_envelope(const CommandAnswer& answer) {
  // The answer's JSON was produced by dump_json, so it is spliced in without a second parse.
  return std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
         answer.json + "}";
}

// The event name is JSON-escaped too, so quotes in it cannot break out of the string: event
// "ready" with {"a":1} gives window.__VELMO_IPC__.__event("ready",{"a":1}).
std::string event_script(std::string_view event, const Json& payload) {
  return std::string("window.") + std::string(kBridgeGlobal) + ".__event(" +
         dump_ascii(Json(std::string(event))) + "," + dump_ascii(payload) + ")";
}

// The channel id is written as a bare decimal integer, such as
// window.__VELMO_IPC__.__channel(7,{...}).
std::string channel_script(std::uint64_t channel, const Json& message) {
  return std::string("window.") + std::string(kBridgeGlobal) + ".__channel(" +
         std::to_string(channel) + "," + dump_ascii(message) + ")";
}

}  // namespace velmo::platform
