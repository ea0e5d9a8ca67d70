// The agent identity and the access key file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "kill_test_support.h"
#include "runtime/remote_agent.h"
#include "support/test_support.h"

namespace velmo::remote_agent {
namespace {

namespace stdfs = std::filesystem;
using json::ordered_json;

// VELMO_MUST stops the test on bad hex, which only fixture text should reach.
std::vector<uint8_t> unhex(std::string_view text) {
  return VELMO_MUST(encoding::hex_decode(text));
}

std::string hex(std::span<const uint8_t> bytes) {
  return encoding::hex_encode(bytes);
}

// A failed ASSERT here returns from this helper only, so the calling loop still runs its other
// cases.
void expect_error(const Result<void>& r, AppError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  EXPECT_EQ(r.error().detail(), text);
}

// Computed once by tests/fixtures/remote_agent/make_identity_vectors.py, an implementation on
// other libraries (Python's hmac and hashlib, OpenSSL's Ed25519 and X25519).
ordered_json identity_vectors() {
  // The fixture is read and parsed on every call, so each caller gets its own copy.
  const std::string text =
      testing::read_all(stdfs::path(VELMO_FIXTURES_DIR) / "remote_agent" / "identity_vectors.json");
  return VELMO_MUST(json::parse_strict(text));
}

// Each test gets a fresh temporary folder, so key files never carry over between tests.
class AccessKeyTest : public ::testing::Test {
 protected:
  AppPaths paths() const { return VELMO_MUST(AppPaths::from_root(m_dir.path() / "VelmoDesktop")); }
  stdfs::path key_path() const { return access_key_path(paths()); }
  // Taking the first vector gives a secret and content key that belong together, at version 1.
  SecretBundle bundle() const {
    const ordered_json first = identity_vectors()["cases"][0];
    return SecretBundle{unhex(first["secret"].get<std::string>()),
                        unhex(first["contentSecretKey"].get<std::string>()), 1};
  }

