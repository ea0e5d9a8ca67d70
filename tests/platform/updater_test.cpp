/*
 * Tests of the updater's check, creation and download against loopback fakes of the update feed
 * and the download host. Most tests use the UpdaterTest fixture, which starts the test bed, serves
 * answers through m_feed and builds an updater whose running version is "0.2.6". Check tests serve
 * one feed answer per case and compare either the offered Update or the error's display text, then
 * confirm the single GET of the feed path. Download tests first publish a signed package and run a
 * check to get an Update, then download it while recording DownloadEvents, and inspect the bytes,
 * events, errors and download folder.
 */
#include "platform/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/updater_test_support.h"

namespace velmo::updater {
namespace {

using namespace std::chrono_literals;
using testbed::Answer;
using testbed::Chunk;
using testbed::Cut;
using testbed::DownloadHostFake;
using testbed::UpdateFeedFake;
using Release = UpdateFeedFake::Release;
using Delivery = UpdateFeedFake::Delivery;

// The time limit for calls that are not testing a time-out, large beside the 200ms limits that the
// time-out cases use.
constexpr auto kLimit = 30s;
// Every entry() points at this one address, so the expected Update in the check test can name it
// whichever platform entry is chosen.
const std::string kPackageUrl = DownloadHostFake::url(UpdateFeedFake::package_path("0.3.0"));

// A release with fixed notes and publication date; the check test's expected Update repeats both
// values.
Release release(std::string version, std::vector<UpdateFeedFake::Platform> platforms) {
  return {std::move(version), "Notes", "2025-06-01T08:00:00Z", std::move(platforms)};
}

// A platform entry with the shared package address and the same signature text that the expected
// Update carries.
UpdateFeedFake::Platform entry(std::string key) {
  return {std::move(key), kPackageUrl, "c2lnbmF0dXJl"};
}

// A package of `size` bytes that differ from each other.
std::string package_bytes(std::size_t size) {
  // A size of zero gives an empty string; otherwise each byte depends on its position, so a
  // flipped or misplaced byte changes the content.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761U) >> 13);
  return bytes;
}

// Reads from offset 0 with pread, so the descriptor's own file offset is neither needed nor moved;
// end of file (0) or an error (-1) ends the loop with what was read so far.
std::string file_content(int fd) {
  std::string out;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

using UpdaterCheckTest = updater_test::UpdaterTest;

// What the feed says, and what the check makes of it against the running "0.2.6".
TEST_F(UpdaterCheckTest, OffersOnlyANewerVersionWithAPackageForThisPlatform) {
  // The HTTP error texts below name the address that was asked, so they are built from this URL.
  const std::string feed = UpdateFeedFake::feed_url();
  struct Case {
    std::string_view name;
    Answer answer;
    // The platform key whose entry is offered; empty: no update.
    std::string offered_from;
    // The failure's display text; empty: none.
    std::string error;
  };
  // "0.2.6+7" counts as the running version and "0.2.6-rc.1" as older, so neither is offered. The
  // "-app" key wins over the bare platform key when both are usable; an "-app" entry without a
  // signature falls back to "darwin-aarch64". In "no entry" the aarch64 entry has no address and
  // x86_64 is another platform, so the error names both keys looked for. A feed one byte over
  // kMaxFeedBytes fails with the 1048576-byte cap.
  const Case cases[] = {
      {"204: no update", Answer::text(204), "", ""},
      {"the running version", Answer::json(UpdateFeedFake::feed_json(release("0.2.6", {}))), "",
       ""},
      {"the running version with build metadata",
       Answer::json(UpdateFeedFake::feed_json(release("0.2.6+7", {entry("darwin-aarch64-app")}))),
       "", ""},
      {"an older version",
       Answer::json(UpdateFeedFake::feed_json(release("0.2.5", {entry("darwin-aarch64-app")}))), "",
       ""},
      {"a pre-release of the running version",
       Answer::json(
           UpdateFeedFake::feed_json(release("0.2.6-rc.1", {entry("darwin-aarch64-app")}))),
       "", ""},
      {"a newer version for the bundle type",
       Answer::json(UpdateFeedFake::feed_json(
           release("0.3.0", {entry("darwin-aarch64"), entry("darwin-aarch64-app")}))),
       "darwin-aarch64-app", ""},
      {"a newer version for the platform alone",
       Answer::json(UpdateFeedFake::feed_json(
           release("0.3.0", {entry("darwin-x86_64"), entry("darwin-aarch64")}))),
       "darwin-aarch64", ""},
      {"the bundle type's entry lacks its signature",
       Answer::json(UpdateFeedFake::feed_json(release(
           "0.3.0", {{"darwin-aarch64-app", kPackageUrl, std::nullopt}, entry("darwin-aarch64")}))),
       "darwin-aarch64", ""},
      {"no entry for this platform",
       Answer::json(UpdateFeedFake::feed_json(
           release("0.3.0", {entry("darwin-x86_64"), {"darwin-aarch64", std::nullopt, "c2ln"}}))),
       "", "the update feed offers no package for darwin-aarch64-app or darwin-aarch64"},
      {"garbage", Answer::json("<html>not json</html>"), "",
       "数据格式无效：expected value at line 1 column 1"},
      {"no version", Answer::json(R"({"platforms": {}})"), "",
       "数据格式无效：missing field `version`"},
      {"no platforms", Answer::json(R"({"version": "0.3.0"})"), "",
       "数据格式无效：missing field `platforms`"},
      {"a version that is not semantic",
       Answer::json(UpdateFeedFake::feed_json(release("v0.3.0", {entry("darwin-aarch64-app")}))),
       "", "数据格式无效：`version` is not a semantic version"},
      {"server error", Answer::text(500, "oops"), "", "网络请求失败：HTTP status 500 for " + feed},
      {"not found", Answer::text(404), "", "网络请求失败：HTTP status 404 for " + feed},
      {"a redirect is not followed",
       Answer::text(302).header("Location", DownloadHostFake::url("/elsewhere.json")), "",
       "网络请求失败：HTTP status 302 for " + feed},
      {"an endless feed", Answer::json(std::string(kMaxFeedBytes + 1, ' ')), "",
       "网络请求失败：the update feed is larger than 1048576 bytes"},
  };
  // One updater serves every case; each case only replaces the feed's answer.
  const auto updater = make_updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_feed.serve_feed(c.answer);
    // Cleared before the check so the request count below covers this case alone.
    m_bed.clear_requests();
    const auto found = updater->check(kLimit);
    if (!c.error.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().display(), c.error);
    } else {
      ASSERT_OK(found);
      // A successful check holds an optional update, present only when the case names an offering
      // key.
      ASSERT_EQ(found->has_value(), !c.offered_from.empty());
      if (found->has_value()) {
        // Both keys carry kPackageUrl and the same signature, so this comparison cannot tell which
        // entry was chosen; offered_from only decides whether an update is expected.
        EXPECT_EQ(**found, (Update{"0.2.6", "0.3.0", "2025-06-01T08:00:00Z", "Notes", kPackageUrl,
                                   "c2lnbmF0dXJl"}));
      }
    }
    // Each case, failures and 204 included, makes exactly one GET of the feed path, so a 302 is
    // not followed and nothing is retried.
    const auto requests = m_bed.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, UpdateFeedFake::kFeedPath);
  }
}

