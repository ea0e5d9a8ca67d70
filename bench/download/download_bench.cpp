// Throughput of the installer download (streamed into its partial file with SHA-256, digest and
// size checked) against `curl -s URL | tee FILE | sha256sum`: both fetch the same image from
// the test bed program (velmo-testbed), which serves it from a process of its own, and both
// write the whole image to a file and hash it. Paired rounds (paired.h); the figure is the
// median per-round ratio of our throughput over curl's (above 1 is faster).
//
// Usage: velmo-download-bench [MiB] [rounds]   (default 256 MiB, 11 rounds)
//
// Both files land in one folder on /dev/shm when there is one, so that the disk under the
// build tree does not decide the result.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../paired.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/process.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/installer.h"

// posix_spawn is handed this process's environment, so the bed inherits the HOME that main sets to
// the scratch folder before starting it.
extern char** environ;  // NOLINT: the C library's

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::AppError;
using velmo::Result;

constexpr const char* kHost = "download.velmo.example";
constexpr const char* kPath = "/codex/bench.dmg";

// Prints the message with the program's prefix and returns 1, so main can end with `return
// fail(...)` and exit nonzero.
int fail(const std::string& what) {
  std::fprintf(stderr, "velmo-download-bench: %s\n", what.c_str());
  return 1;
}