  testing::TempDir m_dir;
};

// For each vector this checks the full chain: content seed, content key pair, signing key, proof
// hash, finalize body and the access key file's exact bytes.
TEST(AgentIdentityTest, MatchesTheIndependentlyComputedVectors) {
  const ordered_json vectors = identity_vectors();
  for (const ordered_json& v : vectors["cases"]) {
    SCOPED_TRACE(v["secret"].get<std::string>());
    const std::vector<uint8_t> secret = unhex(v["secret"].get<std::string>());

    auto seed = derive_content_seed(secret);
    ASSERT_OK(seed);
    EXPECT_EQ(hex(*seed), v["contentSeed"]);
    auto content = content_key_pair(secret);
    ASSERT_OK(content);
    EXPECT_EQ(hex(content->secret_key), v["contentSecretKey"]);
    EXPECT_EQ(hex(content->public_key), v["contentPublicKey"]);

    const SecretBundle bundle{secret, unhex(v["contentSecretKey"].get<std::string>()), 1};
    EXPECT_OK(validate_bundle(bundle));
    auto public_key = signing_public_key(bundle);
    ASSERT_OK(public_key);
    EXPECT_EQ(*public_key, v["signingPublicKey"]);
    // 44 is the padded base64 length of 32 bytes: 11 groups of 3 bytes, each written as 4
    // characters.
    EXPECT_EQ(public_key->size(), 44u);

    EXPECT_EQ(proof_hash(v["proof"].get<std::string>()), v["proofHash"]);
    const std::vector<uint8_t> challenge = unhex(v["challenge"].get<std::string>());
    // first<32>() makes a fixed-size span, so each vector's challenge must hold at least 32 bytes.
    auto body = finalize_body(bundle, v["pending"].get<std::string>(),
                              v["proof"].get<std::string>(), std::span(challenge).first<32>());
    ASSERT_OK(body);
    // Compact text is compared, so member order and number formatting must match byte for byte.
    EXPECT_EQ(VELMO_MUST(json::write_compact(*body)), v["finalizeBody"]);

    // A fresh folder for each vector keeps the previous case's key file from affecting the next.
    testing::TempDir dir;
    const AppPaths paths = VELMO_MUST(AppPaths::from_root(dir.path() / "VelmoDesktop"));
    ASSERT_OK(write_access_key(paths, v["token"].get<std::string>(), bundle));
    EXPECT_EQ(testing::read_all(access_key_path(paths)), v["accessKey"]);
  }
}

TEST(AgentIdentityTest, RefusesSecretsAndBundlesThatAreNotAnIdentity) {
  // A valid pair from a repeated-byte secret is the base from which each bad case changes one
  // thing.
  const std::vector<uint8_t> secret(32, 0x11);
  const crypto::X25519KeyPair content = VELMO_MUST(content_key_pair(secret));
  const std::vector<uint8_t> content_secret(content.secret_key.begin(), content.secret_key.end());
  const std::vector<uint8_t> content_public(content.public_key.begin(), content.public_key.end());
  constexpr std::string_view kInvalid = "Remote Agent 账户密钥无效。";
  constexpr std::string_view kMismatch = "Remote Agent 账户密钥不匹配。";

  struct Case {
    std::string_view name;
    SecretBundle bundle;
    std::string_view error;
  };
  // Wrong lengths and any version other than 1 give the Invalid text; well-formed keys that do not
  // belong to the secret give Mismatch.
  const Case cases[] = {
      {"31-byte secret", {std::vector<uint8_t>(31, 0x11), content_secret, 1}, kInvalid},
      {"33-byte secret", {std::vector<uint8_t>(33, 0x11), content_secret, 1}, kInvalid},
      {"short content key", {secret, std::vector<uint8_t>(31, 0), 1}, kInvalid},
      {"version 2", {secret, content_secret, 2}, kInvalid},
      {"version 0", {secret, content_secret, 0}, kInvalid},
      {"public key in place of the secret key", {secret, content_public, 1}, kMismatch},
      {"another secret's content key",
       {std::vector<uint8_t>(32, 0x12), content_secret, 1},
       kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(validate_bundle(c.bundle), AppError::Kind::Auth, c.error);
    // signing_public_key refuses every bundle that validate_bundle refuses, with the same detail
    // text.
    auto key = signing_public_key(c.bundle);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().detail(), c.error);
  }
  // A 31-byte secret is refused before any derivation, with the same Auth detail.
  auto seed = derive_content_seed(std::vector<uint8_t>(31, 0x11));
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error().kind(), AppError::Kind::Auth);
  EXPECT_EQ(seed.error().detail(), kInvalid);
}

// Two fresh bundles must differ in both secrets, so each call draws new random bytes.
TEST(AgentIdentityTest, NewIdentitiesAreValidAndNeverRepeat) {
  auto a = make_secret_bundle();
  auto b = make_secret_bundle();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_OK(validate_bundle(*a));
  EXPECT_EQ(a->version, 1u);
  EXPECT_EQ(a->secret.size(), 32u);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_NE(a->content_secret_key, b->content_secret_key);
}

TEST(AccessKeyValueTest, AcceptsOnlyABoundedTokenAndTwoCanonical32ByteKeys) {
  // 0xfb bytes encode to characters that differ between the standard and URL-safe alphabets, which
  // makes url_safe a distinct string.
  const std::string key32 = encoding::base64_encode(std::vector<uint8_t>(32, 0xfb));  // "+/" in it
  // 32 bytes encode to 44 characters ending in one "=", so dropping the last character leaves the
  // key unpadded.
  const std::string unpadded = key32.substr(0, key32.size() - 1);
  const std::string url_safe =
      encoding::base64_encode(std::vector<uint8_t>(32, 0xfb), encoding::Base64Alphabet::UrlSafe,
                              encoding::Base64Padding::Padded);
  const std::string key31 = encoding::base64_encode(std::vector<uint8_t>(31, 1));
  // A discarded value stands for an absent member, so each case can leave out the token or either
  // key.
  auto doc = [&](ordered_json token, ordered_json public_key, ordered_json machine_key) {
    ordered_json d = ordered_json::object();
    if (!token.is_discarded()) d["token"] = token;
    ordered_json e = ordered_json::object();
    if (!public_key.is_discarded()) e["publicKey"] = public_key;
    if (!machine_key.is_discarded()) e["machineKey"] = machine_key;
    d["encryption"] = e;
    return d;
  };
  const ordered_json absent = ordered_json(ordered_json::value_t::discarded);

  // Unknown members at the top level and inside encryption are allowed.
  ordered_json with_extra = doc("t", key32, key32);
  with_extra["server"] = "relay-eu";
  with_extra["encryption"]["algorithm"] = "x25519";

  struct Case {
    std::string_view name;
    ordered_json document;
    bool valid;
  };
  // The token limit is 8192 bytes inclusive; a token made only of white space, including U+3000,
  // is refused like an empty one.
  const Case cases[] = {
      {"plain", doc("tok", key32, key32), true},
      {"token of 8192 bytes", doc(std::string(8192, 'a'), key32, key32), true},
      {"token of 8193 bytes", doc(std::string(8193, 'a'), key32, key32), false},
      {"token of white space", doc(" \t\n\u3000", key32, key32), false},
      {"empty token", doc("", key32, key32), false},
      {"token missing", doc(absent, key32, key32), false},
      {"token a number", doc(7, key32, key32), false},
      {"extra members", with_extra, true},
      {"public key unpadded", doc("t", unpadded, key32), false},
      {"machine key url-safe", doc("t", key32, url_safe), false},
      {"public key of 31 bytes", doc("t", key31, key32), false},
      {"machine key missing", doc("t", key32, absent), false},
      {"public key a number", doc("t", 1, key32), false},
      {"encryption not an object", ordered_json{{"token", "t"}, {"encryption", "x"}}, false},
      {"an array", ordered_json::array({"t"}), false},
      {"null", nullptr, false},
  };
  // Every refusal has the same Auth detail, so the text does not show which rule failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> r = validate_access_key_value(c.document);
    if (c.valid) {
      EXPECT_OK(r);
    } else {
      expect_error(r, AppError::Kind::Auth, "Remote Agent 托管凭据无效。");
    }
  }
}

