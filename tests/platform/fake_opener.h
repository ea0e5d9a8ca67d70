#pragma once

// An opener for tests: it records every link it is given and answers with what the test set,
// after running the test's hook (which may, for example, deliver a sign-in callback the way a
// browser would). It can also hang like an opener that never finishes, until `release`; a test
// that makes it hang must release it before the pool running it is destroyed.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/opener.h"

namespace velmo::testing {

class FakeOpener final : public platform::Opener {
 public:
  Result<void> open_url(const std::string& url, tasks::Clock::Duration time_limit) override {
    std::function<void(const std::string&)> hook;
    {
      std::unique_lock lock(m_mutex);
      m_urls.push_back(url);
      m_time_limits.push_back(time_limit);
      hook = m_on_open;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return !m_hang; });
    }
    if (hook) hook(url);
    std::scoped_lock lock(m_mutex);
    if (m_error) return *m_error;
    return ok();
  }

  // Runs on the opener's thread for each link, before it answers.
  void on_open(std::function<void(const std::string&)> hook) {
    std::scoped_lock lock(m_mutex);
    m_on_open = std::move(hook);
  }
  // Every later open fails with `error`, until called again with nothing.
  void fail(std::optional<AppError> error) {
    std::scoped_lock lock(m_mutex);
    m_error = std::move(error);
  }
  // Opens block until `release`.
  void hang() {
    std::scoped_lock lock(m_mutex);
    m_hang = true;
  }
  void release() {
    std::scoped_lock lock(m_mutex);
    m_hang = false;
    m_changed.notify_all();
  }

  std::vector<std::string> urls() const {
    std::scoped_lock lock(m_mutex);
    return m_urls;
  }
  std::vector<tasks::Clock::Duration> time_limits() const {
    std::scoped_lock lock(m_mutex);
    return m_time_limits;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_urls;
  std::vector<tasks::Clock::Duration> m_time_limits;
  std::function<void(const std::string&)> m_on_open;
  std::optional<AppError> m_error;
  bool m_hang = false;
};

}  // namespace velmo::testing
