#include "desktop/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::DesktopFixture;

std::filesystem::path user_config(const DesktopFixture& f) {
  return f.home.path() / ".codex" / "config.toml";
}

std::filesystem::path isolated_config(DesktopFixture& f) {
  return f.state().app_paths.codex_dir / "config.toml";
}

TEST(LoopsTest, TheMirrorCopiesOnEachPassAndSkipsWhileTheOperationLockIsHeld) {
  DesktopFixture f;
  std::filesystem::create_directories(user_config(f).parent_path());
  testing::write_all(user_config(f), "model = \"a\"\n");
  f.ctx->spawn(
      [&](std::stop_token stop) { desktop::desktop_config_sync_loop(*f.ctx, std::move(stop)); });
  // The first pass runs at once.
  ASSERT_TRUE(f.clock.wait_for_sleeps(1));
  EXPECT_EQ(testing::read_all(isolated_config(f)), "model = \"a\"\n");

  // A pass while an operation holds the lock leaves the isolated copy alone.
  testing::write_all(user_config(f), "model = \"b\"\n");
  {
    std::scoped_lock held(f.state().operation_lock);
    f.clock.advance(29s);
    f.clock.advance(1s);
    ASSERT_TRUE(f.clock.wait_for_sleeps(2));
  }
  EXPECT_EQ(testing::read_all(isolated_config(f)), "model = \"a\"\n");

  // The next pass, 30 s later, catches up.
  f.clock.advance(30s);
  ASSERT_TRUE(f.clock.wait_for_sleeps(3));
  EXPECT_EQ(testing::read_all(isolated_config(f)), "model = \"b\"\n");
}

TEST(LoopsTest, TheCleanupLoopRepeatsEvery30SecondsUntilAPassIsComplete) {
  DesktopFixture f;
  std::atomic<int> passes{0};
  std::atomic<bool> lock_was_held{true};
  std::atomic<bool> off_the_loop_thread{true};
  std::thread::id loop_thread;
  auto done = testing::spawn_for_result(*f.ctx, [&](std::stop_token stop) {
    loop_thread = std::this_thread::get_id();
    desktop::legacy_cleanup_loop(*f.ctx, std::move(stop), [&](const AppPaths&) {
      // The loop holds the operation lock for the whole pass, which runs on the blocking pool.
      std::unique_lock probe(f.state().operation_lock, std::try_to_lock);
      if (probe.owns_lock()) lock_was_held = false;
      if (std::this_thread::get_id() == loop_thread) off_the_loop_thread = false;
      return ++passes == 3;
    });
    return passes.load();
  });
  ASSERT_TRUE(f.clock.wait_for_sleeps(1));
  EXPECT_EQ(passes, 1);
  f.clock.advance(29s);
  EXPECT_EQ(passes, 1);
  f.clock.advance(1s);
  ASSERT_TRUE(f.clock.wait_for_sleeps(2));
  EXPECT_EQ(passes, 2);
  f.clock.advance(30s);
  // The third pass is complete: the loop ends.
  EXPECT_EQ(done.recv().value(), 3);
  EXPECT_TRUE(lock_was_held);
  EXPECT_TRUE(off_the_loop_thread);
}

TEST(LoopsTest, TheCleanupLoopEndsAtOnceWhenItsMarkerSaysDone) {
  DesktopFixture f;
  testing::write_all(f.data_dir() / "legacy-companion-cleanup.json", R"({"completedAt":1})");
  auto done = testing::spawn_for_result(
      *f.ctx, [&](std::stop_token stop) { desktop::legacy_cleanup_loop(*f.ctx, std::move(stop)); });
  EXPECT_TRUE(done.recv().has_value());
  // Nothing was opened for a log.
  EXPECT_FALSE(std::filesystem::exists(f.state().app_paths.kestrin_dir / "logs"));
}

}  // namespace
}  // namespace velmo
