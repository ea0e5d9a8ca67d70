// The plutil stand-in (see PlistBuddy/plist_tools.h).

#include <cstdio>
#include <string>
#include <vector>

#include "PlistBuddy/plist_tools.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  // plutil_main fills out and err. Both are written after it returns, standard output first, and
  // its status becomes the exit code.
  const int status = velmo::macos_tools::plutil_main(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