// The test bed program, serving one file at kPath under kHost; it ends when its standard input
// closes.
class BedProcess {
 public:
  // Both pipes are close-on-exec, so the child keeps only the two ends dup2 puts on its standard
  // input and output. The parent closes the child's ends, keeps the write end of the input pipe,
  // and blocks until the bed prints one JSON line naming its port and CA file.
  static Result<BedProcess> start(const stdfs::path& script) {
    int to_bed[2];
    int from_bed[2];
    if (::pipe2(to_bed, O_CLOEXEC) != 0 || ::pipe2(from_bed, O_CLOEXEC) != 0) {
      return AppError::io_errno(errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_bed[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_bed[1], STDOUT_FILENO);
    std::string program = VELMO_TESTBED;
    std::vector<std::string> args = {program, "--script", script.string(), "--host", kHost};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    BedProcess bed;
    const int spawned =
        ::posix_spawn(&bed.m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_bed[0]);
    ::close(from_bed[1]);
    bed.m_input = to_bed[1];
    // m_pid is zeroed so the destructor does not wait on a process that never started; m_input is
    // still set, so the destructor closes it.
    if (spawned != 0) {
      ::close(from_bed[0]);
      bed.m_pid = 0;
      return AppError::io("cannot start " + program);
    }
    // Reads one byte at a time up to the newline. If the bed exits first, the read hits end of
    // file, and the empty or partial line fails the check below.
    std::string line;
    char c = 0;
    while (::read(from_bed[0], &c, 1) == 1 && c != '\n')
      line.push_back(c);
    ::close(from_bed[0]);
    // The non-throwing parse returns a discarded value on bad text, and a discarded value is not
    // an object, so the same test rejects it.
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.contains("port") || !ready.contains("ca_file")) {
      return AppError::io("the test bed did not start: '" + line + "'");
    }
    bed.m_port = ready["port"].get<int>();
    bed.m_ca_file = ready["ca_file"].get<std::string>();
    return bed;
  }

  // The source is left with pid 0 and input -1, so only the moved-to object closes the pipe and
  // reaps the child when the Result hands it out.
  BedProcess(BedProcess&& other) noexcept
      : m_pid(std::exchange(other.m_pid, 0)),
        m_input(std::exchange(other.m_input, -1)),
        m_port(other.m_port),
        m_ca_file(std::move(other.m_ca_file)) {}
  BedProcess& operator=(BedProcess&&) = delete;
  // The order matters: closing the input is what ends the bed, so calling waitpid first would wait
  // forever.
  ~BedProcess() {
    if (m_input >= 0) ::close(m_input);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }

  int port() const { return m_port; }
  const std::string& ca_file() const { return m_ca_file; }

 private:
  // Private, so start is the only way to get a bed.
  BedProcess() = default;

  pid_t m_pid = 0;
  int m_input = -1;
  int m_port = 0;
  std::string m_ca_file;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// A first argument that is not a number reads as 0 MiB and gets the usage message.
int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  if (mib == 0 || rounds <= 0) return fail("usage: velmo-download-bench [MiB] [rounds]");

  const stdfs::path scratch_root =
      stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
  std::string pattern = (scratch_root / "velmo-download-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("no scratch folder");
  const stdfs::path home = pattern;
  // Declared before bed, so on every return after mkdtemp the bed is stopped and reaped first, and
  // only then is the folder removed.
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } cleanup{home};
  ::setenv("HOME", home.c_str(), 1);

  // The image and the script that serves it; the bed reads the image into its own memory.
  const stdfs::path image_file = home / "image.bin";
  std::string digest;
  {
    // Built in its own block, so the image string is freed before the timed rounds. Byte i is the
    // low byte of (i * 2654435761 mod 2^32) >> 13; for i = 1 that is 324027, whose low byte is
    // 187.
    std::string image(mib * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<char>(static_cast<std::uint32_t>(i) * 2654435761u >> 13);
    velmo::crypto::Sha256Stream hash;
    hash.update(image);
    digest = velmo::encoding::hex_encode(hash.finish());
    if (auto written = velmo::fs::atomic_write(image_file, image); !written.has_value()) {
      return fail(written.error().display());
    }
  }
  const nlohmann::json script = {
      {"routes",
       {{{"method", "GET"}, {"path", kPath}, {"answer", {{"body_file", image_file.string()}}}}}}};
  const stdfs::path script_file = home / "script.json";
  if (auto written = velmo::fs::atomic_write(script_file, script.dump()); !written.has_value()) {
    return fail(written.error().display());
  }
  auto bed = BedProcess::start(script_file);
  if (!bed.has_value()) return fail(bed.error().display());
  // Safe to delete here, because start returns only after the bed reports ready, having loaded the
  // image.
  stdfs::remove(image_file);

  const std::string url = std::string("https://") + kHost + kPath;
  // Carries the digest and exact byte size computed above, so download_image is checked against
  // the same values curl's output is.
  const velmo::installer::Artifact artifact{"1.0", url, digest, mib * 1024 * 1024, "dmg"};
  // The bed's CA file is trusted, and kHost:443 is redirected to the bed's local port, mirroring
  // curl's --cacert and --connect-to.
  velmo::http::ClientOptions transport;
  transport.ca_file = bed->ca_file();
  transport.connect_to.push_back(
      {kHost, 443, "127.0.0.1", static_cast<std::uint16_t>(bed->port())});
  velmo::installer::set_download_host_for_testing(std::string("https://") + kHost, transport);
  auto client = velmo::installer::make_client(std::chrono::seconds(1800), "velmo-download-bench");
  if (!client.has_value()) return fail(client.error().display());

  const stdfs::path curl_file = home / "curl.dmg";
  // sh receives the values as positional parameters $1 to $4 ("sh" is $0), so nothing is spliced
  // into the script text and no quoting is needed.
  velmo::process::Command curl;
  curl.argv = {"/bin/sh",
               "-c",
               "curl -s --cacert \"$1\" --connect-to \"$2\" \"$3\" | tee \"$4\" | sha256sum",
               "sh",
               bed->ca_file(),
               std::string(kHost) + ":443:127.0.0.1:" + std::to_string(bed->port()),
               url,
               curl_file.string()};

  const double size_mib = static_cast<double>(mib);
  // Deletes the partial and the final file after each round, so every round starts from nothing
  // and the RAM-backed folder does not fill up. Example: 256 MiB in 0.5 s gives 512 MiB/s.
  auto ours = [&]() -> Result<double> {
    const auto start = Clock::now();
    auto downloaded = velmo::installer::download_image(*client, artifact,
                                                       velmo::chatgpt_desktop::profile(), nullptr);
    const double took = seconds_since(start);
    if (!downloaded.has_value()) return downloaded.error();
    std::error_code ec;
    stdfs::remove(downloaded->partial, ec);
    stdfs::remove(downloaded->final_image, ec);
    return size_mib / took;
  };
  // sh reports the exit status of sha256sum, the pipeline's last command, so a curl failure shows
  // up only through the checks below. sha256sum prints the hex digest first, hence starts_with.
  // mib << 20 is the byte count, e.g. 256 << 20 = 268435456.
  auto theirs = [&]() -> Result<double> {
    const auto start = Clock::now();
    auto piped = velmo::process::run(curl);
    const double took = seconds_since(start);
    if (!piped.has_value()) return piped.error();
    if (!piped->success()) return AppError::io("curl | tee | sha256sum failed");
    std::error_code ec;
    if (!piped->stdout_bytes.starts_with(digest) || stdfs::file_size(curl_file, ec) != mib << 20) {
      return AppError::io("curl got other bytes");
    }
    stdfs::remove(curl_file, ec);
    return size_mib / took;
  };

  auto samples = velmo::bench::run_rounds(rounds, 1, ours, theirs);
  if (!samples.has_value()) return fail(samples.error().display());
  velmo::bench::report({.name = "download of a " + std::to_string(mib) + " MiB image with SHA-256",
                        .a_name = "velmo",
                        .b_name = "curl | tee | sha256sum",
                        .unit = "MiB/s",
                        .reading = "throughput, above 1 is faster"},
                       *samples);
  return 0;
}
