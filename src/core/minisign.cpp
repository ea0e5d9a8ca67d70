/*
 * Reads minisign public keys and signatures from their text form, or from Base64 of that text, and
 * checks a message or a file against them. Parsing splits the text into lines, decodes the Base64
 * lines and slices them at fixed offsets: a 2-byte algorithm tag, an 8-byte key id, then the
 * 32-byte key or 64-byte signature. Verification compares key ids first. It then checks the
 * signature over the message itself for the "Ed" tag, or over its BLAKE2b-512 digest for the "ED"
 * tag. Last, it checks the global signature over that signature followed by the trusted comment.
 * For the digest, a file is read in blocks; otherwise it is mapped whole.
 */
#include "core/minisign.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "core/fs.h"

namespace velmo::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::array<uint8_t, 2> kEd25519 = {'E', 'd'};
constexpr std::array<uint8_t, 2> kEd25519Prehashed = {'E', 'D'};
// Decoded key line: tag, key id, Ed25519 key, 42 bytes in all, the length parse_public_key
// demands.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// Decoded signature line: tag, key id, signature, 74 bytes in all.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// Files are digested in blocks of this size, so a package of any size needs little memory.
constexpr std::size_t kReadBlock = 256 * 1024;

AppError bad_key(std::string_view reason) {
  return AppError::invalid("invalid minisign public key: " + std::string(reason));
}
AppError bad_signature(std::string_view reason) {
  return AppError::invalid("invalid minisign signature: " + std::string(reason));
}

// The lines of a small text file, each without its "\n" or "\r\n". A file may end with a line
// break or not; minisign ignores what follows the lines it reads, and so does this.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // For example, "a\r\nb" gives "a" and "b", and "a\n" gives only "a", because the loop stops
    // once nothing is left. An empty line in the middle, as in "a\n\nb", is kept as an empty
    // entry.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<encoding::Bytes> base64_of(std::string_view line) {
  auto decoded = encoding::base64_decode(line);
  if (!decoded.has_value()) return std::nullopt;
  return std::move(*decoded);
}

// No bounds check here: every caller has already compared the decoded length against the fixed
// layout, so at + N never passes the end.
template <std::size_t N>
std::array<uint8_t, N> take(const encoding::Bytes& bytes, std::size_t at) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return encoding::as_bytes(text);
}

// The error function decides which family ("public key" or "signature") a Base64 failure is
// reported in, so both decode_ functions share this.
Result<std::string> decoded_text(std::string_view base64, AppError (*fail)(std::string_view)) {
  auto bytes = encoding::base64_decode(base64);
  if (!bytes.has_value()) return fail("not Base64");
  return std::string(bytes->begin(), bytes->end());
}

// Key ids are compared before any signature is checked, so a key mismatch is named with both ids
// in hex instead of failing as a bad signature.
Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return ok();
  return AppError::invalid("the signature was made with the key " + key_id_text(signature.key_id) +
                           ", not with the trusted key " + key_id_text(key.key_id));
}

// The global signature ties the trusted comment to the file's signature.
Result<void> check_trusted_comment(const PublicKey& key, const Signature& signature) {
  // The signed bytes are the 64 signature bytes followed directly by the trusted comment's bytes,
  // with no separator or line break.
  std::vector<uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  const auto comment = bytes_of(signature.trusted_comment);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto::ed25519_verify(key.key, signature.global_signature, signed_part)) return ok();
  return AppError::invalid(
      "signature verification failed: the trusted comment does not match its signature");
}

Result<void> check_message(const PublicKey& key, const Signature& signature,
                           std::span<const uint8_t> message) {
  if (crypto::ed25519_verify(key.key, signature.signature, message)) return ok();
  return AppError::invalid("signature verification failed: the file does not match its signature");
}

Result<void> check_digest(const PublicKey& key, const Signature& signature,
                          const crypto::Blake2b512Digest& digest) {
  // For the prehashed form, the Ed25519 signature covers the 64-byte digest, so the message check
  // is reused with the digest as its message.
  return check_message(key, signature, digest);
}

