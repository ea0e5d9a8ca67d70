#pragma once

// The desktop application's library, `Contents/Frameworks/libvelmo-desktop.so` in the bundle:
// everything of the application that runs once this process is the running instance. Its one
// export is the entry below; the program finds it after the single-instance guard
// (desktop/run.h), so neither a later launch nor launcher mode maps any of the library.
//
// The entry stays small and changes rarely: the application grows inside the library, behind
// `run`. Its revision is raised whenever the entry, `RunOptions` or what they carry (the shell's
// settings and interface, the single-instance guard) change shape.

#include <string>
#include <vector>

#include "desktop/run.h"
#include "platform/single_instance.h"

namespace velmo::desktop {

inline constexpr const char* kApplicationLibraryFile = "libvelmo-desktop.so";

struct ApplicationLibraryEntry {
  static constexpr const char* kSymbol = "velmo_desktop_application";
  static constexpr unsigned kRevision = 2;

  unsigned revision;
  // Runs the desktop application in the running instance, which `instance` makes this process,
  // and answers the process's exit code (desktop/application.h).
  int (*run)(platform::SingleInstance instance, std::vector<std::string> args, RunOptions options);
};

}  // namespace velmo::desktop
