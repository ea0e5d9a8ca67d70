/*
 * Implements open. run logs the call, parses -a, --env and targets into a Request, then either
 * launches one application bundle or hands each target to xdg-open. launch_application finds the
 * bundle's executable through Info.plist, sets the user environment read from the launchd root and
 * then the --env pairs on the command, and spawns it detached with null streams. open_targets
 * turns each target without a URL scheme into an existing absolute path and runs xdg-open on each
 * in turn, stopping at the first failure. Errors come back as an Outcome that carries an exit code
 * and a newline-ended message.
 */
#include "open_tool.h"

#include <plist/plist.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "PlistBuddy/plist_tools.h"
#include "core/fs.h"
#include "core/process.h"
#include "launchd_state.h"

namespace velmo::open_tool {
namespace {

// 64 is the sysexits EX_USAGE status for a bad command line.
constexpr int kUsageExit = 64;
// How long xdg-open may take to say that it cannot open a target.
constexpr auto kHandOverLimit = std::chrono::seconds(2);

// Every message gets its trailing newline here, so callers pass it without one.
Outcome failure(int code, std::string message) {
  return Outcome{code, std::move(message) + "\n"};
}

Outcome usage() {
  return failure(kUsageExit,
                 "Usage: open [-a <application> [--env <name>=<value>]...] [<file or URL>...]");
}

// The parsed command line: application comes from -a, env holds the --env pairs in the order
// given, and targets holds each non-option argument.
struct Request {
  std::optional<std::string> application;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> targets;
};

// Whether `argument` starts with a URL scheme ("https:", "mailto:"): a letter, then letters,
// digits, "+", "-" or ".", then ":". One letter is not taken for a scheme.
bool has_scheme(std::string_view argument) {
  const std::size_t colon = argument.find(':');
  // For "mailto:x" the colon is at 6, so characters 1 to 5 are checked; "a:b" stops here because
  // its colon is at 1.
  if (colon == std::string_view::npos || colon < 2) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(argument[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = argument[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Searches PATH from left to right and returns the first executable regular file named program; an
// unset PATH gives none.
std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty fields and relative directories are skipped, so the current directory is never
    // searched.
    if (dir.empty() || dir.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    // An error from is_regular_file counts as not found; access tests execute permission for the
    // real user.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// CFBundleExecutable of the bundle's Info.plist; none when there is no such string (or the list
// is out of the bounds every stand-in reads property lists within).
std::optional<std::string> bundle_executable_name(const std::filesystem::path& app) {
  // A missing or unreadable Info.plist, a parse failure or a root that is not a dictionary all
  // give none, so the caller falls back to the bundle name.
  auto text = fs::read_file(app / "Contents" / "Info.plist");
  if (!text.has_value()) return std::nullopt;
  auto root = macos_tools::Plist::parse(*text);
  if (!root.has_value() || plist_get_node_type(root->root()) != PLIST_DICT) return std::nullopt;
  return macos_tools::plain_string(plist_dict_get_item(root->root(), "CFBundleExecutable"));
}

// Requires request.application to be set; run calls this only when it is.
Outcome launch_application(const Request& request) {
  const std::string& name = *request.application;
  const Outcome not_found = failure(1, "Unable to find application named '" + name + "'");
  // Names without a slash are not looked up anywhere, so "-a Foo" fails while "-a ./Foo.app" goes
  // on.
  if (name.find('/') == std::string::npos) return not_found;
  std::error_code ec;
  const std::filesystem::path app = std::filesystem::absolute(name, ec);
  if (ec || !std::filesystem::is_directory(app, ec)) return not_found;

  // A trailing slash, as in "/Apps/Foo.app/", leaves filename() empty, so the parent gives
  // "Foo.app" and the fallback executable is its stem, "Foo".
  std::filesystem::path bundle_name = app.filename();
  if (bundle_name.empty()) bundle_name = app.parent_path().filename();
  const std::string executable_name =
      bundle_executable_name(app).value_or(bundle_name.stem().string());
  // A slash would let the name leave Contents/MacOS, and an empty name would point at that folder
  // itself, so both are refused.
  if (executable_name.empty() || executable_name.find('/') != std::string::npos) {
    return failure(1, "The application " + name + " cannot be opened.");
  }
  const std::filesystem::path executable = app / "Contents" / "MacOS" / executable_name;

  // The launchd root must be found and the current user's environment read before anything is
  // spawned; either failure returns status 1 with no process started.
  auto root = launchd::Root::locate();
  if (!root.has_value()) return failure(1, "open: " + root.error().detail());
  auto user_environment = root->read_environment(::getuid());
  if (!user_environment.has_value()) {
    return failure(
        1, "open: the user environment is unreadable: " + user_environment.error().detail());
  }

  process::Command command;
  command.argv = {executable.string()};
  // The --env pairs are set after the user environment, so a --env value replaces a variable of
  // the same name from it.
  for (const auto& [variable, value] : *user_environment)
    command.env.set(variable, value);
  for (const auto& [variable, value] : request.env)
    command.env.set(variable, value);
  command.cwd = "/";
  command.stdin_mode = process::Stdin::Null;
  command.stdout_mode = process::Stream::Discard;
  command.stderr_mode = process::Stream::Discard;
  auto started = process::spawn_detached(command);
  if (!started.has_value()) {
    return failure(1, "The application " + name + " cannot be opened: " + started.error().detail());
  }
  return Outcome{};
}

// Stops at the first target that is missing or that xdg-open rejects; the targets before it have
// already been handed over.
Outcome open_targets(const Request& request) {
  const std::optional<std::filesystem::path> opener = find_on_path("xdg-open");
  if (!opener) return failure(1, "open: xdg-open was not found on PATH");
  for (const std::string& target : request.targets) {
    std::string argument = target;
    // A target without a scheme must be an existing file and is passed as an absolute path:
    // "notes.txt" run in /home/u becomes "/home/u/notes.txt".
    if (!has_scheme(target)) {
      std::error_code ec;
      const std::filesystem::path file = std::filesystem::absolute(target, ec);
      if (ec || !std::filesystem::exists(file, ec)) {
        return failure(1, "The file " + target + " does not exist.");
      }
      argument = file.string();
    }
    process::Command command;
    command.argv = {opener->string(), argument};
    command.stdin_mode = process::Stdin::Null;
    command.stdout_mode = process::Stream::Inherit;
    command.stderr_mode = process::Stream::Inherit;
    // open returns once the target is handed over. Without a desktop, xdg-open runs the viewer
    // in the foreground for as long as the user keeps it open: still running at the limit, it
    // has handed the target over, and it goes on in a session of its own.
    auto done = process::run_detached(command, kHandOverLimit);
    // done holds an error when xdg-open could not be run, is empty when it was still running at
    // the limit, and otherwise holds its finished status.
    if (!done.has_value()) return failure(1, "open: xdg-open: " + done.error().detail());
    // Only an xdg-open that finished without success is an error; one still running at the limit
    // counts as handed over.
    if (done->has_value() && !(*done)->success()) {
      return failure(1, "open: xdg-open could not open " + target);
    }
  }
  return Outcome{};
}

}  // namespace

Outcome run(std::span<const std::string> arguments) {
  // The call is logged before parsing, so rejected command lines are recorded too; when no launchd
  // root is found, logging is skipped.
  if (auto root = launchd::Root::locate(); root.has_value()) root->log_call("open", arguments);

  Request request;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Both options take the next argument as their value, even one that starts with "-"; a missing
    // value is a usage error.
    if (argument == "-a" || argument == "--env") {
      if (i + 1 >= arguments.size()) return usage();
      const std::string& value = arguments[++i];
      if (argument == "-a") {
        // A second -a is refused rather than replacing the first.
        if (request.application) return usage();
        request.application = value;
        continue;
      }
      const std::size_t equals = value.find('=');
      // Only the part before the first "=" must be a valid name; the value may be empty or hold
      // further "=", so "A=b=c" sets A to "b=c".
      if (equals == std::string::npos || !launchd::is_valid_name(value.substr(0, equals))) {
        return failure(kUsageExit, "open: --env takes <name>=<value>, not '" + value + "'");
      }
      request.env.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (argument.starts_with("-")) {
      return failure(kUsageExit, "open: unrecognized option " + argument);
    } else {
      request.targets.push_back(argument);
    }
  }
  // -a takes no targets, --env is allowed only with -a, and plain open needs at least one target.
  if (request.application) {
    if (!request.targets.empty()) return usage();
    return launch_application(request);
  }
  if (!request.env.empty() || request.targets.empty()) return usage();
  return open_targets(request);
}

}  // namespace velmo::open_tool