// The file is pretty-printed with two-space indents, has no final newline and has mode 0600;
// writing the same input again gives the same bytes.
TEST_F(AccessKeyTest, WritesAPrettyPrivateFileTheSameEachTime) {
  ASSERT_OK(write_access_key(paths(), "relay-token-1", bundle()));
  const std::string first = testing::read_all(key_path());
  EXPECT_EQ(key_path(), paths().kestrin_dir / "servers" / "velmo" / "access.key");
  EXPECT_TRUE(first.starts_with("{\n  \"token\": \"relay-token-1\",\n  \"encryption\": {\n"));
  EXPECT_FALSE(first.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600
  // with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_OK(write_access_key(paths(), "relay-token-1", bundle()));
  EXPECT_EQ(testing::read_all(key_path()), first);
  // The result is a Result holding an optional document, hence the double dereference.
  auto read = read_access_key(paths());
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((**read)["token"], "relay-token-1");
}

// Member order is kept as written, including unknown and nested members such as "z" before "a".
TEST_F(AccessKeyTest, ManagedDocumentIsWrittenWithEveryMemberInItsOrderAndReadBack) {
  const std::string key32 = encoding::base64_encode(std::vector<uint8_t>(32, 7));
  const ordered_json document = VELMO_MUST(json::parse_strict(
      R"({"server":"eu-1","token":"hub-token","encryption":{"machineKey":")" + key32 +
      R"(","publicKey":")" + key32 + R"(","note":[1,2]},"extra":{"z":1,"a":2}})"));
  ASSERT_OK(write_managed_access_key(paths(), document));
  EXPECT_EQ(testing::read_all(key_path()),
            VELMO_MUST(json::write_pretty(document, json::FinalNewline::No)));
  auto read = read_access_key(paths());
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, document);
  // Comparing compact text checks the member order of the read-back document byte for byte.
  EXPECT_EQ(VELMO_MUST(json::write_compact(**read)), VELMO_MUST(json::write_compact(document)));
}

