#pragma once

// The interface language, stored as a bare code in the file `ui-language` of the data folder.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace velmo {

class Language {
 public:
  enum Value { Zh, ZhHant, En };

  constexpr Language(Value value = Zh) : m_value(value) {}  // NOLINT: a value type
  constexpr operator Value() const { return m_value; }      // NOLINT: switchable

  // Exactly "zh", "zh-Hant" or "en", byte for byte.
  static Result<Language> parse(std::string_view code);
  // Never fails: anything unreadable or unknown is Zh.
  static Language load(const std::filesystem::path& data_dir);

  // Writes the code unless the file already holds exactly it.
  Result<void> save(const std::filesystem::path& data_dir) const;
  std::string_view code() const;

 private:
  Value m_value;
};

namespace ui_language {
inline constexpr std::string_view kFileName = "ui-language";
}

}  // namespace velmo
