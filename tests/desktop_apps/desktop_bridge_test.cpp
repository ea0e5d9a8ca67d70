/*
 * These tests pin down the desktop bridge's parsing and formatting helpers by feeding them literal
 * inputs. They cover registry JSON, finding ChatGPT's pid in a process listing, reading one
 * variable from a ps line, comparing paths, building the launch arguments, locating the proxy
 * inside the bundle, and the bridge states' names and details. Each table-driven test wraps its
 * rows in SCOPED_TRACE, so a failing row names itself. Only proxy_path_for_current_build depends
 * on where the test binary was built.
 */
#include "desktop_apps/desktop_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace velmo::desktop_bridge {
namespace {

TEST(DesktopBridgeRegistry, ReadsARegistryAndRefusesWhatIsNotOne) {
  const std::string good =
      R"({"protocolVersion":2,"pid":10,"childPid":11,"parentPid":12,"socketPath":"/s",)"
      R"("authToken":"t","actualBinary":"/c","other":[1]})";
  // Trailing white space and a newline after the object are accepted, and the unknown key "other"
  // is ignored.
  auto read = parse_registry(good + " \n");
  ASSERT_OK(read);
  // Registry is compared field by field in this order: protocolVersion, pid, childPid, parentPid,
  // socketPath, authToken, actualBinary.
  EXPECT_EQ(*read, (Registry{2, 10, 11, 12, "/s", "t", "/c"}));

  auto without_binary = parse_registry(
      R"({"protocolVersion":2,"pid":1,"childPid":2,"parentPid":3,"socketPath":"","authToken":"",)"
      R"("actualBinary":null})");
  ASSERT_OK(without_binary);
  // A null actualBinary reads as no value, and empty socket and token strings are still accepted.
  EXPECT_EQ(without_binary->actual_binary, std::nullopt);

  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::string fields = R"("childPid":11,"parentPid":12,"socketPath":"/s","authToken":"t")";
  // Each row breaks exactly one rule. The pid must appear exactly once as a non-negative integer
  // that fits in 32 bits. The token and binary must be strings, and the text must be a single
  // complete object with nothing after it.
  const Case cases[] = {
      {"missing pid", R"({"protocolVersion":2,)" + fields + "}"},
      {"pid twice", R"({"protocolVersion":2,"pid":1,"pid":1,)" + fields + "}"},
      {"negative pid", R"({"protocolVersion":2,"pid":-1,)" + fields + "}"},
      {"pid above u32", R"({"protocolVersion":2,"pid":4294967296,)" + fields + "}"},
      {"fractional pid", R"({"protocolVersion":2,"pid":1.5,)" + fields + "}"},
      {"pid as text", R"({"protocolVersion":2,"pid":"1",)" + fields + "}"},
      {"token as number", R"({"protocolVersion":2,"pid":1,"childPid":11,"parentPid":12,)"
                          R"("socketPath":"/s","authToken":7})"},
      {"binary as number", R"({"protocolVersion":2,"pid":1,)" + fields + R"(,"actualBinary":1})"},
      {"text after the object", R"({"protocolVersion":2,"pid":1,)" + fields + "} {}"},
      {"an array", "[]"},
      {"half written", R"({"protocolVersion":2,"pid":1,)"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_registry(c.text).has_value());
  }
  // 4294967295 is the largest unsigned 32-bit value and is accepted, while 4294967296 one row up
  // is refused.
  EXPECT_OK(parse_registry(R"({"protocolVersion":2,"pid":4294967295,)" + fields + "}"));
}

TEST(DesktopBridgeProcessList, FindsTheFirstLineWhoseCommandIsExactlyChatgpt) {
  const std::string exe = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";
  struct Case {
    std::string_view name;
    std::string listing;
    std::optional<std::uint32_t> pid;
  };
  // A line is a pid, white space, then the command. After trimming, the command must equal the
  // executable path exactly, and a leading plus sign on the pid is allowed. The first line that
  // does not parse ends the search instead of being skipped.
  const Case cases[] = {
      {"padded line", "    1 /sbin/init\n  123 " + exe + "   \n", 123},
      {"carriage returns", "1 /sbin/init\r\n77 " + exe + "\r\n", 77},
      {"plus sign", "+9 " + exe, 9},
      {"tab between", "9\t" + exe + "\n", 9},
      {"first match wins", "5 " + exe + "\n6 " + exe + "\n", 5},
      {"argument after the path", "5 " + exe + " --flag\n", std::nullopt},
      {"other executable", "5 /Applications/ChatGPT.app/Contents/MacOS/ChatGPT Helper\n",
       std::nullopt},
      {"unparsable pid ends the search", "x5 " + exe + "\n6 " + exe + "\n", std::nullopt},
      {"pid above u32", "4294967296 " + exe + "\n", std::nullopt},
      {"empty line ends the search", "1 /sbin/init\n\n5 " + exe + "\n", std::nullopt},
      {"line without white space ends it", "1\n5 " + exe + "\n", std::nullopt},
      {"invalid UTF-8 elsewhere", "1 /bin/\xff\n5 " + exe + "\n", 5},
      {"nothing listed", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_chatgpt_pid(c.listing, exe), c.pid);
  }
}

TEST(DesktopBridgeEnvironment, ReadsOneVariableOfAPsLine) {
  const std::string bridge =
      "/Applications/Velmo Desktop.app/Contents/Resources/DesktopBridge/velmo-codex-bridge";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view variable;
    std::optional<std::string> value;
  };
  // A value runs from just after "NAME=" up to the next space followed by a name and "=". It is
  // then trimmed. In the "and more =x" row, " =x" has no name before its "=", so only " B=2" ends
  // the value.
  const Case cases[] = {
      {"path with a space, next variable after one space",
       "/A/ChatGPT CODEX_CLI_PATH=" + bridge + " HOME=/Users/me\n", "CODEX_CLI_PATH", bridge},
      {"last variable, trimmed", "/A/ChatGPT HOME=/h CODEX_CLI_PATH= /x/y \n", "CODEX_CLI_PATH",
       "/x/y"},
      {"empty value", "/A/ChatGPT CODEX_CLI_PATH= HOME=/h", "CODEX_CLI_PATH", ""},
      {"a space must come before the name", "/A/ChatGPT XCODEX_CLI_PATH=/x", "CODEX_CLI_PATH",
       std::nullopt},
      {"first occurrence", "/A/ChatGPT A=1 A=2", "A", "1"},
      {"text after a space that is no assignment stays",
       "/A/ChatGPT VELMO_CODEX_BRIDGE_ACTIVE=1 and more =x B=2", "VELMO_CODEX_BRIDGE_ACTIVE",
       "1 and more =x"},
      {"absent", "/A/ChatGPT HOME=/h", "CODEX_CLI_PATH", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process_environment_value(c.text, c.variable), c.value);
  }
}

