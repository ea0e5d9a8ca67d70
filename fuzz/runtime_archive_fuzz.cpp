// The entry checks of the runtime archives, fed through libarchive's memory reader (a tar,
// gzip-compressed or plain), and the verdict on the input taken as one entry's path. Whatever
// the input, the checks end with a verdict; an entry they let through lies below the one
// expected top folder, and only folders and regular files are ever written.

#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "runtime/runtime.h"

using namespace velmo;
using runtime::ArchiveKind;
using runtime::EntryAction;
using runtime::EntryType;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)runtime::check_archive_entries(ArchiveKind::Base, bytes);
  (void)runtime::check_archive_entries(ArchiveKind::Overlay, bytes);

  const std::string_view path = fuzz::as_text(data, size);
  const auto components = runtime::path_components(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    FUZZ_CHECK(!components[i].empty());
    if (components[i] == "/" || components[i] == ".") {
      FUZZ_CHECK(i == 0);
    } else {
      FUZZ_CHECK(components[i].find('/') == std::string_view::npos);
    }
  }

  for (ArchiveKind kind : {ArchiveKind::Base, ArchiveKind::Overlay}) {
    const std::string_view top =
        kind == ArchiveKind::Base ? runtime::kReleaseName : std::string_view("dist");
    for (EntryType type : {EntryType::Directory, EntryType::File, EntryType::Symlink,
                           EntryType::Hardlink, EntryType::Other}) {
      auto verdict = runtime::judge_entry(kind, path, type);
      if (!verdict.has_value()) continue;
      FUZZ_CHECK(!components.empty() && components.front() == top);
      for (std::string_view component : components)
        FUZZ_CHECK(component != "..");
      FUZZ_CHECK(type != EntryType::Symlink && type != EntryType::Hardlink);
      if (*verdict == EntryAction::Write) {
        FUZZ_CHECK(type == EntryType::Directory || type == EntryType::File);
      } else {
        FUZZ_CHECK(kind == ArchiveKind::Base);
      }
    }
  }
  return 0;
}