TEST_F(AccessKeyTest, RefusedWritesLeaveTheFileAsItWas) {
  const std::string before = "{\"token\":\"old\",\"kept\":true}";
  // The placeholder gives the folder a known second entry, so any leftover temporary file would
  // raise the count above two.
  testing::write_all(key_path().parent_path() / "placeholder", "");
  testing::write_all(key_path(), before);
  SecretBundle wrong = bundle();
  // Flipping one bit keeps the length, so the bundle is well formed but fails the match.
  wrong.content_secret_key[0] ^= 1;

  struct Case {
    std::string_view name;
    std::function<Result<void>()> write;
    std::string_view error;
  };
  // A blank token has its own message, while an over-long token reports the managed-credential
  // text.
  const Case cases[] = {
      {"blank token", [&] { return write_access_key(paths(), " \n ", bundle()); },
       "Relay 凭据为空。"},
      {"token over 8192 bytes",
       [&] { return write_access_key(paths(), std::string(8193, 't'), bundle()); },
       "Remote Agent 托管凭据无效。"},
      {"bundle that does not match", [&] { return write_access_key(paths(), "t", wrong); },
       "Remote Agent 账户密钥不匹配。"},
      {"hub document without keys",
       [&] {
         return write_managed_access_key(paths(), ordered_json{{"token", "t"}});
       },
       "Remote Agent 托管凭据无效。"},
      {"hub document null", [&] { return write_managed_access_key(paths(), nullptr); },
       "Remote Agent 托管凭据无效。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.write(), AppError::Kind::Auth, c.error);
    // After each refusal the former file must be byte-identical.
    EXPECT_EQ(testing::read_all(key_path()), before);
  }
  // Nothing was left beside it either.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(key_path().parent_path()))
    ++entries;
  // Two entries: the placeholder and the key itself.
  EXPECT_EQ(entries, 2u);
}

using AccessKeySlowTest = AccessKeyTest;

// A kill -9 before any step of storing the key leaves the former key or the new one, never a
// file that fails to read; what the killed write left beside it holds the token and goes with
// the next write, or with signing out.
TEST_F(AccessKeySlowTest, KilledWriteLeavesTheFormerKeyOrTheNewOne) {
  const SecretBundle identity = bundle();
  // The error_code form makes a missing folder yield an empty set instead of throwing.
  const auto names = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(key_path().parent_path(), ec))
      out.insert(e.path().filename().string());
    return out;
  };
  for (const bool had_key : {false, true}) {
    SCOPED_TRACE(had_key ? "a key before" : "no key before");
    int step = 1;
    // step counts upward until the write finishes without being killed, which ends the loop.
    for (;; ++step) {
      SCOPED_TRACE(step);
      // Each step starts from an empty root, so earlier steps' leftovers cannot affect it.
      stdfs::remove_all(paths().root);
      std::optional<std::string> before;
      if (had_key) {
        ASSERT_OK(write_access_key(paths(), "relay-token-1", identity));
        before = testing::read_all(key_path());
      }
      const bool killed = runtime_test::killed_before_step(step, [&](fs::FileOps& ops) {
        return write_access_key(paths(), "relay-token-2", identity, ops);
      });
      // Reading must succeed after every kill: the key is either absent, the former one, or the
      // new one.
      auto read = read_access_key(paths());
      ASSERT_OK(read);
      if (!killed) {
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((**read)["token"], "relay-token-2");
        break;
      }
      // Finding no key is acceptable only when there was none before the write.
      if (!read->has_value()) {
        EXPECT_FALSE(had_key);
      } else if ((**read)["token"] == "relay-token-1") {
        // When the former token is read back, the whole file must be unchanged, not just its
        // token.
        EXPECT_EQ(testing::read_all(key_path()), before);
      }

      // The next write must sweep up the killed write's leftovers, leaving only access.key with
      // mode 0600.
      const std::set<std::string> key_only = {"access.key"};
      ASSERT_OK(write_access_key(paths(), "relay-token-3", identity));
      EXPECT_EQ(names(), key_only);
      struct stat st {};
      ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      if (killed && had_key) {
        // Signing out right after the killed write leaves nothing of the token either.
        stdfs::remove_all(paths().root);
        ASSERT_OK(write_access_key(paths(), "relay-token-1", identity));
        // The same step is killed again so that the sign-out below runs against that exact
        // leftover.
        ASSERT_TRUE(runtime_test::killed_before_step(step, [&](fs::FileOps& ops) {
          return write_access_key(paths(), "relay-token-2", identity, ops);
        }));
        ASSERT_OK(remove_access_key(paths()));
        EXPECT_EQ(names(), std::set<std::string>());
      }
    }
    // Requiring more than 3 steps means at least three kill points inside the write were
    // exercised.
    EXPECT_GT(step, 3);
  }
}

