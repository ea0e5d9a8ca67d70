#pragma once

// The application context is built once at start on a thread of its own with a large stack,
// and the start waits for it.

#include <cstddef>
#include <functional>

namespace velmo::platform {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `build` on a new thread with a stack of `stack_bytes` bytes and waits for it to end.
// When the thread cannot be created the process aborts; when `build` ends with an exception
// the process writes one line to standard error and exits with status 101.
void run_on_context_thread(std::function<void()> build,
                           std::size_t stack_bytes = kContextThreadStack);

}  // namespace velmo::platform