TEST(DesktopBridgePaths, ComparesComponentByComponent) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Empty and "." components are dropped before comparing, but ".." is not resolved. A relative
  // path never matches an absolute one.
  const Case cases[] = {
      {"/a/b/bridge", "/a/b/bridge", true},       {"/a/b/bridge/", "/a/b/bridge", true},
      {"/a//b/bridge", "/a/b/bridge", true},      {"/a/./b/bridge", "/a/b/bridge", true},
      {"/a/b/../b/bridge", "/a/b/bridge", false}, {"a/b/bridge", "/a/b/bridge", false},
      {"/a/b/bridge2", "/a/b/bridge", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
  // A path is within a base when it equals the base or lies below it, and a trailing slash on the
  // base makes no difference. "binaries2" is not inside "binaries" because only whole components
  // count.
  EXPECT_TRUE(path_within("/d/binaries", "/d/binaries"));
  EXPECT_TRUE(path_within("/d/binaries/1.2/codex", "/d/binaries/"));
  EXPECT_FALSE(path_within("/d/binaries2/codex", "/d/binaries"));
  EXPECT_FALSE(path_within("/d", "/d/binaries"));
}

TEST(DesktopBridgeLaunch, ClearsTheBridgeVariablesOnceEachInByteOrder) {
  const std::filesystem::path bridge = "/B/Velmo Desktop.app/velmo-codex-bridge";
  const std::vector<std::string> plain = {"HOME", "PATH"};
  // When nothing bridge-related is inherited, the four fixed bridge variables are still cleared,
  // each with an empty value, after the app and CODEX_CLI_PATH.
  EXPECT_EQ(
      desktop_launch_arguments(bridge, plain),
      (std::vector<std::string>{
          "-a", "/Applications/ChatGPT.app", "--env", "CODEX_CLI_PATH=" + bridge.string(), "--env",
          "VELMO_CODEX_BRIDGE_ACTIVE=", "--env", "VELMO_CODEX_BRIDGE_DESKTOP_PID=", "--env",
          "VELMO_CODEX_BRIDGE_INSTANCE_PID=", "--env", "VELMO_CODEX_BRIDGE_SOCKET_PATH="}));

  // Inherited names starting with "VELMO_CODEX_BRIDGE_" join the fixed four, duplicates are
  // dropped, and the result is sorted by bytes. "VELMO_CODEX_BRIDGE" without the trailing
  // underscore is left alone.
  const std::vector<std::string> inherited = {"VELMO_CODEX_BRIDGE_SOCKET_PATH",
                                              "HOME",
                                              "VELMO_CODEX_BRIDGE_",
                                              "VELMO_CODEX_BRIDGE_B",
                                              "VELMO_CODEX_BRIDGE",
                                              "VELMO_CODEX_BRIDGE_SOCKET_PATH"};
  const std::vector<std::string> args = desktop_launch_arguments(bridge, inherited);
  // The first four arguments are "-a", the app, "--env" and the CODEX_CLI_PATH assignment, so
  // everything after them is the cleared list.
  const std::vector<std::string> cleared(args.begin() + 4, args.end());
  EXPECT_EQ(cleared,
            (std::vector<std::string>{
                "--env", "VELMO_CODEX_BRIDGE_=", "--env", "VELMO_CODEX_BRIDGE_ACTIVE=", "--env",
                "VELMO_CODEX_BRIDGE_B=", "--env", "VELMO_CODEX_BRIDGE_DESKTOP_PID=", "--env",
                "VELMO_CODEX_BRIDGE_INSTANCE_PID=", "--env", "VELMO_CODEX_BRIDGE_SOCKET_PATH="}));

  // The invalid byte 0xFF in the bridge path comes out as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(desktop_launch_arguments("/B/\xff/velmo-codex-bridge", plain)[3],
            "CODEX_CLI_PATH=/B/\xEF\xBF\xBD/velmo-codex-bridge");
}