TEST_F(AccessKeyTest, ReadingAndRemovingTellFilesFromEverythingElse) {
  // Nothing there.
  auto none = read_access_key(paths());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_OK(remove_access_key(paths()));

  // A folder in its place is not a key, and is not removed.
  stdfs::create_directories(key_path());
  none = read_access_key(paths());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_OK(remove_access_key(paths()));
  EXPECT_TRUE(stdfs::is_directory(key_path()));
  stdfs::remove(key_path());

  // Truncated JSON is a Json error, not an absent key.
  testing::write_all(key_path(), "{\"token\":");
  auto broken = read_access_key(paths());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Json);

  // Text that parses but lacks the keys fails validation with the Auth detail text.
  testing::write_all(key_path(), R"({"token":"t","encryption":{}})");
  auto invalid = read_access_key(paths());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().detail(), "Remote Agent 托管凭据无效。");

  // What a killed write of the key left beside it holds the token too.
  const stdfs::path leftover =
      key_path().parent_path() / ("." + key_path().filename().string() + ".tmp-AbC123");
  testing::write_all(leftover, R"({"token":"t"})");
  EXPECT_OK(remove_access_key(paths()));
  EXPECT_FALSE(stdfs::exists(key_path()));
  EXPECT_FALSE(stdfs::exists(leftover));
}

// The key file is the application's own: a link planted in its place is replaced by the
// written key and deleted at sign-out, and what it leads to is never touched.
TEST_F(AccessKeyTest, ALinkInPlaceOfTheKeyIsReplacedOrDeletedItself) {
  const stdfs::path outside = m_dir.path() / "outside" / "profile";
  testing::write_all(outside, "the user's file");
  stdfs::create_directories(key_path().parent_path());
  stdfs::create_symlink(outside, key_path());

  // The write replaces the link itself instead of writing through it to the file it leads to.
  ASSERT_OK(write_access_key(paths(), "relay-token-1", bundle()));
  EXPECT_FALSE(stdfs::is_symlink(key_path()));
  EXPECT_EQ(testing::read_all(outside), "the user's file");
  EXPECT_EQ(stdfs::status(key_path()).permissions(), stdfs::perms(0600));

  // Both a link to a real file and a link to nothing are deleted without touching their targets.
  for (const stdfs::path& target : {outside, m_dir.path() / "absent"}) {
    SCOPED_TRACE(target.string());
    stdfs::remove(key_path());
    stdfs::create_symlink(target, key_path());
    EXPECT_OK(remove_access_key(paths()));
    // symlink_status looks at the link itself, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(key_path())));
    EXPECT_EQ(testing::read_all(outside), "the user's file");
  }
}

}  // namespace
}  // namespace velmo::remote_agent
