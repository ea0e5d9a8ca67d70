/*
 * Tests how DesktopBridgeManager judges the bridge. It prepares and checks the resource files,
 * lists live registry files for a ChatGPT pid, and decides a DesktopBridgeStatus. That decision
 * draws on the resources, the running ChatGPT, the first live registry and the proxy's answer.
 * Each test builds a BridgeTestBed with its own bridge folder, fake ChatGPT install, registry
 * folder and proxy script, and this test process's pid often plays a live bridge. AttributeWatch
 * uses inotify to see whether preparation touched a file at all, and timed cases run status on
 * another thread while moving a ManualClock by hand.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "desktop_apps/desktop_bridge.h"
#include "desktop_apps/desktop_bridge_test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::BridgeTestBed;

// Builds registry JSON by plain concatenation, with no escaping. Socket and token go in verbatim,
// so the socket text " \\t " reaches the file as a JSON escape and parses as blank.
std::string registry_json(std::uint32_t protocol, std::uint32_t pid, std::uint32_t child,
                          std::uint32_t parent, const std::string& socket = "/tmp/s",
                          const std::string& token = "secret-token") {
  return "{\"protocolVersion\":" + std::to_string(protocol) + ",\"pid\":" + std::to_string(pid) +
         ",\"childPid\":" + std::to_string(child) + ",\"parentPid\":" + std::to_string(parent) +
         ",\"socketPath\":\"" + socket + "\",\"authToken\":\"" + token + "\"}";
}

// Permission bits only. stat's result is not checked, so a missing file yields 0 from the zeroed
// struct.
mode_t mode_of(const std::filesystem::path& path) {
  struct ::stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// prepare_resources makes the bridge and the proxy 0755 and leaves the .mjs script's 0640 alone.
// With the bridge removed it fails with a component error while the proxy keeps 0600. The bridge
// is therefore handled first, and its failure stops the work before the proxy.
TEST(DesktopBridgeResources, PreparesTheTwoExecutablesInOrder) {
  BridgeTestBed bed;
  const std::filesystem::path bridge = bed.bridge_dir() / "velmo-codex-bridge";
  const std::filesystem::path proxy = bed.bridge_dir() / "velmo-codex-app-server-proxy";
  const std::filesystem::path script = bed.bridge_dir() / "velmo-codex-bridge.mjs";

  ::chmod(bridge.c_str(), 0600);
  ::chmod(proxy.c_str(), 0700);
  ::chmod(script.c_str(), 0640);
  ASSERT_OK(bed.manager().prepare_resources());
  EXPECT_EQ(mode_of(bridge), 0755u);
  EXPECT_EQ(mode_of(proxy), 0755u);
  EXPECT_EQ(mode_of(script), 0640u);

  // A missing bridge stops the work before the proxy is looked at.
  std::filesystem::remove(bridge);
  ::chmod(proxy.c_str(), 0600);
  auto missing = bed.manager().prepare_resources();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::component("Codex Desktop 连接组件不完整。"));
  EXPECT_EQ(mode_of(proxy), 0600u);
}

// Whether a file's attributes were changed since the watch began. A chmod to the mode a file
// already has counts; its ctime alone may not show one, as it moves with the kernel's coarse
// clock.
class AttributeWatch {
 public:
  // Nonblocking inotify watching only IN_ATTRIB. It is set up before the call under test, so only
  // attribute changes made after that are queued.
  explicit AttributeWatch(const std::filesystem::path& file)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(m_fd.get(), 0);
    EXPECT_GE(::inotify_add_watch(m_fd.get(), file.c_str(), IN_ATTRIB), 0);
  }

  // With IN_NONBLOCK, an empty queue makes read return -1 instead of blocking, so false means no
  // attribute change since the watch began. Reading drains the queue, so a second call reports
  // only newer changes.
  bool changed() const {
    alignas(struct ::inotify_event) char events[4096];
    return ::read(m_fd.get(), events, sizeof events) > 0;
  }

 private:
  fs::UniqueFd m_fd;
};

// Whoever owns an executable, and whether it stands in its place itself or through a link, one
// of mode 0755 is run as it is and any other is made 0755: a bundle another account installed
// starts for every user.
TEST(DesktopBridgeResources, LeavesA0755FileAsItIsWhoeverOwnsItAndMakesAnyOther0755) {
  // How the executable stands at its expected name: as the file itself, as a relative link to a
  // .real file beside it, or as a file chowned to another uid.
  enum class Stands { File, LinkToAFileBesideIt, AnotherUsersFile };
  struct Case {
    std::string_view name;
    std::string_view executable;
    Stands stands;
    mode_t mode;
    // What the file (where a link leads, for a link) then has.
    mode_t mode_after;
    bool changed;
  };
  using desktop_bridge::kBridgeExecutable;
  using desktop_bridge::kProxyExecutable;
  const Case cases[] = {
      {"the user's own, 0755", kBridgeExecutable, Stands::File, 0755, 0755, false},
      {"the user's own, 0644", kBridgeExecutable, Stands::File, 0644, 0755, true},
      {"the user's own, 0700, at the proxy", kProxyExecutable, Stands::File, 0700, 0755, true},
      {"a link to a 0755 file", kBridgeExecutable, Stands::LinkToAFileBesideIt, 0755, 0755, false},
      {"a link to a 0600 file", kBridgeExecutable, Stands::LinkToAFileBesideIt, 0600, 0755, true},
      {"a link at the proxy", kProxyExecutable, Stands::LinkToAFileBesideIt, 0644, 0755, true},
      {"another user's, 0755", kBridgeExecutable, Stands::AnotherUsersFile, 0755, 0755, false},
      {"another user's, 0700", kProxyExecutable, Stands::AnotherUsersFile, 0700, 0755, true},
  };
  // A uid other than the test's own, used only when running as root.
  constexpr uid_t kAnotherUser = 65534;
  // Records which cases ran and which were left out, so the test reports a skip when none could
  // run.
  testing::CasesTried tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stands == Stands::AnotherUsersFile && ::geteuid() != 0) {
      tried.left_out(c.name, "only root can give a file to another user");
      continue;
    }
    tried.ran(c.name);
    BridgeTestBed bed;
    const std::filesystem::path executable = bed.bridge_dir() / c.executable;
    std::filesystem::path file = executable;
    // The mode goes on the .real file; the link keeps the executable's name and points at the file
    // by relative name.
    if (c.stands == Stands::LinkToAFileBesideIt) {
      file = bed.bridge_dir() / (std::string(c.executable) + ".real");
      std::filesystem::rename(executable, file);
      std::filesystem::create_symlink(file.filename(), executable);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.stands == Stands::AnotherUsersFile) {
      ASSERT_EQ(::chown(file.c_str(), kAnotherUser, kAnotherUser), 0);
    }
    // Taken before preparing, to check afterwards that preparation changes modes but never
    // ownership.
    struct ::stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Set up after chmod and chown, so their own attribute events are not counted.
    const AttributeWatch watch(file);

    EXPECT_OK(bed.manager().prepare_resources());

    // changed is false exactly in the cases that already have 0755, so a correct mode is not
    // rewritten, not even by a same-mode chmod.
    EXPECT_EQ(watch.changed(), c.changed);
    struct ::stat after {};
    // file is the real file even in the link case, so lstat reads the target's mode, not the
    // link's.
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode_after);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The link itself stays a link, and the resources still count as ready through it.
    if (c.stands == Stands::LinkToAFileBesideIt) {
      EXPECT_TRUE(std::filesystem::is_symlink(executable));
      EXPECT_TRUE(bed.manager().resources_ready());
    }
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

// What is not a regular file, reached directly or through a link, stops the start at once, and a
// FIFO is never opened for reading, which would wait for a writer.
TEST(DesktopBridgeResources, AnythingButARegularFileIsNoExecutable) {
  struct Case {
    std::string_view name;
    // Puts something at the bridge's path. The second argument is the bed's scratch folder, an
    // existing directory that a link can point into or at.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> put;
  };
  const Case cases[] = {
      {"a folder", [](const auto& at, const auto&) { std::filesystem::create_directory(at); }},
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0755), 0); }},
      {"a dangling link",
       [](const auto& at, const auto& scratch) {
         // Its target does not exist, so following the link fails.
         std::filesystem::create_symlink(scratch / "nothing", at);
       }},
      {"a link to a folder",
       [](const auto& at, const auto& scratch) { std::filesystem::create_symlink(scratch, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeTestBed bed;
    const std::filesystem::path bridge = bed.bridge_dir() / desktop_bridge::kBridgeExecutable;
    std::filesystem::remove(bridge);
    c.put(bridge, bed.scratch());
    // Runs on another thread with a 10 s cap, so a preparation that blocked on the FIFO fails the
    // test instead of hanging it.
    auto prepared =
        std::async(std::launch::async, [&bed] { return bed.manager().prepare_resources(); });
    ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
    const auto refused = prepared.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), AppError::component("Codex Desktop 连接组件不完整。"));
  }
}

// True for the complete bed; false as soon as any one name in kResources is moved aside. Each file
// is put back before the next is moved, so exactly one is missing each time.
TEST(DesktopBridgeResources, ReadyOnlyWithAllSeven) {
  BridgeTestBed bed;
  EXPECT_TRUE(bed.manager().resources_ready());
  for (std::string_view name : desktop_bridge::kResources) {
    SCOPED_TRACE(name);
    const std::filesystem::path file = bed.bridge_dir() / name;
    const std::filesystem::path aside = bed.scratch() / "aside";
    std::filesystem::rename(file, aside);
    EXPECT_FALSE(bed.manager().resources_ready());
    std::filesystem::rename(aside, file);
  }
}

// A registry is kept only when it parses, its name ends in lower-case .json, and its parent is
// this ChatGPT. It also needs a non-blank socket, a non-empty token, and bridge and codex pids
// that are live and neither 0 nor 4294967295, which is -1 as a signed 32-bit pid. Protocol 3 still
// counts as live, so the version is decided elsewhere.
TEST(DesktopBridgeRegistries, KeepsOnlyRegistriesOfLiveBridgesOfThisChatgpt) {
  BridgeTestBed bed;
  // This process plays ChatGPT and its parent plays a live bridge, so both pids exist for the
  // whole test.
  const auto chatgpt = static_cast<std::uint32_t>(::getpid());
  const auto alive = static_cast<std::uint32_t>(::getppid());
  // A pid that names no process while the test runs.
  const std::uint32_t dead = testing::unused_pid();
  struct Case {
    std::string_view name;
    std::string file;
    std::string text;
    bool live;
  };
  const Case cases[] = {
      {"live", "a.json", registry_json(2, alive, chatgpt, chatgpt), true},
      {"other protocol is still live", "a.json", registry_json(3, alive, chatgpt, chatgpt), true},
      {"another parent", "a.json", registry_json(2, alive, chatgpt, alive), false},
      {"blank socket", "a.json", registry_json(2, alive, chatgpt, chatgpt, " \\t "), false},
      {"empty token", "a.json", registry_json(2, alive, chatgpt, chatgpt, "/s", ""), false},
      {"bridge ended", "a.json", registry_json(2, dead, chatgpt, chatgpt), false},
      {"codex ended", "a.json", registry_json(2, alive, dead, chatgpt), false},
      // kill would take these for process groups, which always "run".
      {"bridge pid 0", "a.json", registry_json(2, 0, chatgpt, chatgpt), false},
      {"codex pid 4294967295", "a.json", registry_json(2, alive, 4294967295u, chatgpt), false},
      {"upper-case extension", "a.JSON", registry_json(2, alive, chatgpt, chatgpt), false},
      {"temporary name", "a.json.tmp", registry_json(2, alive, chatgpt, chatgpt), false},
      {"half written", "a.json", registry_json(2, alive, chatgpt, chatgpt).substr(0, 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry folder, so only its one file is listed.
    std::filesystem::remove_all(bed.instances_dir());
    bed.write_registry(c.file, c.text);
    EXPECT_EQ(bed.manager().live_registries(chatgpt).size(), c.live ? 1u : 0u);
  }

  // A folder or a pipe named like a registry is skipped, and so is a missing registry folder.
  std::filesystem::remove_all(bed.instances_dir());
  // A directory named x.json and a FIFO named y.json both match the name pattern, yet neither
  // yields a registry.
  std::filesystem::create_directories(bed.instances_dir() / "x.json");
  ASSERT_EQ(::mkfifo((bed.instances_dir() / "y.json").c_str(), 0600), 0);
  EXPECT_TRUE(bed.manager().live_registries(chatgpt).empty());
  // Removing the bridge folder also removes the registry folder inside it; a missing folder gives
  // an empty list, not an error.
  std::filesystem::remove_all(bed.paths.desktop_bridge_dir);
  EXPECT_TRUE(bed.manager().live_registries(chatgpt).empty());

  // A registry is small: a file above 64 KiB is not read, even when it would be one.
  const std::string live = registry_json(2, alive, chatgpt, chatgpt);
  // Pads the live JSON with trailing spaces to exactly 65536 and 65537 bytes. The first is still
  // read and live; the second is refused on size alone.
  for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    bed.write_registry("a.json", live + std::string(size - live.size(), ' '));
    EXPECT_EQ(bed.manager().live_registries(chatgpt).size(), size <= 64 * 1024 ? 1u : 0u);
  }
}

// One row of the status table. The defaults give a running plain ChatGPT, no registry, the built
// proxy, all resources present and no proxy calls, so each case names only what differs.
struct StatusCase {
  std::string_view name;
  // The fake ChatGPT's environment and arguments; no ChatGPT when `running` is false.
  bool running = true;
  std::vector<std::pair<std::string, std::string>> env = {};
  std::vector<std::string> extra_args = {};
  // A registry of a live bridge of that ChatGPT with this protocol; none when 0.
  std::uint32_t registry_protocol = 0;
  // The proxy's script body; the built proxy when empty.
  std::string proxy = {};
  // A resource file removed from the bridge folder; none when empty.
  std::string_view missing_resource = {};
  // Its chatgpt_pid only marks that a pid is expected; the loop replaces it with the pid actually
  // started.
  DesktopBridgeStatus expected = {};
  // How many times the scripted proxy is expected to run.
  std::size_t proxy_calls = 0;
};

// Follows status through its order of checks. Missing resources give Unavailable before ChatGPT is
// looked for; no ChatGPT, or one started with an extra argument, gives ChatgptNotRunning. Without
// a registry, the detail depends on CODEX_CLI_PATH and VELMO_CODEX_BRIDGE_ACTIVE. Protocol 3 is
// Incompatible without asking the proxy; with protocol 2, only a proxy that exits 0 and prints
// exactly one ready answer, with integer pids equal to the registry's, gives Ready.
TEST(DesktopBridgeStatusSlowTest, DecidesFromResourcesChatgptRegistryAndProxy) {
  // Pid 0 here only marks that a pid is expected; the loop fills in the real one.
  const auto restart = [](std::string_view detail) {
    return DesktopBridgeStatus{DesktopBridgeState::RestartRequired, std::string(detail), 0};
  };
  const std::string kNotLoaded =
      "ChatGPT 尚未加载 Bridge；任务结束后请退出，再从 Velmo Desktop 打开";
  const std::string kQuitFirst = "请先退出 Codex，再从这里打开";
  const std::string kDisconnected =
      "Desktop Bridge 连接已断；任务结束后请退出 Codex Desktop，再从 Velmo Desktop 打开";
  // Filled in per case: the registry's bridge pid and Codex pid.
  const std::string good = R"(echo '{"state":"ready","bridgePid":BRIDGE,"codexPid":CODEX}')";

  const StatusCase cases[] = {
      {.name = "a script missing",
       .missing_resource = "velmo-codex-history-edit.mjs",
       .expected = {DesktopBridgeState::Unavailable, "Bridge 资源不完整", std::nullopt}},
      {.name = "ChatGPT not running",
       .running = false,
       .expected = {DesktopBridgeState::ChatgptNotRunning, std::nullopt, std::nullopt}},
      {.name = "ChatGPT with an argument",
       .extra_args = {"--flag"},
       .expected = {DesktopBridgeState::ChatgptNotRunning, std::nullopt, std::nullopt}},
      {.name = "no bridge, no CODEX_CLI_PATH", .expected = restart(kNotLoaded)},
      {.name = "no bridge, our bridge with a trailing separator",
       .env = {{"CODEX_CLI_PATH", "BRIDGE_PATH/"}},
       .expected = restart(kNotLoaded)},
      {.name = "no bridge, started from a bridged session",
       .env = {{"VELMO_CODEX_BRIDGE_ACTIVE", "1"}},
       .expected = restart(kQuitFirst)},
      {.name = "no bridge, another Codex command",
       .env = {{"CODEX_CLI_PATH", "/opt/codex/bin/codex"}},
       .expected = restart(kQuitFirst)},
      {.name = "protocol 3 is incompatible and the proxy is not asked",
       .registry_protocol = 3,
       .proxy = good,
       .expected = {DesktopBridgeState::Incompatible, "Bridge 协议版本不兼容", 0}},
      {.name = "the proxy confirms the registry",
       .registry_protocol = 2,
       .proxy = good,
       .expected = {DesktopBridgeState::Ready, std::nullopt, 0},
       .proxy_calls = 1},
      {.name = "Codex pid missing",
       .registry_protocol = 2,
       .proxy = R"(echo '{"state":"ready","bridgePid":BRIDGE}')",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "bridge pid as a float",
       .registry_protocol = 2,
       .proxy = R"(echo '{"state":"ready","bridgePid":BRIDGE.0,"codexPid":CODEX}')",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "another bridge",
       .registry_protocol = 2,
       .proxy = R"(echo '{"state":"ready","bridgePid":1,"codexPid":CODEX}')",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "not ready",
       .registry_protocol = 2,
       .proxy = R"(echo '{"state":"starting","bridgePid":BRIDGE,"codexPid":CODEX}')",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "good answer, failed exit",
       .registry_protocol = 2,
       .proxy = good + "; exit 1",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "text after the answer",
       .registry_protocol = 2,
       .proxy = good + "; echo done",
       .expected = restart(kDisconnected),
       .proxy_calls = 1},
      {.name = "the built proxy finds no bridge behind the registry",
       .registry_protocol = 2,
       .expected = restart(kDisconnected)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeTestBed bed;
    bed.install_chatgpt();
    const DesktopBridgeManager manager = bed.manager();
    // Replaces every occurrence of from, resuming after the inserted text so a replacement is
    // never scanned again. Example: "BRIDGE.0" with BRIDGE set to 1234 gives "1234.0".
    auto replace = [&](std::string text, std::string_view from, const std::string& to) {
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      return text;
    };

    // Stays 0 when the case starts no ChatGPT.
    std::uint32_t chatgpt = 0;
    if (c.running) {
      std::vector<std::pair<std::string, std::string>> env;
      for (const auto& [name, value] : c.env)
        env.emplace_back(name, replace(value, "BRIDGE_PATH", manager.bridge_executable()));
      chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt(env, c.extra_args));
    }
    // The test process stands in for the bridge, the ChatGPT for its Codex.
    const auto bridge = static_cast<std::uint32_t>(::getpid());
    if (c.registry_protocol != 0) {
      bed.write_registry("1.json", registry_json(c.registry_protocol, bridge, chatgpt, chatgpt));
    }
    if (!c.proxy.empty()) {
      bed.replace_proxy(replace(replace(c.proxy, "BRIDGE", std::to_string(bridge)), "CODEX",
                                std::to_string(chatgpt)));
    }
    if (!c.missing_resource.empty()) std::filesystem::remove(bed.bridge_dir() / c.missing_resource);

    // Filled with the started ChatGPT's pid only where the case expects a pid; cases expecting
    // nullopt keep it.
    DesktopBridgeStatus expected = c.expected;
    if (expected.chatgpt_pid) expected.chatgpt_pid = chatgpt;
    EXPECT_EQ(manager.status(), expected);
    EXPECT_EQ(bed.proxy_call_count(), c.proxy_calls);
  }
}

// With two live registries of opposite protocols, the one directory_iterator lists first decides:
// Ready for protocol 2 and Incompatible for 3, whatever the other says.
TEST(DesktopBridgeStatus, OnlyTheFirstLiveRegistryInListingOrderDecides) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  const auto chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt());
  const auto bridge = static_cast<std::uint32_t>(::getpid());
  bed.replace_proxy(R"(echo '{"state":"ready","bridgePid":)" + std::to_string(bridge) +
                    R"(,"codexPid":)" + std::to_string(chatgpt) + "}'");
  bed.write_registry("a.json", "");
  bed.write_registry("b.json", "");
  // Listing order belongs to the filesystem and need not be alphabetical, so the test asks which
  // file comes first instead of assuming a.json.
  const std::filesystem::path first =
      std::filesystem::directory_iterator(bed.instances_dir())->path();
  const std::filesystem::path second = first.filename() == "a.json"
                                           ? bed.instances_dir() / "b.json"
                                           : bed.instances_dir() / "a.json";

  for (std::uint32_t protocol : {2u, 3u}) {
    SCOPED_TRACE(protocol);
    testing::write_all(first, registry_json(protocol, bridge, chatgpt, chatgpt));
    // The second file always has the other protocol, so a status taken from it would show.
    testing::write_all(second, registry_json(protocol == 2 ? 3 : 2, bridge, chatgpt, chatgpt));
    EXPECT_EQ(bed.manager().status().state,
              protocol == 2 ? DesktopBridgeState::Ready : DesktopBridgeState::Incompatible);
  }
}

// A sleeping proxy is stopped at its 5 s limit and reported as a broken connection, with ChatGPT's
// pid. The proxy is still running after 4 s and finished after 5 s.
TEST(DesktopBridgeStatus, AProxyPastItsLimitMeansTheConnectionIsBroken) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  const auto chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt());
  bed.write_registry("1.json",
                     registry_json(2, static_cast<std::uint32_t>(::getpid()), chatgpt, chatgpt));
  bed.replace_proxy("exec sleep 600");

  tasks::ManualClock clock;
  const DesktopBridgeManager manager = bed.manager(clock);
  auto status = std::async(std::launch::async, [&] { return manager.status(); });
  // The process list's time limit waits on the clock first. Once the proxy runs, the list has
  // ended, so the waiter then awaited is the proxy's time limit, whose deadline is set.
  while (bed.proxy_call_count() == 0) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    std::this_thread::yield();
  }
  // Lets the proxy's limit register before the clock moves, so the advances are measured from its
  // deadline.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(4s);
  EXPECT_EQ(status.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(status.get(),
            (DesktopBridgeStatus{
                DesktopBridgeState::RestartRequired,
                "Desktop Bridge 连接已断；任务结束后请退出 Codex Desktop，再从 Velmo Desktop 打开",
                chatgpt}));
}

// With COLUMNS set to 40 and a ChatGPT path longer than that, the lookup still finds the started
// ChatGPT, so the process listing is not cut to the terminal width.
TEST(DesktopBridgeStatus, ALongChatgptPathIsFoundWhateverTheTerminalWidth) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  testing::ScopedEnv narrow("COLUMNS", "40");
  ASSERT_GT(desktop_bridge::chatgpt_executable().string().size(), 40u);
  const auto chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt());
  EXPECT_EQ(desktop_bridge::chatgpt_pid(tasks::real_clock()), chatgpt);
}

// Only the current user's processes count. A process of another uid whose command line is
// ChatGPT's path is ignored, and the user's own ChatGPT is found once it starts.
TEST(DesktopBridgeStatus, AnotherUsersChatgptIsNotTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  BridgeTestBed bed;
  bed.install_chatgpt();
  // Another user's process whose command line is ChatGPT's path, as the process list shows it:
  // `cat` named so, reading a pipe that this test holds open.
  const std::string path = desktop_bridge::chatgpt_executable().string();
  int input[2];
  int started[2];
  ASSERT_EQ(::pipe(input), 0);
  // With O_CLOEXEC, the child's copy of the write end closes at a successful exec, so the parent's
  // read returns 0 once the exec has happened or the child has exited.
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  // In the child, stdin becomes the input pipe, so cat blocks until the parent closes its write
  // end. Groups and gid are dropped before uid, because once the uid is no longer root the other
  // two calls would be refused.
  if (other == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(127);
    // argv[0] is ChatGPT's path, so the process list shows that command line while /bin/cat runs.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv("/bin/cat", argv);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(started[1]);
  // The pipe's far end closes when the child's exec succeeds.
  char byte = 0;
  // Retries only when interrupted; returns once the write end is closed.
  while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);

  EXPECT_EQ(desktop_bridge::chatgpt_pid(tasks::real_clock()), std::nullopt);
  const auto own = static_cast<std::uint32_t>(bed.start_chatgpt());
  EXPECT_EQ(desktop_bridge::chatgpt_pid(tasks::real_clock()), own);

  ::close(input[1]);
  int status = 0;
  // Closing the input gives cat end of file and an exit of 0, which shows the child really ran cat
  // and did not exit with 127.
  EXPECT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// End to end with the shipped bridge. A ChatGPT started with CODEX_CLI_PATH naming the bridge runs
// it, and the bridge writes one live protocol 2 registry. That registry's parent is ChatGPT and
// its actual binary is the app's bundled codex; status is then Ready.
TEST(DesktopBridgeStatus, ReadyWithTheShippedBridgeRunningUnderChatgpt) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  const DesktopBridgeManager manager = bed.manager();
  const pid_t chatgpt = bed.start_chatgpt({{"CODEX_CLI_PATH", manager.bridge_executable()}});

  // The bridge registers itself once its Codex runs; its file appears in the registry folder.
  ASSERT_TRUE(testing::wait_for_registry_file(bed.instances_dir()));
  const std::vector<desktop_bridge::Registry> live =
      manager.live_registries(static_cast<std::uint32_t>(chatgpt));
  ASSERT_EQ(live.size(), 1u);
  const desktop_bridge::Registry& registry = live.front();
  EXPECT_EQ(registry.protocol_version, 2u);
  EXPECT_EQ(registry.parent_pid, static_cast<std::uint32_t>(chatgpt));
  EXPECT_EQ(registry.actual_binary,
            (bed.applications / "ChatGPT.app/Contents/Resources/codex").string());

  EXPECT_EQ(manager.status(), (DesktopBridgeStatus{DesktopBridgeState::Ready, std::nullopt,
                                                   static_cast<std::uint32_t>(chatgpt)}));

  // The Codex runs as a bridged session.
  const std::string codex_env =
      testing::read_all("/proc/" + std::to_string(registry.child_pid) + "/environ");
  // The length 28 keeps the trailing NUL in the searched text, so only an entry whose whole value
  // is 1 matches, not one like 10.
  EXPECT_NE(codex_env.find(std::string("VELMO_CODEX_BRIDGE_ACTIVE=1\0", 28)), std::string::npos);

  // Quitting ChatGPT ends the bridge, which removes its registry file.
  bed.stop_chatgpt(chatgpt);
  // is_empty requires the folder to exist, so the registry folder itself remains after the file is
  // removed.
  EXPECT_TRUE(std::filesystem::is_empty(bed.instances_dir()));
}

}  // namespace
}  // namespace velmo
