// The entry that the program finds by name after loading the shell's library (see
// platform/shell_library.h). It is the only symbol the library exports.

#include "platform/shell/webview_shell.h"
#include "platform/shell_library.h"

namespace {

using namespace velmo;
using namespace velmo::platform;

Result<std::unique_ptr<DesktopShell>> create_shell(ShellConfig config, SingleInstance instance,
                                                   std::vector<std::string> args) {
  auto shell =
      VELMO_TRY(WebviewShell::create(std::move(config), std::move(instance), std::move(args)));
  return std::unique_ptr<DesktopShell>(std::move(shell));
}

}  // namespace

extern "C" {
// Found with dlsym, so it has C linkage and default visibility.
__attribute__((visibility("default"))) extern const ShellLibraryEntry velmo_shell_library;
const ShellLibraryEntry velmo_shell_library{kShellLibraryRevision, &create_shell};
}
