#include "platform/shell/bridge_post.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/resource.h>

#include <string>
#include <string_view>

namespace velmo::platform::gtk {
namespace {

// The posted value as the bridge's handler gets it, made by a script in a context of its own.
class Posts {
 public:
  Posts() : m_context(adopt(jsc_context_new())) {}

  GObjectPtr<JSCValue> make(std::string_view script) {
    return adopt(
        jsc_context_evaluate(m_context.get(), script.data(), static_cast<gssize>(script.size())));
  }

 private:
  GObjectPtr<JSCContext> m_context;
};

constexpr std::size_t kKeyLength = 64;

TEST(BridgePostTest, TakesAFrameOnlyWhenItIsAStringOfTheKeysLength) {
  struct Case {
    std::string_view name;
    std::string_view script;
    const char* expected;  // nullptr: refused
  };
  const std::string key(kKeyLength, 'a');
  const Case cases[] = {
      {"a string of the key's length", "({frame: 'a'.repeat(64), message: '{}'})", key.c_str()},
      {"a shorter string", "({frame: 'a'.repeat(63)})", nullptr},
      {"a longer string", "({frame: 'a'.repeat(65)})", nullptr},
      {"a string object", "({frame: new String('a'.repeat(64))})", nullptr},
      {"an object claiming the length", "({frame: {length: 64, toString: () => 'x'}})", nullptr},
      {"a number", "({frame: 64})", nullptr},
      {"no frame", "({message: '{}'})", nullptr},
      {"a bare string", "'a'.repeat(64)", nullptr},
      {"null", "null", nullptr},
  };
  Posts posts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto post = posts.make(c.script);
    ASSERT_TRUE(post);
    const GCharPtr frame = post_frame_key(post.get(), kKeyLength);
    if (c.expected == nullptr) {
      EXPECT_EQ(frame, nullptr) << frame.get();
    } else {
      ASSERT_NE(frame, nullptr);
      EXPECT_STREQ(frame.get(), c.expected);
    }
  }
}

long peak_resident_kib() {
  struct ::rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A forged frame as large as a page can make is refused before it is converted: converting it
// would take as much memory again (and its time) on the window's thread.
TEST(BridgePostTest, AHugeForgedFrameIsRefusedUnconverted) {
  Posts posts;
  // Large enough that a conversion (at least the frame's size again) stands far above what
  // the check itself and the allocator's noise can add to the peak.
  constexpr long kFrameKib = 32 * 1024;
  auto post =
      posts.make("({frame: 'x'.repeat(" + std::to_string(kFrameKib * 1024) + "), message: '{}'})");
  ASSERT_TRUE(post);
  const long before = peak_resident_kib();
  EXPECT_EQ(post_frame_key(post.get(), kKeyLength), nullptr);
  EXPECT_LT(peak_resident_kib() - before, kFrameKib / 4);
}

}  // namespace
}  // namespace velmo::platform::gtk
