// The line walks that apply a hub key to a Codex home and switch it back, driven through the
// manager as the application drives it, with the input as the home's config.toml. Whatever the
// file holds, each step either fails and leaves a file that reads as before, or writes a file
// that reads; after a successful apply, the file selects the application's provider.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/codex_config.h"
#include "agents/codex_toml.h"
#include "core/fs.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

// The disk is a scratch folder: nothing here needs to survive a power loss, and flushing would
// slow every run down to the disk's pace.
class NoSyncOps final : public fs::FileOps {
 public:
  Result<void> sync(int) override { return ok(); }
};

// A folder of this process's own, in memory where there is such a file system.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    pattern += "/velmo-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_root = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  std::filesystem::path fresh_home() {
    std::error_code ec;
    std::filesystem::remove_all(m_root / "home", ec);
    std::filesystem::create_directory(m_root / "home");
    return m_root / "home" / ".codex";
  }

 private:
  std::filesystem::path m_root;
};

std::string read_config(const std::filesystem::path& home) {
  return fs::read_file(home / codex_config::kConfigFile).value_or("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Scratch scratch;
  static NoSyncOps ops;
  static tasks::ManualClock clock;
  const std::string input(fuzz::as_text(data, size));

  const std::filesystem::path home = scratch.fresh_home();
  std::filesystem::create_directory(home);
  if (!fs::atomic_write(home / codex_config::kConfigFile, input, ops).has_value()) std::abort();
  if (!fs::atomic_write(home / codex_config::kAuthFile, R"({"OPENAI_API_KEY":null})", ops)
           .has_value()) {
    std::abort();
  }
  auto manager = CodexConfigManager::create(home, clock, ops);
  FUZZ_CHECK(manager.has_value());

  ApiKey key;
  key.id = 7;
  key.key = "sk-fuzz";
  key.name = "fuzz";
  key.status = "active";
  clock.advance(std::chrono::seconds(1));
  auto applied =
      manager->apply(key, "https://api.velmo.example/v1", codex_config::OfficialLogin::Preserve,
                     codex_config::CodexCatalogScope::All);
  const std::string after_apply = read_config(home);
  if (!applied.has_value()) {
    FUZZ_CHECK(after_apply == input);
    return 0;
  }
  auto table = codex_toml::parse(after_apply);
  FUZZ_CHECK(table.has_value());
  FUZZ_CHECK(codex_config::active_velmo_provider(*table).has_value());

  clock.advance(std::chrono::seconds(1));
  auto switched = manager->switch_to_official();
  const std::string after_switch = read_config(home);
  if (!switched.has_value()) {
    FUZZ_CHECK(after_switch == after_apply);
    return 0;
  }
  FUZZ_CHECK(codex_config::validate_config_toml(after_switch).has_value());
  return 0;
}
