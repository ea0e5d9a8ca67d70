#include "core/ui_language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace velmo {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

ino_t inode_of(const std::filesystem::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(LanguageTest, ParsesExactCodesOnly) {
  struct Case {
    std::string_view text;
    std::optional<Language> expected;
  };
  const Case cases[] = {
      {"zh", Language::Zh}, {"zh-Hant", Language::ZhHant}, {"en", Language::En},
      {"EN", std::nullopt}, {" en", std::nullopt},         {"zh-hant", std::nullopt},
      {"", std::nullopt},   {"English", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Language::parse(c.text);
    if (c.expected) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
      EXPECT_EQ(r->code(), c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "Unsupported interface language.");
    }
  }
}

TEST(LanguageTest, LoadTrimsAndFallsBackToZh) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;
    Language expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Language::Zh},
      {"line end", "en\n", Language::En},
      {"spaces", "  zh-Hant \r\n", Language::ZhHant},
      {"capitals", "EN", Language::Zh},
      {"a name", "English", Language::Zh},
      {"not utf-8", "en\xff", Language::Zh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) write_all(dir.path() / "ui-language", *c.content);
    EXPECT_EQ(Language::load(dir.path()), c.expected);
  }
}

TEST(LanguageTest, SaveRewritesOnlyWhenTheBytesDiffer) {
  TempDir dir;
  const auto file = dir.path() / "ui-language";
  write_all(file, "en");
  // A rewrite replaces the file, so an unchanged inode shows nothing was written.
  const auto inode = inode_of(file);
  ASSERT_OK(Language(Language::En).save(dir.path()));
  EXPECT_EQ(inode_of(file), inode);

  write_all(file, "en\n");
  ASSERT_OK(Language(Language::En).save(dir.path()));
  EXPECT_EQ(read_all(file), "en");

  ASSERT_OK(Language(Language::ZhHant).save(dir.path()));
  EXPECT_EQ(read_all(file), "zh-Hant");
}

TEST(LanguageTest, SaveCreatesTheFileWhenMissing) {
  TempDir dir;
  ASSERT_OK(Language(Language::Zh).save(dir.path()));
  EXPECT_EQ(read_all(dir.path() / "ui-language"), "zh");
}

}  // namespace
}  // namespace velmo
