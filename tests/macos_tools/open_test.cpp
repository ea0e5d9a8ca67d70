#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "macos_tools/macos_tools_test_support.h"

namespace velmo {
namespace {

using testing::TempDir;

// Creates the parent folders, writes a `/bin/sh` script and makes it owner-executable so it can be
// run directly.
void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_all(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Reads what a started application writes into the FIFO `path`, once it has closed it. The
// guard only keeps a broken test from hanging.
std::optional<std::string> read_report(const std::filesystem::path& path) {
  // The app's `> "$REPORT"` redirect blocks until a reader opens the FIFO, so this open lets the
  // app proceed. O_NONBLOCK keeps this open from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string report;
  for (;;) {
    pollfd events{fd, POLLIN, 0};
    // Gives up after 30 seconds without data, or on a poll error, and returns nullopt.
    if (::poll(&events, 1, 30000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return report;
    }
  }
  ::close(fd);
  return std::nullopt;
}

// Splits on line feeds; a final line feed adds no empty last line. For example "a\n\nb\n" gives
// {"a", "", "b"}, and "" gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OpenStandIn : public ::testing::Test {
 protected:
  // Runs open with a fake xdg-open first on PATH.
  testing::ToolRun open(const std::vector<std::string>& args,
                        std::optional<std::filesystem::path> cwd = std::nullopt) {
    process::Command command = testing::tool_command("open", m_root.path(), args);
    const char* path = std::getenv("PATH");
    // The fake xdg-open folder goes first so it wins over any real one. If PATH is unset,
    // "/usr/bin:/bin" stands in for the rest.
    command.env.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // With a working folder set, relative file arguments are resolved against it.
    command.cwd = cwd;
    const process::Completion done = VELMO_MUST(process::run(command));
    return {done.exit_code.value_or(-1), done.stdout_bytes, done.stderr_bytes};
  }

  std::filesystem::path bin() const { return m_dir.path() / "bin"; }
  std::filesystem::path opened_log() const { return m_dir.path() / "xdg-open.log"; }
  const std::filesystem::path& dir() const { return m_dir.path(); }
  const std::filesystem::path& root() const { return m_root.path(); }

  void fake_xdg_open(const std::string& tail = "") const {
    // Each call appends "<argument count>|<first argument>", so a log line "1|x" shows that
    // exactly one argument was passed. `tail` adds further behaviour such as an exit code.
    write_script(bin() / "xdg-open",
                 "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + opened_log().string() + "'\n" + tail);
  }

  // An application whose executable reports how it was started into the FIFO it is given.
  std::filesystem::path reporting_app(const std::string& name,
                                      const std::string& executable) const {
    const std::filesystem::path app = m_dir.path() / "Apps" / name;
    // The "leader" line is "leader=<session id>=<pid>"; the script's shell is the application
    // process being checked.
    write_script(app / "Contents" / "MacOS" / executable,
                 "{ echo \"argv0=$0\"; echo \"cwd=$(pwd)\"; "
                 "echo \"leader=$(ps -o sid= -p $$ | tr -d ' ')=$$\"; env; } > \"$REPORT\"");
    return app;
  }

  std::filesystem::path report_fifo() const {
    const std::filesystem::path fifo = m_dir.path() / "report";
    ::mkfifo(fifo.c_str(), 0600);
    return fifo;
  }

 private:
  TempDir m_dir;
  TempDir m_root;
};

TEST_F(OpenStandIn, HandsLinksAndFilesToXdgOpenOneByOne) {
  fake_xdg_open();
  testing::write_all(dir() / "notes file.txt", "x");
  const std::string link = "https://example.test/a?b=c d&e=$(true)";
  // The link holds a space, `&` and `$(true)`; the log must show it unchanged, so nothing was
  // expanded by a shell. The relative file is logged as an absolute path under the working folder.
  const testing::ToolRun ran = open({link, "notes file.txt", "mailto:me@example.test"}, dir());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(
      testing::read_all(opened_log()),
      "1|" + link + "\n1|" + (dir() / "notes file.txt").string() + "\n1|mailto:me@example.test\n");
}

TEST_F(OpenStandIn, AMissingFileOrAFailingOpenerIsAnError) {
  // The opener exits 3 so the second call can show that a failing opener makes open exit 1.
  fake_xdg_open("exit 3");
  const testing::ToolRun missing = open({"no such file"}, dir());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "The file no such file does not exist.\n");
  // No log file means a missing file is reported before xdg-open is ever run.
  EXPECT_FALSE(std::filesystem::exists(opened_log()));

  EXPECT_EQ(open({"https://example.test/"}).exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(opened_log()));
}

TEST_F(OpenStandIn, AViewerInTheForegroundHasTheFileHandedOverAndKeepsRunning) {
  // Without a desktop xdg-open runs the viewer itself and lasts as long as the viewer.
  fake_xdg_open("echo $$ > '" + (dir() / "viewer.pid").string() + "'\nexec sleep 600");
  testing::write_all(dir() / "Installer.dmg", "x");
  const testing::ToolRun ran = open({"Installer.dmg"}, dir());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  const pid_t viewer = std::stoi(testing::read_all(dir() / "viewer.pid"));
  EXPECT_TRUE(testing::process_running(viewer));
  ::kill(viewer, SIGKILL);
}

TEST_F(OpenStandIn, StartsAnApplicationDetachedWithTheUserEnvironment) {
  // setenv runs against the same root that open uses, so these values reach the application as its
  // user environment.
  ASSERT_EQ(
      testing::run_tool("launchctl", root(), {"setenv", "CODEX_CLI_PATH", "/b/bridge"}).exit_code,
      0);
  ASSERT_EQ(testing::run_tool("launchctl", root(), {"setenv", "SHARED", "from user"}).exit_code, 0);
  const std::filesystem::path app = reporting_app("Fake App.app", "Fake App");
  const std::filesystem::path fifo = report_fifo();

  // open returns while the application still waits for its report to be read.
  const testing::ToolRun ran = open({"-a", app.string(), "--env", "REPORT=" + fifo.string(),
                                     "--env", "SHARED=from flag", "--env", "EMPTY="});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const std::optional<std::string> report = read_report(fifo);
  ASSERT_TRUE(report.has_value());
  const std::vector<std::string> lines = lines_of(*report);
  EXPECT_TRUE(contains(lines, "argv0=" + (app / "Contents/MacOS/Fake App").string())) << *report;
  EXPECT_TRUE(contains(lines, "cwd=/"));
  // The third report line, for example "leader=4242=4242". Index 7 skips "leader=", and equal
  // session id and pid mean the application leads its own session.
  const std::string& leader = lines.at(2);
  EXPECT_EQ(leader.substr(7, leader.find('=', 7) - 7), leader.substr(leader.find('=', 7) + 1))
      << "the application leads a session of its own: " << leader;
  EXPECT_TRUE(contains(lines, "CODEX_CLI_PATH=/b/bridge"));
  EXPECT_TRUE(contains(lines, "SHARED=from flag"));
  EXPECT_TRUE(contains(lines, "EMPTY="));
  EXPECT_TRUE(contains(lines, "VELMO_LAUNCHD_ROOT=" + root().string()));
}

TEST_F(OpenStandIn, RunsTheExecutableThatTheBundleNames) {
  const std::filesystem::path app = reporting_app("Named.app", "Real Name");
  // CFBundleExecutable names "Real Name", which differs from the bundle name, so the report's
  // argv0 shows which executable was chosen.
  testing::write_all(app / "Contents" / "Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<plist version=\"1.0\"><dict>"
                     "<key>CFBundleExecutable</key><string>Real Name</string>"
                     "</dict></plist>\n");
  const std::filesystem::path fifo = report_fifo();
  ASSERT_EQ(open({"-a", app.string(), "--env", "REPORT=" + fifo.string()}).exit_code, 0);
  const std::optional<std::string> report = read_report(fifo);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(contains(lines_of(*report), "argv0=" + (app / "Contents/MacOS/Real Name").string()));
}

TEST_F(OpenStandIn, AnInfoListOutOfBoundsNamesNoExecutable) {
  const std::filesystem::path app = reporting_app("Fallback.app", "Fallback");
  // A second executable named like the plist value; it exits 7 without writing a report, so
  // read_report would fail if it were chosen.
  write_script(app / "Contents" / "MacOS" / "Real", "exit 7");
  using namespace std::string_literals;  // "…"s keeps a NUL inside
  struct Case {
    std::string_view name;
    std::string list;
  };
  const Case cases[] = {
      // libplist aborted the tool handing such a string out.
      {"a NUL in the name",
       "<plist><dict><key>CFBundleExecutable</key><string>Real\0</string></dict></plist>"s},
      // Read as it comes, the list expanded to 2^40 values.
      {"shared references", testing::shared_references_plist({{"CFBundleExecutable", "Real"}}, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_all(app / "Contents" / "Info.plist", c.list);
    const std::filesystem::path fifo = report_fifo();
    // With the list refused, the executable named after the bundle without ".app" must run, here
    // "Fallback".
    const testing::ToolRun ran = open({"-a", app.string(), "--env", "REPORT=" + fifo.string()});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    const std::optional<std::string> report = read_report(fifo);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(contains(lines_of(*report), "argv0=" + (app / "Contents/MacOS/Fallback").string()));
    // Removed so the next case's `report_fifo` makes a fresh FIFO.
    std::filesystem::remove(fifo);
  }
}

TEST_F(OpenStandIn, RefusesWhatItCannotDo) {
  const std::filesystem::path app = reporting_app("Fake.app", "Fake");
  const std::filesystem::path empty_app = dir() / "Apps" / "Empty.app";
  std::filesystem::create_directories(empty_app / "Contents" / "MacOS");
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int exit_code;
  };
  // Usage errors answer 64; requests that parse but cannot be carried out answer 1. A bare name
  // such as "Fake" is not looked up as an application.
  const Case cases[] = {
      {"nothing to open", {}, 64},
      {"-a without an application", {"-a"}, 64},
      {"unknown option", {"-n", "-a", app.string()}, 64},
      {"files with -a", {"-a", app.string(), "file.txt"}, 64},
      {"--env without -a", {"--env", "A=1", "https://example.test/"}, 64},
      {"--env without a value", {"-a", app.string(), "--env", "A"}, 64},
      {"no such application", {"-a", (dir() / "Apps" / "None.app").string()}, 1},
      {"an application by name", {"-a", "Fake"}, 1},
      {"an application without its executable", {"-a", empty_app.string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ToolRun ran = open(c.args);
    EXPECT_EQ(ran.exit_code, c.exit_code);
    EXPECT_FALSE(ran.err.empty());
  }
}

TEST_F(OpenStandIn, ADamagedUserEnvironmentStartsNothing) {
  const std::filesystem::path app = reporting_app("Fake.app", "Fake");
  // The user environment file sits under the root at gui/<uid>; a line without `=` makes it
  // unreadable.
  const std::filesystem::path state = root() / "gui" / std::to_string(::getuid());
  std::filesystem::create_directories(state);
  testing::write_all(state / "environment", "no equals sign\n");
  const testing::ToolRun ran = open({"-a", app.string(), "--env", "REPORT=/dev/null"});
  // open exits 1 with a message about the user environment instead of starting the application
  // with part of it.
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_NE(ran.err.find("user environment"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace velmo
