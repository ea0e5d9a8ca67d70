// Build-time generator of the executable's embedded files.
//
//   velmo-embed page <dist folder> <nonce placeholder> <out.cpp>
//     The page's build output, brotli-compressed, with the digests of its two scripts. Refuses a
//     build whose files are not exactly the expected six, whose document carries an inline
//     script (the page's policy would block it) or does not carry the nonce placeholder once.
//   velmo-embed icon <png> <out.cpp>
//     The window icon as raw RGBA pixels.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"

namespace fs = std::filesystem;

namespace {

struct Expected {
  std::string_view pattern;  // of the served path
  std::string_view content_type;
};

// The six files of the page, in table order: the document, the early theme script, the bundle,
// the style sheet and the two agent logos. The build tool names the hashed ones.
constexpr Expected kExpected[] = {
    {R"(/index\.html)", "text/html"},
    {R"(/boot-theme\.js)", "text/javascript"},
    {R"(/assets/index-[A-Za-z0-9_-]{8}\.js)", "text/javascript"},
    {R"(/assets/index-[A-Za-z0-9_-]{8}\.css)", "text/css"},
    {R"(/assets/agent-chatgpt-[A-Za-z0-9_-]{8}\.png)", "image/png"},
    {R"(/assets/agent-claude-[A-Za-z0-9_-]{8}\.png)", "image/png"},
};
constexpr size_t kDocument = 0;
constexpr size_t kBootTheme = 1;
constexpr size_t kBundle = 2;
constexpr size_t kStyleSheet = 3;

struct File {
  std::string path;
  std::string content_type;
  std::string bytes;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "velmo-embed: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail("cannot write " + path.string());
}

std::string brotli(std::string_view input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_digest(std::string_view bytes) {
  const auto digest = velmo::crypto::sha256(bytes);
  return "'sha256-" + velmo::encoding::base64_encode(digest) + "'";
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Every script element of the document must load a file: the policy allows no inline script.
void check_no_inline_script(const std::string& document) {
  static const std::regex kScriptTag(R"(<script\b[^>]*>)", std::regex::icase);
  static const std::regex kSrc(R"(\ssrc\s*=)", std::regex::icase);
  for (auto it = std::sregex_iterator(document.begin(), document.end(), kScriptTag);
       it != std::sregex_iterator(); ++it) {
    if (!std::regex_search(it->str(), kSrc)) fail("the document has an inline script");
  }
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void append_bytes(std::ostringstream& out, std::string_view name, std::string_view bytes) {
  out << "alignas(8) const uint8_t " << name << "[] = {";
  char hex[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n    ";
    std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << hex;
  }
  out << "\n};\n";
}

std::vector<File> collect_page(const fs::path& dist) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      paths.push_back("/" + it->path().lexically_relative(dist).generic_string());
    }
  }
  if (ec) fail("cannot list " + dist.string() + ": " + ec.message());

  std::vector<File> files;
  for (const auto& expected : kExpected) {
    const std::regex pattern(expected.pattern.begin(), expected.pattern.end());
    std::optional<std::string> found;
    for (const auto& path : paths) {
      if (!std::regex_match(path, pattern)) continue;
      if (found) fail("two files match " + std::string(expected.pattern));
      found = path;
    }
    if (!found) fail("no file matches " + std::string(expected.pattern));
    files.push_back(
        {*found, std::string(expected.content_type), read_file(dist / found->substr(1))});
  }
  for (const auto& path : paths) {
    bool known =
        std::any_of(files.begin(), files.end(), [&](const File& f) { return f.path == path; });
    if (!known) fail("unexpected file in the page's build: " + path);
  }
  return files;
}

int generate_page(const fs::path& dist, std::string_view placeholder, const fs::path& out_path) {
  const std::vector<File> files = collect_page(dist);
  const std::string& document = files[kDocument].bytes;
  if (count(document, placeholder) != 1) fail("the document must carry the nonce placeholder once");
  check_no_inline_script(document);
  // The document and the table must come from the same build.
  // (The images are referenced by the bundle, not the document.)
  for (size_t i : {kBootTheme, kBundle, kStyleSheet}) {
    if (document.find("\"" + files[i].path + "\"") == std::string::npos) {
      fail("the document does not refer to " + files[i].path);
    }
  }

  std::ostringstream out;
  out << "// Generated by velmo-embed from the page's build output. Do not edit.\n"
      << "#include \"desktop/embedded_assets.h\"\n\n"
      << "namespace velmo::desktop::embedded {\n\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    append_bytes(out, "kAsset" + std::to_string(i), brotli(files[i].bytes));
  }
  out << "\nconst PageAsset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(files[i].path) << ", " << cpp_string(files[i].content_type)
        << ", kAsset" << i << ", " << files[i].bytes.size() << "},\n";
  }
  out << "};\n\nconst std::string_view kScriptDigests[] = {\n"
      << "    " << cpp_string(script_digest(files[kBootTheme].bytes)) << ",\n"
      << "    " << cpp_string(script_digest(files[kBundle].bytes)) << ",\n};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const PageAsset> page_assets() { return kAssets; }\n\n"
      << "std::span<const std::string_view> script_digests() { return kScriptDigests; }\n\n"
      << "std::string_view style_nonce_placeholder() { return " << cpp_string(placeholder)
      << "; }\n\n}  // namespace velmo::desktop::embedded\n";
  write_file(out_path, out.str());
  return 0;
}

int generate_icon(const fs::path& png_path, const fs::path& out_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    fail("cannot read " + png_path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    fail("cannot decode " + png_path.string() + ": " + image.message);
  }
  std::ostringstream out;
  out << "// Generated by velmo-embed from " << png_path.filename().string() << ". Do not edit.\n"
      << "#include \"desktop/embedded_assets.h\"\n\n"
      << "namespace velmo::desktop::embedded {\n\nnamespace {\n\n";
  append_bytes(out, "kRgba", pixels);
  out << "\n}  // namespace\n\n"
      << "Icon window_icon() { return {" << image.width << ", " << image.height
      << ", kRgba}; }\n\n}  // namespace velmo::desktop::embedded\n";
  write_file(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "page") return generate_page(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "icon") return generate_icon(args[1], args[2]);
  std::fprintf(stderr,
               "usage: velmo-embed page <dist> <nonce placeholder> <out.cpp>\n"
               "       velmo-embed icon <png> <out.cpp>\n");
  return 2;
}
