/*
 * Checks the hashes, Ed25519 verification, HMAC-SHA-512 and the random source against fixed
 * answers, comparing results as hex text through hex_encode. The SHA-256 and SHA-512 tests share
 * one table from digest_cases, which is run one-shot, streamed in uneven pieces, after a move and
 * after a finish, to show that a stream's state carries across pieces and moves and starts afresh
 * after finish. BLAKE2b-512 reuses one stream for its whole and piecewise passes; the signature,
 * MAC and random tests each have a table or checks of their own.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "support/test_support.h"

namespace velmo::crypto {
namespace {

using encoding::as_bytes;
using encoding::hex_encode;

// Results are compared as lowercase hex text, so a failure prints readable digests.
std::string hex(std::span<const uint8_t> bytes) {
  return hex_encode(bytes);
}

// FIPS 180 examples: the empty message, "abc", a two-block message and a million "a".
struct DigestCase {
  std::string_view name;
  std::string message;
  std::string sha256;
  std::string sha512;
};

// Built afresh on each call, so each test gets its own copy, including the million-byte message.
std::vector<DigestCase> digest_cases() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
}

TEST(DigestTest, MatchesKnownVectorsInOneShot) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha256(c.message)), c.sha256);
    // Each digest is taken through both the string and the byte-span overload, and both must
    // agree.
    EXPECT_EQ(hex(sha256(as_bytes(c.message))), c.sha256);
    EXPECT_EQ(hex(sha512(c.message)), c.sha512);
    EXPECT_EQ(hex(sha512(as_bytes(c.message))), c.sha512);
  }
}

TEST(DigestTest, StreamedInUnevenPiecesMatchesOneShot) {
  // Piece sizes straddle the 64- and 128-byte block boundaries.
  const size_t kPieces[] = {0, 1, 63, 64, 65, 127, 128, 129, 1000};
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.name);
    Sha256Stream s256;
    Sha512Stream s512;
    std::string_view rest = c.message;
    // i walks kPieces cyclically; a 0 piece passes an empty update and moves on. For "abc" the
    // pieces are "", then "a", then "bc" (63 asked, two left), and the empty message gets no
    // update at all.
    for (size_t i = 0; !rest.empty(); ++i) {
      const auto piece = rest.substr(0, kPieces[i % std::size(kPieces)]);
      s256.update(piece);
      // The two streams take the string and the byte-span update, so both overloads are streamed.
      s512.update(as_bytes(piece));
      rest.remove_prefix(piece.size());
    }
    EXPECT_EQ(hex(s256.finish()), c.sha256);
    EXPECT_EQ(hex(s512.finish()), c.sha512);
  }
}

TEST(DigestTest, MovedStreamKeepsItsState) {
  // One stream is move-constructed and the other move-assigned in the middle of a message; the
  // moved-from streams are never used again.
  Sha256Stream a;
  a.update("ab");
  Sha256Stream b(std::move(a));
  b.update("c");
  Sha512Stream c;
  c.update("a");
  Sha512Stream d;
  d = std::move(c);
  d.update("bc");
  EXPECT_EQ(hex(b.finish()), hex(sha256("abc")));
  EXPECT_EQ(hex(d.finish()), hex(sha512("abc")));
}

TEST(DigestTest, StreamStartsAfreshAfterFinish) {
  Sha512Stream s;
  s.update("xyz");
  (void)s.finish();
  s.update("abc");
  EXPECT_EQ(hex(s.finish()), hex(sha512("abc")));
}

// BLAKE2b-512 of the empty message, "abc" (RFC 7693) and a million "a", in one piece and in
// pieces that straddle its 128-byte block.
TEST(Blake2b512Test, MatchesKnownDigestsWholeAndInPieces) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"empty", "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
       "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {"abc", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
       "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"million a", std::string(1'000'000, 'a'),
       "98fb3efb7206fd19ebf69b6f312cf7b64e3b94dbe1a17107913975a793f177e1"
       "d077609d7fba363cbba00d05f7aa4e4fa8715d6428104c0a75643b0ff3fd3eaf"},
  };
  // Unlike the SHA pieces there is no 0, and 128 is the block size, so pieces end just before, on
  // and after block edges.
  const size_t kPieces[] = {1, 127, 128, 129, 4096};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blake2b512Stream whole;
    // The same stream is finished here and then fed again below, so the second pass also checks
    // the reset.
    whole.update(as_bytes(c.message));
    EXPECT_EQ(hex(whole.finish()), c.digest);
    // The stream starts afresh after finishing.
    std::string_view rest = c.message;
    for (size_t i = 0; !rest.empty(); ++i) {
      const auto piece = rest.substr(0, kPieces[i % std::size(kPieces)]);
      whole.update(as_bytes(piece));
      rest.remove_prefix(piece.size());
    }
    EXPECT_EQ(hex(whole.finish()), c.digest);
  }
}

// RFC 8032's first Ed25519 example (the empty message), and what must not pass for it.
TEST(Ed25519VerifyTest, AcceptsTheRfcExampleAndRefusesChanges) {
  // VELMO_MUST stops the test if the hex does not decode.
  const auto key = VELMO_MUST(
      encoding::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const auto signature =
      VELMO_MUST(encoding::hex_decode("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e0652249"
                                      "01555fb8821590a33bacc61e39701cf9b46"
                                      "bd25bf5f0595bbe24655141438e7a100b"));
  // A different valid public key, from ed25519_key_pair, so the signature must fail under any key
  // but its own.
  const Key32 other_key = ed25519_key_pair(Key32{}).public_key;
  struct Case {
    std::string_view name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> signature;
    std::string message;
    bool valid;
  };
  // Takes the bytes by value, so the shared signature stays intact for the other cases; XOR with
  // 0x01 flips the lowest bit of the byte at that index.
  auto flipped = [](std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  const Case cases[] = {
      {"as signed", key, signature, "", true},
      {"another message", key, signature, "x", false},
      {"a flipped bit in R", key, flipped(signature, 3), "", false},
      {"a flipped bit in S", key, flipped(signature, 40), "", false},
      {"another key", {other_key.begin(), other_key.end()}, signature, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed-extent spans read 32 and 64 bytes from data(); every case's key and signature hold
    // exactly that many.
    EXPECT_EQ(
        ed25519_verify(std::span<const uint8_t, 32>(c.key.data(), 32),
                       std::span<const uint8_t, 64>(c.signature.data(), 64), as_bytes(c.message)),
        c.valid);
  }
}

// RFC 4231 test cases 1 to 7 (case 5's result is truncated to 128 bits there).
TEST(HmacSha512Test, MatchesRfc4231) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string data;
    std::string mac;
  };
  // 131 bytes is more than SHA-512's 128-byte block, so HMAC must hash this key before use.
  const std::string big_key(131, '\xaa');
  std::string key4;
  // key4 holds the bytes 1 to 25 in order.
  for (char b = 1; b <= 25; ++b)
    key4 += b;
  const Case cases[] = {
      {"1: short key", std::string(20, '\x0b'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"2: key shorter than the output", "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"3: combined length above block", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"4: 25-byte key", key4, std::string(50, '\xcd'),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"5: truncated", std::string(20, '\x0c'), "Test With Truncation",
       "415fad6271580a531d4179bc891d87a6"},
      {"6: 131-byte key", big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"7: 131-byte key and long data", big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prefix as long as the expected text is compared, so case 5's 32 hex characters
    // check the first 16 bytes while the rest compare all 128.
    EXPECT_EQ(hex(hmac_sha512(as_bytes(c.key), as_bytes(c.data))).substr(0, c.mac.size()), c.mac);
  }
}

TEST(HmacSha512Test, AcceptsAnEmptyKey) {
  // Both key and data are empty spans.
  EXPECT_EQ(hex(hmac_sha512({}, {})),
            "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
            "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47");
}

TEST(RandomBytesTest, FillsTheWholeBuffer) {
  // Sizes beyond one getrandom call's limit would take too long here; a partly filled buffer
  // shows as a zero tail, which 64 random bytes almost surely do not have.
  std::vector<uint8_t> buf(4096, 0);
  ASSERT_OK(random_bytes(std::span<uint8_t>(buf)));
  EXPECT_NE(std::vector<uint8_t>(buf.end() - 64, buf.end()), std::vector<uint8_t>(64, 0));

  // Two 32-byte draws must differ; equal ones would point to a fixed or reused output.
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A size of zero succeeds with an empty result rather than an error.
  auto none = random_bytes(0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmo::crypto
