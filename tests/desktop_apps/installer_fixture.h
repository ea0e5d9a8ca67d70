#pragma once

// The world an installer test runs in: the download host on a test bed, a private home (so
// ~/Downloads is the test's), temporary folder and Applications folder, the real stand-ins of
// PlistBuddy and codesign, hdiutil behind a wrapper that logs each call, and an `open` that
// only records what it was given.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_apps/installer.h"
#include "platform/tools.h"
#include "support/app_bundles.h"
#include "support/test_support.h"
#include "testbed/download_host_fake.h"

namespace velmo::testing {

namespace stdfs = std::filesystem;

class InstallerTest : public ::testing::Test {
 protected:
  using App = testbed::DownloadHostFake::App;
  using Delivery = testbed::DownloadHostFake::Delivery;

  void SetUp() override {
    Result<testbed::TestBed> bed =
        testbed::TestBed::start(testbed::DownloadHostFake::bed_options());
    ASSERT_OK(bed);
    m_bed.emplace(std::move(*bed));
    m_host.emplace(*m_bed);
    installer::set_download_host_for_testing(std::string(testbed::DownloadHostFake::kOrigin),
                                             m_host->client_options());
    // After the bed, which keeps its CA in the temporary folder of its start.
    m_tmpdir.emplace("TMPDIR", temp().c_str());

    stdfs::create_directories(applications());
    stdfs::create_directories(temp());
    stdfs::create_directories(m_dir.path() / "tools");
    platform::tools::set_applications_root_for_testing(applications());
    const stdfs::path tools(VELMO_MACOS_TOOLS_DIR);
    platform::tools::set_override_for_testing(platform::tools::Tool::PlistBuddy,
                                              tools / "PlistBuddy");
    platform::tools::set_override_for_testing(platform::tools::Tool::Codesign, tools / "codesign");
    platform::tools::set_override_for_testing(
        platform::tools::Tool::Hdiutil,
        script("hdiutil",
               "if [ \"$1\" = attach ]; then\n"
               "  for a; do [ \"$prev\" = -mountpoint ] && mp=$a; prev=$a; done\n"
               "  printf 'attach %s %s\\n' \"$mp\" \"$(stat -c %a \"$mp\")\" >> '" +
                   hdiutil_log().string() +
                   "'\n"
                   "else\n"
                   "  printf '%s\\n' \"$*\" >> '" +
                   hdiutil_log().string() +
                   "'\n"
                   "fi\n"
                   "exec '" +
                   (tools / "hdiutil").string() + "' \"$@\""));
    opener_answers("exit 0");
  }

  void TearDown() override {
    installer::reset_for_testing();
    platform::tools::reset_for_testing();
  }

  testbed::TestBed& bed() { return *m_bed; }
  testbed::DownloadHostFake& host() { return *m_host; }

  stdfs::path applications() const { return m_dir.path() / "Applications"; }
  stdfs::path temp() const { return m_dir.path() / "tmp"; }
  stdfs::path home() const { return m_home.path(); }
  stdfs::path downloads() const { return home() / "Downloads"; }
  stdfs::path hdiutil_log() const { return m_dir.path() / "hdiutil.log"; }
  stdfs::path opener_log() const { return m_dir.path() / "open.log"; }

  // Writes an executable shell script standing in for a tool.
  stdfs::path script(const std::string& name, const std::string& body) {
    const stdfs::path path = m_dir.path() / "tools" / name;
    write_all(path, "#!/bin/sh\n" + body + "\n");
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }

  // `open` records its arguments, one per line, then runs `then` (its answer).
  void opener_answers(const std::string& then) {
    platform::tools::set_override_for_testing(
        platform::tools::Tool::Open,
        script("open", "printf '%s\\n' \"$@\" >> '" + opener_log().string() + "'\n" + then));
  }

  // The lines each log holds; none when nothing was logged.
  static std::vector<std::string> lines(const stdfs::path& log) {
    std::vector<std::string> out;
    if (!stdfs::exists(log)) return out;
    const std::string text = read_all(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // The mount folders left in the temporary folder.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(temp())) {
      std::string name = entry.path().filename().string();
      if (name.find("-dmg-") != std::string::npos) names.push_back(std::move(name));
    }
    return names;
  }

  // Installs a copy of `app` into `parent` (the Applications folder by default).
  void install(const AppBundle& app, std::optional<stdfs::path> parent = std::nullopt) {
    build_app_bundle(parent.value_or(applications()), app);
  }

 private:
  TempDir m_dir;
  ScopedHome m_home;
  std::optional<ScopedEnv> m_tmpdir;
  std::optional<testbed::TestBed> m_bed;
  std::optional<testbed::DownloadHostFake> m_host;
};

}  // namespace velmo::testing
