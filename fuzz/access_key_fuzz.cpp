// The access key file as the hub or a damaged disk may hand it over: a document is either
// refused by the checks, or written and read back as the same document, every member kept.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "runtime/remote_agent.h"

using namespace velmo;

namespace {

// A data folder of this process's own, in memory where there is such a file system.
std::filesystem::path scratch_root() {
  std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
  pattern += "/velmo-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return std::filesystem::path(pattern) / "VelmoDesktop";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const AppPaths paths = VELMO_MUST(AppPaths::from_root(scratch_root()));
  auto document = json::parse(fuzz::as_text(data, size));
  if (!document.has_value()) return 0;
  const json::ordered_json value = std::move(*document).take_root();

  if (!remote_agent::validate_access_key_value(value).has_value()) {
    FUZZ_CHECK(!remote_agent::write_managed_access_key(paths, value).has_value());
    return 0;
  }
  FUZZ_CHECK(value.at("token").get_ref<const std::string&>().size() <= 8192);
  FUZZ_CHECK(remote_agent::write_managed_access_key(paths, value).has_value());
  auto read = remote_agent::read_access_key(paths);
  FUZZ_CHECK(read.has_value() && read->has_value());
  FUZZ_CHECK(**read == value);
  FUZZ_CHECK(remote_agent::remove_access_key(paths).has_value());
  return 0;
}
