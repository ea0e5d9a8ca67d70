#include "platform/shell_context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmo::platform {

namespace {

void* context_thread_main(void* arg) {
  auto* build = static_cast<std::function<void()>*>(arg);
  // Our own code does not throw, but the libraries the context is built with might; such a
  // failure ends the process in a known way instead of terminating it somewhere unknown.
  try {
    (*build)();
  } catch (...) {
    std::fputs("creating the generated application context panicked\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

void run_on_context_thread(std::function<void()> build, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    std::abort();
  }
  pthread_t thread;
  int created = pthread_create(&thread, &attr, context_thread_main, &build);
  pthread_attr_destroy(&attr);
  if (created != 0 || pthread_join(thread, nullptr) != 0) std::abort();
}

}  // namespace velmo::platform
