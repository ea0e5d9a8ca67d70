#pragma once

// The `open` stand-in.
//
//   open FILE|URL...                 each is handed to `xdg-open` (found on PATH) in turn; a
//                                    FILE must exist
//   open -a APP [--env NAME=VALUE]...
//                                    starts the application APP (the path of a `.app` folder):
//                                    its executable is CFBundleExecutable of
//                                    Contents/Info.plist (the folder's name without ".app" when
//                                    there is none) in Contents/MacOS. The application runs
//                                    detached in a session of its own, in "/", with its
//                                    standard streams on /dev/null, like an application
//                                    launched by the system; open returns once it has started.
//                                    Its environment is this process's, with the user
//                                    environment of the launchctl stand-in applied over it
//                                    and then each --env value (an empty VALUE sets the
//                                    variable to the empty text).
//
// Every invocation is added to the launchd stand-in's call log when that log exists.

#include <span>
#include <string>

namespace velmo::open_tool {

struct Outcome {
  int exit_code = 0;
  std::string err;
};

// Runs one invocation; `arguments` excludes the program name.
Outcome run(std::span<const std::string> arguments);

}  // namespace velmo::open_tool
