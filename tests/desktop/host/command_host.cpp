// velmo-command-host: the application's shared state, setup and command table, run in a shell
// without a window system, driven through JSON lines. For black-box tests only.
//
//   velmo-command-host [--resources DIR] [LINK...]
//
// LINKs are the deep links the application was "opened with". The test hooks (VELMO_TEST_*,
// hooks/test_hooks.h) apply; without VELMO_TEST_TOOLS_DIR the stand-ins of the build's bundle
// are used. Each input line is one JSON object:
//   {"id": <any>, "cmd": <name>, "args": {...}}   a page command; channel arguments as the page
//                                                  passes them ({"__velmoChannel": <n>})
//   {"tray": <item id>}                            a click on the tray's menu item
//   {"open_urls": [<link>, ...]}                   links that arrive while running
//   {"second_launch": [<arg>, ...]}                a later launch of the application
//   {"close": <window label>}                      a close request of a window
// Lines nested deeper than the application's JSON readers allow are refused with an error line.
// Each output line is one JSON object: {"ready": true} once setup has run, the answer
// {"id": <id>, "ok": true, "value": ...} or {"id": <id>, "ok": false, "error": "<text>"}, and
// the shell's observations (headless/headless_shell.h), among them the events the page would
// receive. {"close": <label>, "action": "prevent" | "close"} answers a close request. The
// process ends with the application's exit code when it quits, and with 0 when its input ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "desktop/application.h"
#include "headless/headless_shell.h"
#include "hooks/test_hooks.h"

namespace {

using namespace velmo;
using platform::Json;

std::mutex g_output;

void print(const Json& line) {
  const std::string text = platform::dump_json(line) + "\n";
  std::scoped_lock lock(g_output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void handle_line(testing::HeadlessShell& shell, const std::string& text) {
  // Read as the application's own readers read, within their nesting limit: the copies below
  // recurse, and a line nested thousands deep would exhaust the stack.
  auto document = json::parse(text);
  if (!document.has_value()) {
    print(Json{{"error", "unreadable input: " + document.error().detail()}});
    return;
  }
  Json input = std::move(*document).take_root();
  if (!input.is_object()) {
    print(Json{{"error", "not a JSON object: " + text}});
    return;
  }
  if (input.contains("cmd")) {
    Json id = input.value("id", Json());
    std::string name = input["cmd"].is_string() ? input["cmd"].get<std::string>() : "";
    Json args = input.value("args", Json::object());
    if (!args.is_object()) args = Json::object();
    platform::CommandReply reply(name, [id](platform::CommandAnswer answer) {
      Json value = Json::parse(answer.json, nullptr, false);
      print(answer.ok ? Json{{"id", id}, {"ok", true}, {"value", value}}
                      : Json{{"id", id}, {"ok", false}, {"error", value}});
    });
    platform::CommandCall call(std::move(name), std::move(args), shell.channel_opener());
    // Calls reach the dispatcher on the shell's main thread, as the window's do.
    shell.post([&shell, call = std::move(call), reply = std::move(reply)]() mutable {
      shell.commands().dispatch(std::move(call), std::move(reply));
    });
  } else if (input.contains("tray") && input["tray"].is_string()) {
    shell.post([&shell, item = input["tray"].get<std::string>()] {
      static_cast<void>(shell.click_tray_item("main-tray", item));
    });
  } else if (input.contains("open_urls")) {
    const Json links = input["open_urls"];
    // A notification that is not a list of texts is dropped, as the deep-link facility's is.
    std::vector<std::string> list;
    if (!links.is_array()) return;
    for (const auto& link : links) {
      if (!link.is_string()) return;
      list.push_back(link.get<std::string>());
    }
    shell.post([&shell, list = std::move(list)] { shell.deliver_open_urls(list); });
  } else if (input.contains("second_launch")) {
    platform::LaunchRequest launch;
    for (const auto& arg : input["second_launch"]) {
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
    }
    shell.post([&shell, launch = std::move(launch)] { shell.deliver_second_launch(launch); });
  } else if (input.contains("close") && input["close"].is_string()) {
    shell.post([&shell, label = input["close"].get<std::string>()] {
      const auto action = shell.deliver_close_request(label);
      print(Json{{"close", label},
                 {"action", action == platform::CloseAction::Prevent ? "prevent" : "close"}});
    });
  } else {
    print(Json{{"error", "unknown input: " + text}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path resources = VELMO_RESOURCES_DIR;
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--resources" && i + 1 < argc) {
      resources = argv[++i];
    } else {
      links.push_back(arg);
    }
  }
  // The build's own stand-ins, unless the test names others.
  ::setenv("VELMO_TEST_TOOLS_DIR", VELMO_MACOS_TOOLS_DIR, /*overwrite=*/0);

  static testing::HeadlessShell shell(resources, links);
  shell.set_sink(print);
  shell.post([] { print(Json{{"ready", true}}); });
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) handle_line(shell, line);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  return desktop::run_in_shell(shell, test_hooks::run_options());
}
