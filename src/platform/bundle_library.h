#pragma once

// Libraries that ship inside the program's own bundle, in `Contents/Frameworks/`, loaded while
// the program runs, and only by the process that needs them: what is linked into the program
// itself is mapped and resolved by every start, however short.
//
// A bundle library and the program come from one build and are used together only. Each
// library exports one entry, a constant structure whose first member is the interface revision
// it was built for; a library without the entry, or built for another revision, is refused.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace velmo::platform {

// The bundle folder of the running program (`<bundle>/Contents/MacOS/<program>`).
Result<std::filesystem::path> own_bundle();

// `<bundle>/Contents/Frameworks/<file>` of the running program, found from its own file so
// that nothing outside the bundle (the environment, the working folder) can put another
// library in its place.
Result<std::filesystem::path> bundled_library(std::string_view file);

// Loads the library at `path` (once per process; it stays loaded), resolving every symbol now,
// and answers the address of its entry `symbol` when the entry names `revision`.
Result<const void*> load_library_entry(const std::filesystem::path& path, const char* symbol,
                                       unsigned revision);

// The same for an entry type that names its symbol and revision (`Entry::kSymbol`,
// `Entry::kRevision`) and begins with `unsigned revision`.
template <typename Entry>
Result<const Entry*> load_library_entry(const std::filesystem::path& path) {
  static_assert(std::is_standard_layout_v<Entry> && offsetof(Entry, revision) == 0 &&
                    std::is_same_v<decltype(Entry::revision), unsigned>,
                "an entry begins with its revision");
  const void* entry = VELMO_TRY(load_library_entry(path, Entry::kSymbol, Entry::kRevision));
  return static_cast<const Entry*>(entry);
}

}  // namespace velmo::platform
