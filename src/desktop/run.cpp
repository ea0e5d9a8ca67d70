/*
 * Starts the process. It first claims the single instance, and a later launch hands its arguments
 * and working directory to the running one and returns 0. Otherwise it loads the application
 * library and hands the instance, the arguments and the options to the library's `run`.
 */
#include "desktop/run.h"

#include <system_error>
#include <utility>

#include "desktop/app_config.h"
#include "desktop/application_library.h"
#include "platform/bundle_library.h"
#include "platform/single_instance.h"

namespace velmo::desktop {

int run(std::vector<std::string> args, RunOptions options) {
  // A later launch ends here, having loaded nothing of the application.
  auto dir = platform::instance_dir(kAppIdentifier);
  if (!dir.has_value()) return report_failure("", dir.error());
  std::error_code ec;
  // On failure `cwd` is an empty path, and an empty directory string is passed on rather than
  // stopping the launch.
  const auto cwd = std::filesystem::current_path(ec);
  auto instance = platform::SingleInstance::acquire(*dir, {args, cwd.string()});
  if (!instance.has_value()) return report_failure("", instance.error());
  // The running instance has the arguments now and shows its window.
  if (!instance->primary()) return 0;

  // A library path in the options replaces the one in the bundle.
  auto library = options.application_library
                     ? Result<std::filesystem::path>(*options.application_library)
                     : platform::bundled_library(kApplicationLibraryFile);
  if (!library.has_value())
    return report_failure("failed to build Velmo Desktop: ", library.error());
  auto entry = platform::load_library_entry<ApplicationLibraryEntry>(*library);
  // A library whose entry has no `run` becomes an Invalid error, so the call below never goes
  // through a null pointer.
  if (entry.has_value() && (*entry)->run == nullptr) {
    entry = AppError::invalid("the library " + library->string() + " has no application");
  }
  if (!entry.has_value()) return report_failure("failed to build Velmo Desktop: ", entry.error());
  return (*entry)->run(std::move(*instance), std::move(args), std::move(options));
}

}  // namespace velmo::desktop
