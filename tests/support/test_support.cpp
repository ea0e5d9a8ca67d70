/*
 * Provides test helpers: temporary folders made with mkdtemp and removed with their contents,
 * environment variables changed for a scope, a replayable random seed, a record of the table cases
 * run, and file and process probes. The scoped classes undo their change in the destructor,
 * restoring the earlier value or unsetting a variable that had none.
 */
#include "support/test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace velmo::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

// mkdtemp fills in the Xs in place. A constructor cannot return an error, so a failure aborts the
// run.
TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "velmo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  m_path = pattern;
}

// Errors are ignored so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

namespace {

constexpr const char* kSeedVariable = "VELMO_TEST_SEED";

// The whole text must parse. "12x", "-1" or "4294967296" record a test failure and fall back to a
// random seed, and an empty value counts as unset.
std::uint32_t chosen_seed() {
  if (const char* given = std::getenv(kSeedVariable); given != nullptr && *given != '\0') {
    const std::string_view text(given);
    std::uint32_t seed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (error == std::errc() && end == text.data() + text.size()) return seed;
    ADD_FAILURE() << kSeedVariable << " is not a 32-bit unsigned number: " << text;
  }
  return std::random_device()();
}

std::string seed_text(std::uint32_t seed) {
  return "random seed " + std::to_string(seed) + " (replay with " + kSeedVariable + "=" +
         std::to_string(seed) + ")";
}

}  // namespace

// `m_trace` reads `m_value`, which works because `m_value` is declared first. Flushing at once
// keeps the seed in the output even if the test crashes later.
RandomSeed::RandomSeed(std::source_location where)
    : m_value(chosen_seed()),
      m_trace(where.file_name(), static_cast<int>(where.line()), seed_text(m_value)) {
  ::testing::Test::RecordProperty("seed", std::to_string(m_value));
  std::printf("%s\n", seed_text(m_value).c_str());
  std::fflush(stdout);
}

// Each case left out was already printed when it was met.
CasesTried::~CasesTried() {
  if (!m_ran.empty()) std::printf("%s\n", summary().c_str());
  std::fflush(stdout);
}

void CasesTried::ran(std::string_view name) {
  m_ran.emplace_back(name);
}

void CasesTried::left_out(std::string_view name, std::string_view why) {
  m_left_out.push_back(std::string(name) + " (" + std::string(why) + ")");
  std::printf("left out: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(why.size()), why.data());
  std::fflush(stdout);
}

// For example, if a and b ran and none was left out, the summary is "cases run: a; b; left out:
// none".
std::string CasesTried::summary() const {
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
      out += (out.empty() ? "" : "; ") + name;
    return out.empty() ? std::string("none") : out;
  };
  return "cases run: " + joined(m_ran) + "; left out: " + joined(m_left_out);
}

// `m_dir` is built before this body, so its folder exists when HOME points at it. `m_had_old`
// keeps an empty old value apart from an unset one.
ScopedHome::ScopedHome() {
  if (const char* old = std::getenv("HOME")) {
    m_old = old;
    m_had_old = true;
  }
  ::setenv("HOME", m_dir.path().c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (m_had_old) {
    ::setenv("HOME", m_old.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A null `value` unsets the variable.
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name)) {
    m_old = old;
    m_had_old = true;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_had_old) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Retries on EINTR; at end or on error it returns what it has read.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A missing stat file means no such process. The name may itself hold ')', so the last one ends
// it. The state letter sits two characters on, and 'Z' marks a zombie.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name, which is in parentheses and may hold anything.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
         line[end_of_name + 2] != 'Z';
}

// Signal 0 succeeds while any trace of the process remains, zombie included. Only ESRCH ends the
// wait, so EPERM keeps it going.
bool process_gone_eventually(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Creates missing parent folders, then replaces any old content.
void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace velmo::testing
