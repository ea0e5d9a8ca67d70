#pragma once

// Shared helpers for tests: a private temporary folder and HOME per test.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::testing {

// A fresh folder removed at the end of the test, in the system's temporary folder or in
// `parent`.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Points HOME at a fresh folder for the life of the object, restoring the old value after.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const std::filesystem::path& path() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  std::string m_old;
  bool m_had_old = false;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had_old = false;
};

// The seed of a test's random choices: the number in VELMO_TEST_SEED when it is set, to replay a
// run, else a fresh one. It is written to the test's output and its report (the property
// "seed"), and every failure in the scope of the object names it.
class RandomSeed {
 public:
  explicit RandomSeed(std::source_location where = std::source_location::current());
  RandomSeed(const RandomSeed&) = delete;
  RandomSeed& operator=(const RandomSeed&) = delete;
  std::uint32_t value() const { return m_value; }

 private:
  std::uint32_t m_value;
  ::testing::ScopedTrace m_trace;
};

// What a table of cases ran and what it left out, told in the test's output: a case left out
// is printed with its reason as it is met, and the cases that ran are named at the end. A test
// that ran none of its cases should skip with `summary()`, so that it is not counted a pass.
class CasesTried {
 public:
  CasesTried() = default;
  CasesTried(const CasesTried&) = delete;
  CasesTried& operator=(const CasesTried&) = delete;
  ~CasesTried();

  void ran(std::string_view name);
  void left_out(std::string_view name, std::string_view why);
  bool none_ran() const { return m_ran.empty(); }
  std::string summary() const;

 private:
  std::vector<std::string> m_ran;
  std::vector<std::string> m_left_out;
};

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);
// What a descriptor (a pipe's read end) gives until its end or an error.
std::string read_to_end(int fd);

// Whether the process runs: it exists and is no zombie.
bool process_running(pid_t pid);
// Waits until nothing is left of the process, not even a zombie, which is what a test can only
// observe from outside once another thread or process reaps it. Looks every few milliseconds;
// false when a limit that only guards against a hung test passes first.
bool process_gone_eventually(pid_t pid);

}  // namespace velmo::testing

// Asserts that a Result holds a value, printing the error's text otherwise.
#define ASSERT_OK(expr)                                                                \
  do {                                                                                 \
    const auto& velmo_assert_ok_r = (expr);                                            \
    ASSERT_TRUE(velmo_assert_ok_r.has_value()) << velmo_assert_ok_r.error().display(); \
  } while (0)
#define EXPECT_OK(expr)                                                                \
  do {                                                                                 \
    const auto& velmo_expect_ok_r = (expr);                                            \
    EXPECT_TRUE(velmo_expect_ok_r.has_value()) << velmo_expect_ok_r.error().display(); \
  } while (0)
