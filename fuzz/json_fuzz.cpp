// Strict JSON reading: any input either reads or is refused with a located message, and what
// reads is written back (both forms) to text that reads as the same value.

#include "core/json.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto document = json::parse(text);
  auto strict = json::parse_strict(text);
  if (!document.has_value()) {
    FUZZ_CHECK(!strict.has_value());
    FUZZ_CHECK(document.error().display().find(" at line ") != std::string::npos);
    return 0;
  }
  const json::ordered_json& root = document->root();
  if (strict.has_value()) FUZZ_CHECK(*strict == root);

  auto compact = json::write_compact(root);
  FUZZ_CHECK(compact.has_value());
  auto again = json::parse(*compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->root() == root);

  auto pretty = json::write_pretty(root, json::FinalNewline::Yes);
  FUZZ_CHECK(pretty.has_value());
  auto pretty_again = json::parse_strict(*pretty);
  // Keys given twice are gone once written, so the written form always reads strictly.
  FUZZ_CHECK(pretty_again.has_value());
  FUZZ_CHECK(*pretty_again == root);

  // The typed readers never fail on anything but a refusal.
  (void)json::read_value<std::int64_t>(root);
  (void)json::read_value<std::uint32_t>(root);
  (void)json::read_value<double>(root);
  (void)json::read_value<std::string>(root);
  if (auto reader = json::ObjectReader::open(*document, "struct Fuzz"); reader.has_value()) {
    for (const auto& [key, value] : root.items()) {
      (void)reader->optional<std::string>(json::Key(key));
      (void)reader->required<std::int64_t>(json::Key(key));
    }
  }
  return 0;
}
