/*
 * Checks how AppError shows itself, as display text and as one JSON string, and how Result with
 * VELMO_TRY and VELMO_MUST carries errors. half, quarter and check_even are small helpers that
 * fail with "odd" on odd input.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(AppErrorTest, DisplaysEachVariant) {
  struct Case {
    std::string_view name;
    AppError error;
    std::string display;
  };
  const Case cases[] = {
      {"message unchanged", AppError::invalid("坏输入"), "坏输入"},
      {"empty message", AppError::hub(""), ""},
      {"session expired", AppError::session_expired(), "Velmo 登录已过期，请重新登录。"},
      {"state unavailable", AppError::state_unavailable(), "应用状态暂时不可用。"},
      {"io", AppError::io_errno(ENOENT), "文件操作失败：No such file or directory"},
      {"http", AppError::http("timed out"), "网络请求失败：timed out"},
      {"json", AppError::json("bad"), "数据格式无效：bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(AppErrorTest, SerialisesAsOneJsonString) {
  EXPECT_EQ(AppError::session_expired().to_json(), "\"Velmo 登录已过期，请重新登录。\"");
  // Quotes and the newline must be escaped inside the one JSON string.
  EXPECT_EQ(AppError::auth("a \"quoted\"\nline").to_json(), R"("a \"quoted\"\nline")");
}

Result<int> half(int n) {
  if (n % 2 != 0) return AppError::invalid("odd");
  return n / 2;
}

Result<int> quarter(int n) {
  // For 6: half(6) gives 3, then half(3) fails with "odd", which VELMO_TRY returns at once.
  int h = VELMO_TRY(half(n));
  int q = VELMO_TRY(half(h));
  return q;
}

Result<void> check_even(int n) {
  VELMO_TRY(half(n));
  return ok();
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  ASSERT_TRUE(quarter(8).has_value());
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "odd");
  EXPECT_TRUE(check_even(2).has_value());
  EXPECT_FALSE(check_even(3).has_value());
}

TEST(ResultTest, MustAbortsOnError) {
  EXPECT_EQ(VELMO_MUST(half(4)), 2);
  // The death test runs in a child process and expects "odd" in what it prints as it dies.
  EXPECT_DEATH({ (void)VELMO_MUST(half(3)); }, "odd");
}

}  // namespace
}  // namespace velmo
