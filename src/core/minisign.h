#pragma once

// Verification of minisign signatures: the public-key file, the signature file, and the check of
// a file's signature and of the trusted comment's global signature, as `minisign -V` does them.
//
// A public-key file is two lines: an untrusted comment, then the Base64 of 42 bytes, the
// algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519 public key. A signature file is
// four lines: an untrusted comment; the Base64 of 74 bytes, the algorithm tag, the signer's key
// id and the 64-byte signature; "trusted comment: " and the trusted comment; and the Base64 of
// the 64-byte global signature of the signature followed by the trusted comment. The tag "ED"
// signs the BLAKE2b-512 digest of the file (what `minisign -S` writes); the legacy tag "Ed" signs
// the file itself. Lines may end in "\n" or "\r\n".
//
// Every failure is `Invalid`, with a text that names what was refused and never quotes the
// files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace velmo::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  crypto::Key32 key{};
};

enum class Algorithm {
  Legacy,     // "Ed": Ed25519 over the file
  Prehashed,  // "ED": Ed25519 over the file's BLAKE2b-512 digest
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  crypto::Signature signature{};
  // Without its "trusted comment: " prefix.
  std::string trusted_comment;
  crypto::Signature global_signature{};
};

// The text of a public-key file.
Result<PublicKey> parse_public_key(std::string_view text);
// The standard Base64 of a public-key file, the form a configuration carries.
Result<PublicKey> decode_public_key(std::string_view base64);

// The text of a signature file.
Result<Signature> parse_signature(std::string_view text);
// The standard Base64 of a signature file, the form an update feed carries.
Result<Signature> decode_signature(std::string_view base64);

// The key id as minisign prints it: the 64-bit little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id);

// Checks, in this order: that the signature names `key`'s id, that it signs `message`, and that
// the global signature covers the signature and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const uint8_t> message);

// As `verify`, for the whole content of an open regular file, read from its start with `pread`
// (the file offset is left alone). A prehashed signature is checked while reading in blocks;
// a legacy one needs the whole file at once and maps it.
Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd);
Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& path);

}  // namespace velmo::minisign
