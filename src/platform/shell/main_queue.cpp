#include "platform/shell/main_queue.h"

#include <glib.h>

#include <utility>

namespace velmo::platform::gtk {

std::shared_ptr<MainQueue> MainQueue::create() {
  return std::shared_ptr<MainQueue>(new MainQueue());
}

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::scoped_lock lock(m_mutex);
    if (!m_closed) {
      m_tasks.push_back(std::move(task));
      schedule = !std::exchange(m_scheduled, true);
    }
  }
  // A task refused after close() is destroyed on return, outside the lock.
  if (!schedule) return;
  // One idle source drains the whole queue, so tasks run strictly in posting order. The source
  // keeps the queue alive until it has run or been removed with its context.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::scoped_lock lock(m_mutex);
    batch.swap(m_tasks);
    m_scheduled = false;
  }
  for (auto& task : batch)
    task();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::scoped_lock lock(m_mutex);
    m_closed = true;
    dropped.swap(m_tasks);
  }
}

}  // namespace velmo::platform::gtk
