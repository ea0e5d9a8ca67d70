#pragma once

// A process killed with SIGKILL before one chosen file-changing step, as kill -9 or a power cut
// would leave it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "agents/codex_test_support.h"
#include "core/error.h"
#include "core/fs.h"

namespace velmo::runtime_test {

// Runs `operation` in a child process that is killed before its file-changing step `step` (the
// steps StepFailingOps counts; flushes skipped, which a kill does not need). True when it was
// killed; false when it ended before reaching that step, which must have been a success.
inline bool killed_before_step(int step,
                               const std::function<Result<void>(fs::FileOps&)>& operation) {
  const pid_t child = ::fork();
  if (child == 0) {
    codex_test::StepFailingOps ops(step, codex_test::Fault::Kill, codex_test::Flush::Skip);
    ::_exit(operation(ops).has_value() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the operation failed";
  return false;
}

}  // namespace velmo::runtime_test