TEST_F(UpdaterCheckTest, FeedWithoutNotesOrDateOffersNeither) {
  Release plain = release("1.0.0", {entry("darwin-aarch64-app")});
  // Resetting the optional notes and date leaves them out of the feed, and the offered Update then
  // holds nullopt for both.
  plain.notes.reset();
  plain.pub_date.reset();
  m_feed.serve_feed(plain);
  const auto found = make_updater()->check(kLimit);
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.0.0");
  EXPECT_EQ((*found)->date, std::nullopt);
  EXPECT_EQ((*found)->notes, std::nullopt);
}

TEST_F(UpdaterCheckTest, FeedThatDoesNotAnswerInTimeFailsTheCheck) {
  // kForever delays the answer without end, so only the 200ms limit can end the check.
  m_feed.serve_feed(Answer::text(204).after(testbed::kForever));
  const auto found = make_updater()->check(200ms);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(http::is_time_out(found.error())) << found.error().display();
}

// Settings holding just the feed address, the key and the running version are enough for create to
// succeed; each case changes one of them.
TEST(UpdaterCreate, RefusesWhatItCannotWorkWith) {
  updater::Settings good;
  good.feed_url = UpdateFeedFake::feed_url();
  // The key setting is the base64 of the whole minisign public key file, comment line included;
  // the "key" case shows other text is refused.
  good.public_key =
      encoding::base64_encode(encoding::as_bytes(minisign_test::test_public_key_file()));
  good.current_version = "0.2.6";
  ASSERT_OK(Updater::create(good));
  struct Case {
    std::string_view name;
    std::function<void(Settings&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"a plain-http feed", [](Settings& s) { s.feed_url = "http://download.velmo.example/f"; },
       "the update feed's address is not an https URL"},
      {"a key that is not a key file",
       [](Settings& s) { s.public_key = encoding::base64_encode(encoding::as_bytes("key")); },
       "invalid minisign public key: a comment line and a key line expected"},
      {"a running version that is not semantic", [](Settings& s) { s.current_version = "0.2"; },
       "invalid semantic version: 0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the good settings, so each case's error comes from its one change alone.
    Settings s = good;
    c.change(s);
    const auto created = Updater::create(s);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(), c.error);
  }
}

