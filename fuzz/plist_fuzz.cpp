// Property lists as the PlistBuddy and plutil stand-ins read them, XML or binary. What reaches
// libplist stays within the bounds the stand-ins promise (128 levels of nesting; for a binary
// list, 2^20 values once shared references are expanded). Every value prints, a scalar has a
// raw form and a collection has none, and a string prints as itself.

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PlistBuddy/plist_tools.h"
#include "fuzz_check.h"

using namespace velmo;
using macos_tools::Plist;

namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxNodes = std::size_t{1} << 20;

std::string string_value(Plist::Node node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

void check_scalar(Plist::Node node) {
  const std::optional<std::string> raw = macos_tools::plutil_raw(node);
  FUZZ_CHECK(raw.has_value() && raw->ends_with('\n'));
  if (plist_get_node_type(node) == PLIST_STRING) {
    FUZZ_CHECK(*raw == string_value(node) + "\n");
    FUZZ_CHECK(macos_tools::buddy_print(node) == *raw);
  }
}

// Visits every value without recursion: a list past the bounds must not have been read. An
// empty collection holds nothing to descend into, so it may sit one level further down.
void check_tree(Plist::Node root, bool binary) {
  std::vector<std::pair<Plist::Node, std::size_t>> stack = {{root, 1}};
  std::size_t nodes = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ++nodes;
    if (binary) FUZZ_CHECK(nodes <= kMaxNodes);
    switch (plist_get_node_type(node)) {
      case PLIST_DICT: {
        FUZZ_CHECK(depth <= kMaxDepth || plist_dict_get_size(node) == 0);
        FUZZ_CHECK(!macos_tools::plutil_raw(node).has_value());
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, it, &key, &value);
          std::free(key);
          if (value == nullptr) break;
          stack.emplace_back(value, depth + 1);
        }
        std::free(it);
        break;
      }
      case PLIST_ARRAY: {
        const std::uint32_t size = plist_array_get_size(node);
        FUZZ_CHECK(depth <= kMaxDepth || size == 0);
        FUZZ_CHECK(!macos_tools::plutil_raw(node).has_value());
        for (std::uint32_t i = 0; i < size; ++i)
          stack.emplace_back(plist_array_get_item(node, i), depth + 1);
        break;
      }
      default:
        check_scalar(node);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  Result<Plist> plist = Plist::parse(input);
  if (!plist.has_value()) return 0;
  check_tree(plist->root(), input.starts_with("bplist00"));

  FUZZ_CHECK(macos_tools::buddy_print(plist->root()).ends_with('\n'));
  const Plist::Node identifier =
      macos_tools::find_value(plist->root(), macos_tools::buddy_entry_path(":CFBundleIdentifier"));
  FUZZ_CHECK(identifier == macos_tools::find_value(
                               plist->root(), macos_tools::plutil_key_path("CFBundleIdentifier")));
  if (identifier != nullptr) FUZZ_CHECK(macos_tools::buddy_print(identifier).ends_with('\n'));
  return 0;
}
