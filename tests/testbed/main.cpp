// velmo-testbed: the loopback HTTPS test bed as a program, for black-box and browser tests.
//
//   velmo-testbed [--demo] [--script FILE]... [--log FILE] [--host NAME]...
//
// --demo serves the demo account (testbed/demo.h) and names the demo's hosts in the bed's
// certificate; a script's routes then replace the demo's routes they name, and its "demo"
// options change what the demo serves. Scripts apply in the order given, a later one's routes
// replacing an earlier one's. "{{bed_url}}" anywhere in a script stands for the bed's own
// address ("https://127.0.0.1:N"), which is known only once it listens: a feed can name
// packages that the same bed serves.
//
// Prints one JSON line, {"port": N, "ca_file": "...", "url": "https://127.0.0.1:N"}, once it
// answers, then serves until its standard input closes or it gets SIGTERM/SIGINT. With --log,
// every request is appended to FILE as one JSON line as it arrives.

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "testbed/demo.h"
#include "testbed/script.h"
#include "testbed/testbed.h"

namespace {

constexpr std::string_view kBedUrl = "{{bed_url}}";

int fail(const std::string& message) {
  std::fprintf(stderr, "velmo-testbed: %s\n", message.c_str());
  return 1;
}

// Blocks until standard input reaches its end or one of the blocked signals arrives.
void wait_for_end(int signal_fd) {
  std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}}};
  std::array<char, 4096> sink{};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      if (fds[0].revents & (POLLNVAL | POLLERR)) return;
      const ssize_t n = ::read(STDIN_FILENO, sink.data(), sink.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmo::testbed;

  std::vector<std::string> script_paths;
  std::string log_path;
  std::vector<std::string> hosts;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--demo") {
      demo = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    if (arg == "--script") {
      script_paths.emplace_back(argv[++i]);
    } else if (arg == "--log") {
      log_path = argv[++i];
    } else if (arg == "--host") {
      hosts.emplace_back(argv[++i]);
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }

  // Each script with its text, whose routes are read again once the bed's address is known.
  std::vector<std::pair<Script, std::string>> scripts;
  Options options;
  DemoOptions demo_options;
  for (const std::string& path : script_paths) {
    auto text = velmo::fs::read_file(path);
    if (!text.has_value()) return fail(path + ": " + text.error().detail());
    auto parsed = parse_script(*text);
    if (!parsed.has_value()) return fail(path + ": " + parsed.error().detail());
    const Options& own = parsed->options;
    options.host_names.insert(options.host_names.end(), own.host_names.begin(),
                              own.host_names.end());
    if (own.connections == Connections::KeptOpen) options.connections = Connections::KeptOpen;
    demo_options.refused_images = demo_options.refused_images || parsed->demo.refused_images;
    scripts.emplace_back(std::move(*parsed), std::move(*text));
  }
  options.host_names.insert(options.host_names.end(), hosts.begin(), hosts.end());
  if (demo)
    options.host_names.insert(options.host_names.end(), kDemoHosts.begin(), kDemoHosts.end());

  std::FILE* log_file = nullptr;
  if (!log_path.empty()) {
    log_file = std::fopen(log_path.c_str(), "w");
    if (log_file == nullptr) return fail("cannot open " + log_path);
  }

  // Blocked before any thread starts, so every thread inherits the mask and the signals are
  // only ever read from the signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) return fail("signalfd failed");

  auto bed = TestBed::start(options);
  if (!bed.has_value()) return fail(bed.error().detail());
  if (demo) serve_demo(*bed, demo_options);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto& [script, text] = scripts[i];
    if (text.find(kBedUrl) != std::string::npos) {
      const std::string url = bed->url();
      for (auto at = text.find(kBedUrl); at != std::string::npos;
           at = text.find(kBedUrl, at + url.size())) {
        text.replace(at, kBedUrl.size(), url);
      }
      auto parsed = parse_script(text);
      if (!parsed.has_value()) return fail(script_paths[i] + ": " + parsed.error().detail());
      script.routes = std::move(parsed->routes);
    }
    apply_script(*bed, script);
  }

  std::mutex log_mutex;
  if (log_file != nullptr) {
    bed->set_request_observer([&](const LoggedRequest& request) {
      const std::string line = log_line(request) + "\n";
      std::scoped_lock lock(log_mutex);
      std::fwrite(line.data(), 1, line.size(), log_file);
      std::fflush(log_file);
    });
  }

  const nlohmann::json ready = {
      {"port", bed->port()}, {"ca_file", bed->ca_file().string()}, {"url", bed->url()}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  wait_for_end(signal_fd);
  bed->stop();
  if (log_file != nullptr) std::fclose(log_file);
  ::close(signal_fd);
  return 0;
}