class UpdaterDownloadTest : public updater_test::UpdaterTest {
 protected:
  // The update the feed offers for `package` with `signature_file`.
  Update offer(std::string package, std::string_view signature_file,
               Delivery delivery = Delivery::WithLength) {
    // Puts the package and its signature under package_path("0.3.0") and serves a feed that offers
    // 0.3.0.
    m_feed.publish("0.3.0", std::move(package), signature_file, delivery);
    auto found = m_updater->check(kLimit);
    // EXPECT, because gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(found.has_value() && found->has_value());
    return **found;
  }

  Result<Package> download(const Update& update, std::chrono::milliseconds limit = kLimit) {
    // Cleared so m_events describes only this download.
    m_events.clear();
    return m_updater->download(update, limit,
                               [this](const DownloadEvent& e) { m_events.push_back(e); });
  }

  // Started and Finished carry a chunk_length of 0, so the sum is the bytes reported by Progress
  // events.
  std::uint64_t progress_total() const {
    std::uint64_t total = 0;
    for (const auto& e : m_events)
      total += e.chunk_length;
    return total;
  }

  std::vector<std::string> download_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(download_dir()))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Built after the fixture's constructor has started the bed and the feed; the cap test replaces
  // it with an updater of its own.
  std::unique_ptr<Updater> m_updater = make_updater();
  std::vector<DownloadEvent> m_events;
};

TEST_F(UpdaterDownloadTest, DownloadsAndVerifiesWithOrWithoutAnnouncedSize) {
  // 204803 bytes, no multiple of 1024, so a final short chunk must be part of the reported total.
  const std::string package = package_bytes(200 * 1024 + 3);
  const std::string signature = sign(package);
  // WithLength announces the package size, WithoutLength announces none; the Started event carries
  // that size or nullopt.
  for (Delivery delivery : {Delivery::WithLength, Delivery::WithoutLength}) {
    SCOPED_TRACE(delivery == Delivery::WithLength ? "with length" : "without length");
    const Update update = offer(package, signature, delivery);
    const auto downloaded = download(update);
    ASSERT_OK(downloaded);
    EXPECT_EQ(downloaded->size(), package.size());
    EXPECT_EQ(file_content(downloaded->fd()), package);

    // At least Started, one Progress and Finished.
    ASSERT_GE(m_events.size(), 3u);
    const std::optional<std::uint64_t> announced =
        delivery == Delivery::WithLength ? std::optional<std::uint64_t>(package.size())
                                         : std::nullopt;
    EXPECT_EQ(m_events.front(), (DownloadEvent{DownloadEvent::Kind::Started, announced, 0}));
    EXPECT_EQ(m_events.back(), (DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0}));
    for (std::size_t i = 1; i + 1 < m_events.size(); ++i)
      EXPECT_EQ(m_events[i].kind, DownloadEvent::Kind::Progress);
    EXPECT_EQ(progress_total(), package.size());
    // The package has no name where it waits.
    EXPECT_TRUE(download_dir_entries().empty());
  }
}

