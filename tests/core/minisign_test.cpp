/*
 * Tests minisign parsing and verification against committed fixtures: signature files, public keys
 * and the message they sign. Tampered variants are made by replacing one line of a file, or by
 * editing the decoded bytes of its signature line and re-encoding them. Each expected outcome is
 * an exact error text. `check` runs the in-memory and the file-based verifiers on the same bytes
 * and requires them to agree. Further tests cover the printed key id, parse errors for cut or
 * garbled input, the Base64-wrapped forms of both files, and large files signed on the spot by the
 * minisign tool.
 */
#include "core/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/fs.h"
#include "core/minisign_test_support.h"
#include "support/test_support.h"

namespace velmo::minisign {
namespace {

using minisign_test::fixtures;

// Reads a fixture by name from the minisign fixtures folder and unwraps the result with
// VELMO_MUST, so callers get plain text.
std::string fixture(std::string_view name) {
  return VELMO_MUST(fs::read_file(fixtures() / name));
}

// Parses a fixture public-key file; the key's `key_id` later builds the expected error texts.
PublicKey key(std::string_view file) {
  return VELMO_MUST(parse_public_key(fixture(file)));
}

// Splits on '\n' without leaving an empty last element: "a\nb\n" and "a\nb" both give {"a", "b"},
// and "" gives {}. A '\r' stays at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // With no further newline, `find` returns npos, and substr(at, npos - at) takes the rest of
    // the text.
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    // Jumping to the end on npos is what ends the loop after a final line that has no newline.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Puts `end` after every line, the last one included, so joined(lines(x)) gives back x when x ends
// in a newline, and adds one when it does not.
std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& line : lines)
    out += line + std::string(end);
  return out;
}

// A signature file with line 1 (the algorithm, key id and signature) rewritten.
std::string with_signature_bytes(const std::string& file,
                                 const std::function<void(encoding::Bytes&)>& edit) {
  // The decoded signature line starts with the two algorithm bytes, followed by the key id at
  // offset 2; edits rely on that layout.
  auto l = lines(file);
  auto bytes = VELMO_MUST(encoding::base64_decode(l[1]));
  edit(bytes);
  l[1] = encoding::base64_encode(bytes);
  return joined(l);
}

// Replaces the zero-based line `index`, which must exist; the result always ends in a newline.
std::string with_line(const std::string& file, std::size_t index, std::string line) {
  auto l = lines(file);
  l[index] = std::move(line);
  return joined(l);
}

// Flips the lowest bit of one byte, e.g. 0x68 becomes 0x69: the smallest change that still alters
// the content.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// Checks a signature both over bytes in memory and over the same bytes in a file.
Result<void> check(const PublicKey& trusted, const std::string& signature_file,
                   const std::string& message) {
  // A parse failure returns here, before either verifier runs, so parse errors are never compared
  // between the two paths.
  const Signature signature = VELMO_TRY(parse_signature(signature_file));
  auto in_memory = verify(trusted, signature, encoding::as_bytes(message));
  // The same message goes into a temporary file so the path-taking verifier reads exactly the
  // bytes given to the in-memory one.
  testing::TempDir dir;
  testing::write_all(dir.path() / "file", message);
  auto in_file = verify_file(trusted, signature, dir.path() / "file");
  // Both paths must accept or refuse alike, and when both refuse, with an equal error.
  EXPECT_EQ(in_memory.has_value(), in_file.has_value());
  if (!in_memory.has_value() && !in_file.has_value()) {
    EXPECT_EQ(in_memory.error(), in_file.error());
  }
  // Only the in-memory result is returned; the file result matters only through the agreement
  // checks above.
  return in_memory;
}

