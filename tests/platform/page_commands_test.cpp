/*
 * Tests the page layer. Specialisations of Names, Fields and Union let page::value write a variant
 * as the JSON of its active record and let page::TypeScript declare it. page::bind reads named
 * JSON arguments into the parameters of a C++ function and describes them as a signature.
 * register_rows refuses a table whose rows need an executor when none is given. The
 * specialisations sit in namespace page, outside the anonymous namespace, which is therefore
 * closed before them and reopened after.
 */
#include "platform/page_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/page_types.h"
#include "platform/shell_commands.h"

namespace velmo {
namespace {

enum class Shade { Pale, Deep };

// Only two enumerators exist, so every value other than Pale is written as deep.
std::string_view shade_text(Shade shade) {
  return shade == Shade::Pale ? "pale" : "deep";
}

struct Began {
  std::optional<std::uint64_t> size;
};
struct Ended {};
using Step = std::variant<Began, Ended>;

}  // namespace

template <>
struct page::Names<Shade> {
  static constexpr std::string_view kName = "Shade";
  static constexpr std::array kValues{Shade::Pale, Shade::Deep};
  static std::string_view text(Shade shade) { return shade_text(shade); }
};

template <>
struct page::Fields<Began> {
  static constexpr std::string_view kName = "Began";
  static constexpr std::tuple kFields{tag("event", "Began"),
                                      omitted_when_empty("size", &Began::size)};
};

template <>
struct page::Fields<Ended> {
  static constexpr std::string_view kName = "Ended";
  static constexpr std::tuple kFields{tag("event", "Ended")};
};

template <>
struct page::Union<Step> {
  static constexpr std::string_view kName = "Step";
};

namespace {

using platform::CommandCall;
using platform::Json;

TEST(PageTypesTest, UnionsAreWrittenAsTheirTaggedRecordAndDeclaredAsOneType) {
  // The active alternative is written as its own record, with no wrapper around it.
  EXPECT_EQ(page::value(Step(Began{12})).dump(), R"({"event":"Began","size":12})");
  EXPECT_EQ(page::value(Step(Began{})).dump(), R"({"event":"Began"})");
  EXPECT_EQ(page::value(Step(Ended{})).dump(), R"({"event":"Ended"})");

  page::TypeScript ts;
  // Asking for the type of a vector of Step both returns the expression and records declarations
  // for Step and each alternative, which declarations() then prints in that order.
  EXPECT_EQ(ts.type<std::vector<Step>>(), "Step[]");
  EXPECT_EQ(ts.declarations(),
            "export type Step = Began | Ended;\n\n"
            "export interface Began {\n  event: \"Began\";\n  size?: number;\n}\n\n"
            "export interface Ended {\n  event: \"Ended\";\n}\n");
}

// A body of the test's own target: the shade it was handed, and the optional count.
struct Target {
  // Every call of paint appends the raw shade text, so a test can tell whether the body ran.
  std::vector<std::string> seen;
};

// Unchecked keeps the text as sent, even outside Shade's set; known() is empty in that case. A
// missing coats reads as 1, so pale with no count gives "pale x1".
Result<std::string> paint(Target& target, page::Unchecked<Shade> shade,
                          std::optional<std::uint64_t> coats) {
  target.seen.push_back(shade.text);
  if (!shade.known().has_value()) return AppError::invalid("no such shade: " + shade.text);
  return std::string(shade_text(*shade.known())) + " x" + std::to_string(coats.value_or(1));
}

TEST(PageCommandsTest, ReadsArgumentsAsTheirTypesSay) {
  // The keys name paint's parameters in order: shade first, then coats.
  constexpr auto binding = page::bind<&paint>("shade", "coats");
  using platform::shell_text::invalid_argument;
  using platform::shell_text::missing_argument;
  struct Case {
    std::string name;
    // As the page sends them.
    std::string_view args;
    // The answer's JSON, or the error's text.
    std::string answer;
  };
  // Argument errors come from the binding and use the shell_text wording. Errors the body returns,
  // such as the one for teal, come back as their display text.
  const Case cases[] = {
      {"both", R"({"shade": "deep", "coats": 2})", R"("deep x2")"},
      {"an optional argument left out", R"({"shade": "pale"})", R"("pale x1")"},
      {"an optional argument as null", R"({"shade": "pale", "coats": null})", R"("pale x1")"},
      // A text outside the set reaches the body, which decides what it means.
      {"a text outside the set", R"({"shade": "teal"})", "no such shade: teal"},
      {"a required argument left out", R"({"coats": 2})", missing_argument("paint", "shade")},
      {"a required argument as null", R"({"shade": null})",
       invalid_argument("paint", "shade", "invalid type: null, expected a string")},
      {"an optional argument of the wrong type", R"({"shade": "pale", "coats": "2"})",
       invalid_argument("paint", "coats", "invalid type: string, expected u64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    const CommandCall call("paint", Json::parse(c.args), nullptr);
    auto body = binding.prepare(target, call, binding.keys.data());
    Result<Json> answer = body.has_value() ? (*body)() : Result<Json>(body.error());
    EXPECT_EQ(answer.has_value() ? answer->dump() : answer.error().display(), c.answer);
    // The body runs exactly when the arguments were read. For teal it runs once and then fails;
    // the missing and mistyped cases never reach it.
    EXPECT_EQ(target.seen.size(), body.has_value() ? 1u : 0u);
  }

  page::TypeScript ts;
  // An optional parameter is declared as optional and nullable, and Unchecked<Shade> is still
  // declared as Shade.
  const page::Signature signature = binding.describe(ts, binding.keys.data());
  ASSERT_EQ(signature.arguments.size(), 2u);
  EXPECT_EQ(signature.arguments[0].key, "shade");
  EXPECT_EQ(signature.arguments[0].type, "Shade");
  EXPECT_FALSE(signature.arguments[0].optional);
  EXPECT_EQ(signature.arguments[1].key, "coats");
  EXPECT_EQ(signature.arguments[1].type, "number | null");
  EXPECT_TRUE(signature.arguments[1].optional);
  EXPECT_EQ(signature.answer, "string");
}

TEST(PageCommandsTest, ARowThatRunsAwayIsRefusedWithoutAnExecutor) {
  // A Runs::Away row needs an executor to run its body, while a Runs::Here row does not.
  static constexpr page::Row<Target> kRows[] = {
      {"paint:here", page::Runs::Here, page::bind<&paint>("shade", "coats")},
      {"paint:away", page::Runs::Away, page::bind<&paint>("shade", "coats")},
  };
  const auto allowed = [](const CommandCall&) -> Result<void> { return ok(); };
  platform::CommandRegistry registry;
  // With no executor given, the whole table is refused.
  auto refused =
      page::register_rows<Target>(registry, kRows, std::make_shared<Target>(), allowed, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "the command paint:away runs away from the calling thread, and no executor was given");
  // Nothing of the table is registered, so no call can reach an empty executor.
  EXPECT_FALSE(registry.contains("paint:here"));
  EXPECT_FALSE(registry.contains("paint:away"));

  int jobs = 0;
  auto registered =
      page::register_rows<Target>(registry, kRows, std::make_shared<Target>(), allowed,
                                  [&jobs](std::move_only_function<void()> job) {
                                    ++jobs;
                                    job();
                                  });
  ASSERT_TRUE(registered.has_value());
  std::optional<platform::CommandAnswer> answer;
  registry.dispatch(
      CommandCall("paint:away", Json::parse(R"({"shade": "deep"})"), nullptr),
      platform::CommandReply("paint:away", [&answer](platform::CommandAnswer a) { answer = a; }));
  // The Away row went through the executor once.
  EXPECT_EQ(jobs, 1);
  // coats was left out, so the count defaults to 1.
  EXPECT_EQ(answer, (platform::CommandAnswer{true, R"("deep x1")"}));
}

}  // namespace
}  // namespace velmo