// Whatever is wrong with the package or its delivery, the download fails with its reason and
// leaves nothing behind.
TEST_F(UpdaterDownloadTest, RefusesPackagesThatFailTheirSignatureOrDelivery) {
  const std::string package = package_bytes(64 * 1024);
  const std::string signature = sign(package);
  std::string flipped = package;
  // Offset 40000 lies inside the 65536-byte package; only its lowest bit changes.
  flipped[40000] = static_cast<char>(flipped[40000] ^ 0x01);
  std::string edited_comment = signature;
  // 18 is the length of "\ntrusted comment: ", so the first character of the comment's text
  // becomes "X".
  edited_comment.replace(edited_comment.find("\ntrusted comment: ") + 18, 1, "X");
  const std::string path = UpdateFeedFake::package_path("0.3.0");
  const std::string address = DownloadHostFake::url(path);
  constexpr std::string_view kFileRefused =
      "signature verification failed: the file does not match its signature";

  struct Case {
    std::string_view name;
    std::string package;
    std::string signature;
    std::function<void(Update&)> change_update;
    std::function<void()> serve;  // replaces how the package is served
    std::string error;
    // False when the failure comes before any request: an unparsable signature file or a
    // plain-http address.
    bool package_requested = true;
  };
  // The other-key case expects both key ids in its text, the signer's and the trusted one.
  const Case cases[] = {
      {"one byte flipped", flipped, signature, nullptr, nullptr, std::string(kFileRefused)},
      {"signed by another key", package, sign(package, "other"), nullptr, nullptr,
       "the signature was made with the key " +
           minisign::key_id_text(
               VELMO_MUST(minisign::parse_signature(sign(package, "other"))).key_id) +
           ", not with the trusted key " +
           minisign::key_id_text(
               VELMO_MUST(minisign::parse_public_key(minisign_test::test_public_key_file()))
                   .key_id)},
      {"trusted comment edited", package, edited_comment, nullptr, nullptr,
       "signature verification failed: the trusted comment does not match its signature"},
      {"signature of another package", package, sign(package + "x"), nullptr, nullptr,
       std::string(kFileRefused)},
      {"signature that is no signature file", package, "not a signature", nullptr, nullptr,
       "invalid minisign signature: four lines expected", false},
      {"plain-http address", package, signature,
       [](Update& u) { u.url = "http://download.velmo.example/p.tar.gz"; }, nullptr,
       "the update package's address is not an https URL", false},
      {"not found", package, signature, nullptr,
       [&] { m_bed.answer("GET", path, Answer::text(404)); },
       "网络请求失败：HTTP status 404 for " + address},
      {"a redirect is not followed", package, signature, nullptr,
       [&] {
         m_bed.answer("GET", path,
                      Answer::text(302).header("Location", DownloadHostFake::url("/other.tar.gz")));
       },
       "网络请求失败：HTTP status 302 for " + address},
      {"announced larger than the cap", package, signature, nullptr,
       [&] {
         // The body is one byte but the announced length is one over kMaxPackageBytes, so the
         // refusal rests on the announced size alone.
         m_bed.answer("GET", path, Answer::text(200, "x").announce_length(kMaxPackageBytes + 1));
       },
       "the update package is larger than 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishes and checks this case's package and signature; change_update and serve then alter
    // what the download meets.
    Update update = offer(c.package, c.signature);
    if (c.change_update) c.change_update(update);
    if (c.serve) c.serve();
    // Cleared so the counts below cover only the download.
    m_bed.clear_requests();
    const auto downloaded = download(update);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().display(), c.error);
    // Counts asks for the package path made through the feed fake.
    EXPECT_EQ(m_feed.requests(path).size(), c.package_requested ? 1u : 0u);
    EXPECT_TRUE(m_bed.requests().size() <= 1u) << "only the package was asked for";
    EXPECT_TRUE(download_dir_entries().empty());
  }
}

TEST_F(UpdaterDownloadTest, CutOrSlowDeliveryFailsAsATransportError) {
  const std::string package = package_bytes(64 * 1024);
  const std::string signature = sign(package);
  const std::string path = UpdateFeedFake::package_path("0.3.0");
  struct Case {
    std::string_view name;
    Answer answer;
    std::chrono::milliseconds limit;
    bool time_out;
  };
  // A cut after an announced body, a cut inside a streamed answer, and a second chunk that never
  // comes, which only the 200ms limit ends.
  const Case cases[] = {
      {"cut midway", Answer::text(200, package).cut_at(Cut::MidBody), kLimit, false},
      {"cut inside a stream",
       Answer::text(200).streamed({Chunk(package.substr(0, 1000))}).cut_at(Cut::MidBody), kLimit,
       false},
      {"stalled", Answer::text(200).streamed({Chunk("x"), Chunk("y", testbed::kForever)}), 200ms,
       true},
  };
  // One offer serves every case; each case replaces the answer at the package path.
  const Update update = offer(package, signature);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_bed.answer("GET", path, c.answer);
    const auto downloaded = download(update, c.limit);
    ASSERT_FALSE(downloaded.has_value());
    // Each delivery failure is an Http error; only the stall is a time-out.
    EXPECT_EQ(downloaded.error().kind(), AppError::Kind::Http) << downloaded.error().display();
    EXPECT_EQ(http::is_time_out(downloaded.error()), c.time_out);
    // Events were reported before the failure, but never Finished.
    ASSERT_FALSE(m_events.empty());
    EXPECT_NE(m_events.back().kind, DownloadEvent::Kind::Finished);
  }
}

// Bytes past the cap end the download, also when the answer announced no size.
TEST_F(UpdaterDownloadTest, StopsAtTheSizeCapWhenNoSizeIsAnnounced) {
  Settings small = settings();
  // A cap of 102400 bytes; the package below is 102401 bytes, sent with no announced length, so
  // only counting received bytes finds the excess.
  small.max_package_bytes = 100 * 1024;
  m_updater = VELMO_MUST(Updater::create(small));
  const std::string package = package_bytes(small.max_package_bytes + 1);
  const Update update = offer(package, sign(package), Delivery::WithoutLength);
  const auto downloaded = download(update);
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().display(), "the update package is larger than 102400 bytes");
  // Bytes past the cap are never reported as progress.
  EXPECT_LE(progress_total(), small.max_package_bytes);
  EXPECT_TRUE(download_dir_entries().empty());
}

}  // namespace
}  // namespace velmo::updater