// Files signed by Debian's minisign (tests/fixtures/minisign/make.sh) and what a change of any
// part of them does. An empty `error` means the signature is accepted.
TEST(MinisignVerify, KnownAnswersOfMinisignAndTheirTamperedForms) {
  const std::string hello = fixture("hello.txt");
  const std::string prehashed = fixture("hello.txt.minisig");
  const std::string legacy = fixture("hello.txt.legacy.minisig");
  const std::string by_other = fixture("hello.txt.other.minisig");
  const PublicKey trusted = key("test.pub");
  const PublicKey other = key("other.pub");
  // Key ids in their printed form, as the key-mismatch messages below spell them.
  const std::string test_id = key_id_text(trusted.key_id);
  const std::string other_id = key_id_text(other.key_id);
  // Overwrites the two algorithm bytes with `tag`. The cases below use "Ed" to relabel a prehashed
  // signature as legacy and "ED" to relabel a legacy one as prehashed.
  auto relabelled = [](const std::string& file, std::string_view tag) {
    return with_signature_bytes(file, [tag](encoding::Bytes& b) {
      b[0] = static_cast<uint8_t>(tag[0]);
      b[1] = static_cast<uint8_t>(tag[1]);
    });
  };
  // Another key's signature, with the trusted key id written over its key id at offset 2. The id
  // check passes, so the refusal must come from the signature check itself: a file mismatch, not a
  // key mismatch.
  const std::string trusted_id_on_other = with_signature_bytes(by_other, [&](encoding::Bytes& b) {
    std::copy(trusted.key_id.begin(), trusted.key_id.end(), b.begin() + 2);
  });
  // The trusted comment line is never empty (it starts with its prefix), so `back()` has a
  // character to change.
  std::string edited_comment = lines(prehashed)[2];
  edited_comment.back() = 'X';

  constexpr std::string_view kFileRefused =
      "signature verification failed: the file does not match its signature";
  constexpr std::string_view kCommentRefused =
      "signature verification failed: the trusted comment does not match its signature";
  struct Case {
    std::string_view name;
    PublicKey key;
    std::string signature;
    std::string message;
    std::string error;
  };
  // Cases with an empty `error` must pass. The CRLF and missing-final-newline cases show that the
  // parser tolerates both line endings. Cutting the last character assumes the fixture ends in
  // '\n'.
  const Case cases[] = {
      {"prehashed", trusted, prehashed, hello, ""},
      {"legacy", trusted, legacy, hello, ""},
      {"prehashed, empty file", trusted, fixture("empty.minisig"), "", ""},
      {"lines ending in CRLF", trusted, joined(lines(prehashed), "\r\n"), hello, ""},
      {"no line break after the last line", trusted, prehashed.substr(0, prehashed.size() - 1),
       hello, ""},
      {"prehashed, one byte flipped", trusted, prehashed, flipped(hello, 5),
       std::string(kFileRefused)},
      {"legacy, one byte flipped", trusted, legacy, flipped(hello, 5), std::string(kFileRefused)},
      {"prehashed, one byte more", trusted, prehashed, hello + "\n", std::string(kFileRefused)},
      {"signed by another key", trusted, by_other, hello,
       "the signature was made with the key " + other_id + ", not with the trusted key " + test_id},
      {"checked with another key", other, prehashed, hello,
       "the signature was made with the key " + test_id + ", not with the trusted key " + other_id},
      {"another key's signature naming the trusted key id", trusted, trusted_id_on_other, hello,
       std::string(kFileRefused)},
      {"trusted comment edited", trusted, with_line(prehashed, 2, edited_comment), hello,
       std::string(kCommentRefused)},
      {"global signature of another signature", trusted, with_line(prehashed, 3, lines(legacy)[3]),
       hello, std::string(kCommentRefused)},
      {"prehashed signature relabelled legacy", trusted, relabelled(prehashed, "Ed"), hello,
       std::string(kFileRefused)},
      {"legacy signature relabelled prehashed", trusted, relabelled(legacy, "ED"), hello,
       std::string(kFileRefused)},
  };
  // `check` is called once per case, with the trace naming the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.key, c.signature, c.message);
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      // ASSERT returns from the whole test, so an unexpected acceptance stops the remaining cases.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Compares `key_id_text` with the id the minisign tool printed at the end of the public key's
// comment line.
TEST(MinisignVerify, ReadsTheKeyIdAsMinisignPrintsIt) {
  const std::string file = fixture("test.pub");
  const PublicKey trusted = key("test.pub");
  // "untrusted comment: minisign public key <id>"
  EXPECT_TRUE(lines(file)[0].ends_with(" " + key_id_text(trusted.key_id)));
}

// Every case must fail with kind Invalid and its exact message, for a signature or a public key as
// `is_key` selects.
TEST(MinisignParse, RefusesTruncatedAndGarbledFiles) {
  const std::string signature = fixture("hello.txt.minisig");
  const std::string public_key = fixture("test.pub");
  const auto sig_lines = lines(signature);
  const auto key_line = lines(public_key)[1];
  // Keeps the first `keep` characters. With sig_lines[0].size() + 40, that is the first line, its
  // newline and 39 characters of the signature line: two lines in all.
  auto cut = [](const std::string& text, std::size_t keep) { return text.substr(0, keep); };
  // Puts 'D' in the second byte of the key's two-byte algorithm tag, so the key decodes and has
  // the right length but carries a tag that parsing must refuse.
  const std::string key_bytes_as_ed = [&] {
    auto bytes = VELMO_MUST(encoding::base64_decode(key_line));
    bytes[1] = 'D';
    return encoding::base64_encode(bytes);
  }();
  struct Case {
    std::string_view name;
    std::string text;
    bool is_key;
    std::string_view error;
  };
  // "garbled" cases put a character outside the Base64 alphabet into a line, or cut a line to a
  // length that is not a multiple of four (55 characters for the key). "short" cases stay valid
  // Base64 but decode to too few bytes. The 56-character key line cut to 52 gives 39 bytes, not
  // 42. The 88-character global signature with its first 4 characters dropped gives 84 characters,
  // or 61 bytes after its two padding characters, not 64.
  const Case cases[] = {
      {"signature: empty", "", false, "invalid minisign signature: four lines expected"},
      {"signature: three lines", joined({sig_lines[0], sig_lines[1], sig_lines[2]}), false,
       "invalid minisign signature: four lines expected"},
      {"signature: cut inside its signature line", cut(signature, sig_lines[0].size() + 40), false,
       "invalid minisign signature: four lines expected"},
      {"signature: no untrusted comment",
       with_line(signature, 0, sig_lines[0].substr(std::string_view("untrusted ").size())), false,
       "invalid minisign signature: the first line must start with \"untrusted comment: \""},
      {"signature: signature line garbled",
       with_line(signature, 1, "RUT*" + sig_lines[1].substr(4)), false,
       "invalid minisign signature: the signature line is not Base64"},
      {"signature: signature line short",
       with_line(signature, 1, encoding::base64_encode(encoding::as_bytes("EDabcdefgh"))), false,
       "invalid minisign signature: the signature is not 74 bytes long"},
      {"signature: unknown algorithm", with_line(signature, 1, "Qk" + sig_lines[1].substr(2)),
       false, "invalid minisign signature: unknown signature algorithm"},
      {"signature: no trusted comment prefix", with_line(signature, 2, "timestamp:1"), false,
       "invalid minisign signature: the third line must start with \"trusted comment: \""},
      {"signature: global signature garbled", with_line(signature, 3, "!" + sig_lines[3]), false,
       "invalid minisign signature: the global signature line is not Base64"},
      {"signature: global signature short", with_line(signature, 3, sig_lines[3].substr(4)), false,
       "invalid minisign signature: the global signature is not 64 bytes long"},
      {"key: one line", lines(public_key)[0] + "\n", true,
       "invalid minisign public key: a comment line and a key line expected"},
      {"key: no untrusted comment", joined({"minisign public key", key_line}), true,
       "invalid minisign public key: the first line must start with \"untrusted comment: \""},
      {"key: garbled", with_line(public_key, 1, key_line.substr(1)), true,
       "invalid minisign public key: the key line is not Base64"},
      {"key: short", with_line(public_key, 1, key_line.substr(0, 52)), true,
       "invalid minisign public key: the key is not 42 bytes long"},
      {"key: not an Ed25519 key", with_line(public_key, 1, key_bytes_as_ed), true,
       "invalid minisign public key: the key is not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling `error()` assumes the parse failed; every case here is built so that it does.
    const AppError error =
        c.is_key ? parse_public_key(c.text).error() : parse_signature(c.text).error();
    EXPECT_EQ(error.kind(), AppError::Kind::Invalid);
    EXPECT_EQ(error.display(), c.error);
  }
}

// The configuration and the feed carry the files as standard Base64.
TEST(MinisignParse, DecodesTheBase64FormsOfBothFiles) {
  const std::string public_key = fixture("test.pub");
  const std::string signature = fixture("hello.txt.minisig");
  // `decode_public_key` and `decode_signature` take the whole file text Base64-encoded, not the
  // text itself.
  auto decoded_key = decode_public_key(encoding::base64_encode(encoding::as_bytes(public_key)));
  auto decoded_signature = decode_signature(encoding::base64_encode(encoding::as_bytes(signature)));
  ASSERT_OK(decoded_key);
  ASSERT_OK(decoded_signature);
  EXPECT_OK(verify(*decoded_key, *decoded_signature, encoding::as_bytes(fixture("hello.txt"))));

  // Raw file text holds spaces and colons, so passing it unencoded must be refused as not Base64.
  EXPECT_EQ(decode_public_key(public_key).error().display(),
            "invalid minisign public key: not Base64");
  EXPECT_EQ(decode_signature(signature).error().display(),
            "invalid minisign signature: not Base64");
}

// Files larger than a read block, signed now by minisign in both forms: the check reads the
// whole file, from its start whatever the descriptor's offset, and sees a change in its last
// byte.
TEST(MinisignVerify, ChecksFilesLargerThanOneReadBlock) {
  testing::TempDir dir;
  // 600 * 1024 + 7 = 614407 bytes: more than one read block and not a whole number of blocks. The
  // byte pattern keeps changing along the file rather than being constant.
  std::string content(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const auto path = dir.path() / "package.tar.gz";
  testing::write_all(path, content);
  const PublicKey trusted = key("test.pub");
  for (auto form : {minisign_test::Form::Prehashed, minisign_test::Form::Legacy}) {
    SCOPED_TRACE(form == minisign_test::Form::Prehashed ? "prehashed" : "legacy");
    // Rewritten on each pass because the previous pass flipped the last byte.
    testing::write_all(path, content);
    // Signs with the minisign tool in the requested form, so both algorithms are checked against
    // real output for this content.
    const auto text = minisign_test::sign(path, form);
    ASSERT_OK(text);
    const Signature signature = VELMO_MUST(parse_signature(*text));
    EXPECT_EQ(signature.algorithm,
              form == minisign_test::Form::Prehashed ? Algorithm::Prehashed : Algorithm::Legacy);

    // Opens the file and moves the descriptor to offset 1000. Verification through that descriptor
    // must still cover the file from byte 0.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
    EXPECT_OK(verify_file(trusted, signature, fd.get()));

    // Only the final byte changes; it lies past the last full block, so a check that skipped the
    // tail would accept the file.
    testing::write_all(path, flipped(content, content.size() - 1));
    auto changed = verify_file(trusted, signature, path);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().display(),
              "signature verification failed: the file does not match its signature");
  }
}

}  // namespace
}  // namespace velmo::minisign
