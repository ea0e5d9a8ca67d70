/*
 * Maps the interface language to and from its code and keeps it in the data folder's file. Zh is
 * the fallback whenever the stored bytes are missing, not UTF-8 or unknown.
 */
#include "core/ui_language.h"

#include "core/fs.h"
#include "core/text.h"

namespace velmo {

Result<Language> Language::parse(std::string_view code) {
  if (code == "zh") return Language(Zh);
  if (code == "zh-Hant") return Language(ZhHant);
  if (code == "en") return Language(En);
  return AppError::invalid("Unsupported interface language.");
}

std::string_view Language::code() const {
  switch (m_value) {
    case Zh:
      return "zh";
    case ZhHant:
      return "zh-Hant";
    case En:
      return "en";
  }
  // Reached only if m_value holds a number outside the enum.
  std::unreachable();
}

Language Language::load(const std::filesystem::path& data_dir) {
  auto bytes = fs::read_file(data_dir / ui_language::kFileName);
  if (!bytes.has_value() || !text::is_valid_utf8(*bytes)) return Zh;
  // Trimming lets a code followed by a newline or spaces still match.
  auto parsed = parse(text::trim(*bytes));
  return parsed.has_value() ? *parsed : Language(Zh);
}

Result<void> Language::save(const std::filesystem::path& data_dir) const {
  const auto path = data_dir / ui_language::kFileName;
  if (auto current = fs::read_file(path); current.has_value() && *current == code()) return ok();
  return fs::atomic_write(path, code());
}

}  // namespace velmo