TEST(DesktopBridgeProxyPath, IsInTheResourcesOfTheRunningBundle) {
  // From the executable's MacOS folder the path goes up to Contents, then into
  // Resources/DesktopBridge.
  auto path = proxy_path_for_executable("/X/Velmo Desktop.app/Contents/MacOS/velmo-desktop");
  ASSERT_OK(path);
  EXPECT_EQ(*path,
            "/X/Velmo Desktop.app/Contents/Resources/DesktopBridge/velmo-codex-app-server-proxy");
  // Here the MacOS folder sits at the root, so the proxy path starts at /Resources.
  auto at_top = proxy_path_for_executable("/MacOS/velmo-desktop");
  ASSERT_OK(at_top);
  EXPECT_EQ(*at_top, "/Resources/DesktopBridge/velmo-codex-app-server-proxy");

  // Each of these executables lacks the folder levels needed to climb to a bundle, so each yields
  // the component error.
  for (const char* executable : {"/velmo-desktop", "velmo-desktop", "/"}) {
    SCOPED_TRACE(executable);
    auto none = proxy_path_for_executable(executable);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AppError::component("无法定位 Codex Desktop 连接组件。"));
  }

  // Only the file name is checked, because the build folder differs between machines.
  auto current = proxy_path_for_current_build();
  ASSERT_OK(current);
  EXPECT_EQ(current->filename(), "velmo-codex-app-server-proxy");
}

TEST(DesktopBridgeState, NamesAndDefaultDetails) {
  struct Case {
    DesktopBridgeState state;
    std::string_view name;
    std::string_view detail;
  };
  // Each state has a snake_case name and its own default detail text.
  const Case cases[] = {
      {DesktopBridgeState::Unavailable, "unavailable", "Codex Desktop 连接组件不可用"},
      {DesktopBridgeState::ChatgptNotRunning, "chatgpt_not_running", "Codex Desktop 尚未运行"},
      {DesktopBridgeState::RestartRequired, "restart_required", "需要重启一次 Codex Desktop"},
      {DesktopBridgeState::Ready, "ready", "已与 Codex Desktop 同步"},
      {DesktopBridgeState::Incompatible, "incompatible", "Codex Desktop 连接版本不兼容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_name(c.state), c.name);
    EXPECT_EQ(default_bridge_detail(c.state), c.detail);
  }
}

}  // namespace
}  // namespace velmo::desktop_bridge