// A read-only private mapping of a whole file, unmapped when it goes.
class Mapping {
 public:
  static Result<Mapping> of(int fd, std::size_t size) {
    // An empty file gets an empty mapping without calling mmap, which refuses a length of zero.
    if (size == 0) return Mapping(nullptr, 0);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return AppError::io_errno(errno);
    return Mapping(at, size);
  }
  Mapping(Mapping&& other) noexcept
      : m_at(std::exchange(other.m_at, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (m_at != nullptr) ::munmap(m_at, m_size);
  }
  std::span<const uint8_t> bytes() const {
    if (m_at == nullptr) return {};
    return {static_cast<const uint8_t*>(m_at), m_size};
  }

 private:
  Mapping(void* at, std::size_t size) : m_at(at), m_size(size) {}
  void* m_at;
  std::size_t m_size;
};

Result<crypto::Blake2b512Digest> digest_file(int fd) {
  crypto::Blake2b512Stream digest;
  std::vector<uint8_t> block(kReadBlock);
  off_t offset = 0;
  for (;;) {
    // pread at an explicit offset leaves the descriptor's file position untouched. A read
    // interrupted by a signal is retried, and a read of zero bytes marks end of file.
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) return digest.finish();
    digest.update(std::span<const uint8_t>(block.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2) return bad_key("a comment line and a key line expected");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return bad_key("the first line must start with \"untrusted comment: \"");
  }
  const auto bytes = base64_of(lines[1]);
  if (!bytes) return bad_key("the key line is not Base64");
  if (bytes->size() != kKeyBytes) return bad_key("the key is not 42 bytes long");
  // A key must carry the "Ed" tag; only signatures may carry "ED".
  if (take<2>(*bytes, 0) != kEd25519) return bad_key("the key is not an Ed25519 key");
  PublicKey key;
  key.key_id = take<8>(*bytes, 2);
  key.key = take<32>(*bytes, 10);
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  return parse_public_key(VELMO_TRY(decoded_text(base64, bad_key)));
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4) return bad_signature("four lines expected");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return bad_signature("the first line must start with \"untrusted comment: \"");
  }
  const auto bytes = base64_of(lines[1]);
  if (!bytes) return bad_signature("the signature line is not Base64");
  if (bytes->size() != kSignatureBytes) return bad_signature("the signature is not 74 bytes long");
  Signature signature;
  const auto tag = take<2>(*bytes, 0);
  // "ED" means the signature covers the BLAKE2b-512 digest of the file; "Ed" means it covers the
  // file itself.
  if (tag == kEd25519Prehashed) {
    signature.algorithm = Algorithm::Prehashed;
  } else if (tag == kEd25519) {
    signature.algorithm = Algorithm::Legacy;
  } else {
    return bad_signature("unknown signature algorithm");
  }
  signature.key_id = take<8>(*bytes, 2);
  signature.signature = take<64>(*bytes, 10);
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return bad_signature("the third line must start with \"trusted comment: \"");
  }
  // The comment keeps everything after the prefix, without the line break lines_of removed. These
  // are the exact bytes the global signature is checked over.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_of(lines[3]);
  if (!global) return bad_signature("the global signature line is not Base64");
  // The decoded global line must be exactly as long as the fixed-size field, because take copies
  // that many bytes without checking.
  if (global->size() != signature.global_signature.size()) {
    return bad_signature("the global signature is not 64 bytes long");
  }
  signature.global_signature = take<64>(*global, 0);
  return signature;
}

Result<Signature> decode_signature(std::string_view base64) {
  return parse_signature(VELMO_TRY(decoded_text(base64, bad_signature)));
}

std::string key_id_text(const KeyId& id) {
  // Bytes are written from last to first, two uppercase hex digits each. For example, id bytes 01
  // 02 03 04 05 06 07 08 give "0807060504030201".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    out.push_back(kDigits[*byte >> 4]);
    out.push_back(kDigits[*byte & 0x0f]);
  }
  return out;
}

Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const uint8_t> message) {
  VELMO_TRY(check_key_id(key, signature));
  // The order is key id, then the message or digest signature, then the trusted comment. The first
  // failure returns, so later checks do not run.
  if (signature.algorithm == Algorithm::Prehashed) {
    crypto::Blake2b512Stream digest;
    digest.update(message);
    VELMO_TRY(check_digest(key, signature, digest.finish()));
  } else {
    VELMO_TRY(check_message(key, signature, message));
  }
  return check_trusted_comment(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd) {
  VELMO_TRY(check_key_id(key, signature));
  if (signature.algorithm == Algorithm::Prehashed) {
    VELMO_TRY(check_digest(key, signature, VELMO_TRY(digest_file(fd))));
  } else {
    // Mapping needs the whole length up front, so only regular files are accepted. Anything else
    // fails with EINVAL, since st_size gives no usable length for it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AppError::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return AppError::io_errno(EINVAL);
    const Mapping mapping = VELMO_TRY(Mapping::of(fd, static_cast<std::size_t>(st.st_size)));
    VELMO_TRY(check_message(key, signature, mapping.bytes()));
  }
  return check_trusted_comment(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& path) {
  // Opens the path as a regular file, then hands the descriptor to the overload above for the same
  // checks.
  const fs::UniqueFd fd = VELMO_TRY(fs::open_regular_file(path));
  return verify_file(key, signature, fd.get());
}

}  // namespace velmo::minisign
