// The application library's entry, which the program finds by name once this process is the
// running instance (desktop/application_library.h). It is the only symbol the library exports,
// so its copies of our static libraries never mix with the program's.

#include "desktop/application.h"
#include "desktop/application_library.h"
#include "platform/shell/webview_shell.h"

namespace {

using namespace velmo;

Result<std::unique_ptr<platform::DesktopShell>> create_shell(platform::ShellConfig config,
                                                             platform::SingleInstance instance,
                                                             std::vector<std::string> args) {
  auto shell = VELMO_TRY(
      platform::WebviewShell::create(std::move(config), std::move(instance), std::move(args)));
  return std::unique_ptr<platform::DesktopShell>(std::move(shell));
}

int run(platform::SingleInstance instance, std::vector<std::string> args,
        desktop::RunOptions options) {
  return desktop::run_application(&create_shell, std::move(instance), std::move(args),
                                  std::move(options));
}

}  // namespace

extern "C" {
// Found with dlsym, so it has C linkage and default visibility.
__attribute__((
    visibility("default"))) extern const desktop::ApplicationLibraryEntry velmo_desktop_application;
const desktop::ApplicationLibraryEntry velmo_desktop_application{
    desktop::ApplicationLibraryEntry::kRevision, &run};
}
