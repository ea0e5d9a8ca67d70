// Throughput of the installer download (streamed into its partial file with SHA-256, digest and
// size checked) against `curl -s URL | sha256sum`, both fetching the same image from
// the loopback test bed. Prints the median of each and their ratio.
//
// Usage: velmo-download-bench [MiB] [runs]   (default 256 MiB, 5 runs)
//
// The download lands in a home folder on /dev/shm when there is one, so that the disk under
// the build tree does not decide the result; curl's pipeline writes nothing at all.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/process.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/installer.h"
#include "testbed/download_host_fake.h"
#include "testbed/testbed.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::testbed::DownloadHostFake;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "velmo-download-bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || runs <= 0) return fail("usage: velmo-download-bench [MiB] [runs]");

  const stdfs::path scratch_root =
      stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
  std::string pattern = (scratch_root / "velmo-download-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("no scratch folder");
  const stdfs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  auto bed = velmo::testbed::TestBed::start(DownloadHostFake::bed_options());
  if (!bed.has_value()) return fail(bed.error().display());
  DownloadHostFake host(*bed);

  std::string image(mib * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = "/codex/bench.dmg";
  const velmo::installer::Artifact artifact{
      "1.0", DownloadHostFake::url(path), velmo::encoding::hex_encode(velmo::crypto::sha256(image)),
      image.size(), "dmg"};
  host.serve_image(path, std::move(image), DownloadHostFake::Delivery::WithLength);
  velmo::installer::set_download_host_for_testing(std::string(DownloadHostFake::kOrigin),
                                                  host.client_options());

  auto client = velmo::installer::make_client(std::chrono::seconds(1800), "velmo-download-bench");
  if (!client.has_value()) return fail(client.error().display());

  const std::string curl = "curl -s --cacert '" + bed->ca_file().string() + "' --connect-to " +
                           std::string(DownloadHostFake::kHost) +
                           ":443:127.0.0.1:" + std::to_string(bed->port()) + " '" + artifact.url +
                           "' | sha256sum";

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    auto downloaded = velmo::installer::download_image(*client, artifact,
                                                       velmo::chatgpt_desktop::profile(), nullptr);
    const auto middle = Clock::now();
    if (!downloaded.has_value()) return fail(downloaded.error().display());

    velmo::process::Command command;
    command.argv = {"/bin/sh", "-c", curl};
    auto piped = velmo::process::run(command);
    const auto end = Clock::now();
    if (!piped.has_value() || !piped->success()) return fail("curl | sha256sum failed");
    if (!piped->stdout_bytes.starts_with(artifact.sha256)) return fail("curl got other bytes");

    const double bytes = static_cast<double>(artifact.size) / (1024.0 * 1024.0);
    ours.push_back(bytes / std::chrono::duration<double>(middle - start).count());
    theirs.push_back(bytes / std::chrono::duration<double>(end - middle).count());
  }

  std::error_code ec;
  stdfs::remove_all(home, ec);
  const double a = median(ours);
  const double b = median(theirs);
  std::printf("image %zu MiB, median of %d runs\n", mib, runs);
  std::printf("velmo download + SHA-256 : %8.1f MiB/s\n", a);
  std::printf("curl -s URL | sha256sum  : %8.1f MiB/s\n", b);
  std::printf("ratio (velmo / curl)     : %8.2f\n", a / b);
  return 0;
}
