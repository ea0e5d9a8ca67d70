// Build-time packer of the runtime archives that ship in the bundle.
//
//   velmo-pack archive <source folder> <out.tar.gz>
//     A gzip-compressed tar of everything below the source folder, the same bytes on every
//     build: entries in byte order of their paths, one fixed modification time, owner 0,
//     modes 0755 for folders and executables and 0644 for other files, and no time stamp in
//     the gzip header. Links and other special files are refused.
//   velmo-pack pins <base.tar.gz> <overlay.tar.gz> <version> <commit> <overlay version>
//                   <runtime profile> <out.cpp>
//     The source of `runtime::bundled_pins` with the two archives' SHA-256; the file is left
//     untouched when its content would not change, so nothing rebuilds needlessly.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"

namespace fs = std::filesystem;

namespace {

// 2025-01-01T00:00:00Z.
constexpr long kFixedMtime = 1735689600;

// Prints the message to standard error after the tool's name and returns 1, so callers can return
// the result as the exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "velmo-pack: %s\n", message.c_str());
  return 1;
}

// These deleters let unique_ptr free the libarchive writer and entries on every early return.
struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Reads the whole file as bytes. It is false only when the file cannot be opened or a read error
// occurs, so an empty file still gives true.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int pack(const fs::path& source, const fs::path& out) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // An error while opening or advancing ends the walk and is reported below; paths are kept
  // relative so that no source prefix enters the archive.
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().lexically_relative(source));
  }
  if (ec) return fail(source.string() + ": " + ec.message());
  // Sorting by the native byte string fixes the order whatever the file system returns; parents
  // come before children, and "a/b" sorts before "a0" because '/' is below '0'.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  // Output goes to out.tmp and is renamed only at the end, so a failed run leaves any earlier out
  // as it was.
  fs::path temp = out;
  temp += ".tmp";
  std::unique_ptr<struct archive, WriterFree> writer(archive_write_new());
  // A pax_restricted tar, gzip at level 9 and no gzip time stamp keep the bytes the same from
  // build to build.
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_options(writer.get(), "gzip:!timestamp,gzip:compression-level=9") !=
          ARCHIVE_OK ||
      archive_write_open_filename(writer.get(), temp.c_str()) != ARCHIVE_OK) {
    return fail(archive_error_string(writer.get()));
  }

  for (const fs::path& relative : paths) {
    fs::path full = source / relative;
    // symlink_status does not follow links, so a symbolic link is seen as one and refused below
    // instead of being packed as its target.
    fs::file_status status = fs::symlink_status(full, ec);
    if (ec) return fail(full.string() + ": " + ec.message());
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), relative.c_str());
    archive_entry_set_mtime(entry.get(), kFixedMtime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    std::string data;
    if (fs::is_directory(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
    } else if (fs::is_regular_file(status)) {
      if (!read_file(full, data)) return fail(full.string() + ": cannot be read");
      // Only the owner execute bit decides: a file with it gets 0755, and every other regular file
      // gets 0644.
      bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    } else {
      return fail(full.string() + ": only folders and regular files can be packed");
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      return fail(archive_error_string(writer.get()));
    }
    // Folders and empty files write no data, and a short write counts as failure.
    if (!data.empty() && archive_write_data(writer.get(), data.data(), data.size()) !=
                             static_cast<la_ssize_t>(data.size())) {
      return fail(archive_error_string(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(archive_error_string(writer.get()));
  }
  // rename replaces any existing out.
  fs::rename(temp, out, ec);
  if (ec) return fail(out.string() + ": " + ec.message());
  return 0;
}

// Hashes the whole file and returns it as hex text; false when the file cannot be read.
bool sha256_hex(const fs::path& path, std::string& out) {
  std::string data;
  if (!read_file(path, data)) return false;
  out = velmo::encoding::hex_encode(velmo::crypto::sha256(data));
  return true;
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// argv holds the seven arguments after "pins": the two archives at 0 and 1, the texts at 2 to 5,
// and the output path at 6.
int pins(char** argv) {
  std::string base_sha;
  std::string overlay_sha;
  if (!sha256_hex(argv[0], base_sha)) return fail(std::string(argv[0]) + ": cannot be read");
  if (!sha256_hex(argv[1], overlay_sha)) return fail(std::string(argv[1]) + ": cannot be read");
  std::ostringstream code;
  // Aggregate initialization is positional, so this order (version, commit, base hash, overlay
  // version, overlay hash, profile) must follow the member order of RuntimePins.
  code << "// Generated by velmo-pack from the archives the bundle ships.\n"
       << "#include \"runtime/runtime.h\"\n\n"
       << "namespace velmo::runtime {\n\n"
       << "const RuntimePins& bundled_pins() {\n"
       << "  static const RuntimePins pins{\n"
       << "      " << quoted(argv[2]) << ",\n"
       << "      " << quoted(argv[3]) << ",\n"
       << "      " << quoted(base_sha) << ",\n"
       << "      " << quoted(argv[4]) << ",\n"
       << "      " << quoted(overlay_sha) << ",\n"
       << "      " << quoted(argv[5]) << ",\n"
       << "  };\n"
       << "  return pins;\n"
       << "}\n\n"
       << "}  // namespace velmo::runtime\n";
  fs::path out = argv[6];
  std::string existing;
  // An unchanged file is not rewritten, so its modification time stays and nothing that depends on
  // it rebuilds; a missing file counts as changed.
  if (read_file(out, existing) && existing == code.str()) return 0;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << code.str();
  // The stream state after writing reports a failure to open or to write.
  return file ? 0 : fail(out.string() + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count must match exactly: archive takes two more, pins takes seven, and anything
  // else prints the usage text and exits with 1.
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "archive" && argc == 4) return pack(argv[2], argv[3]);
  if (verb == "pins" && argc == 9) return pins(argv + 2);
  return fail(
      "usage: velmo-pack archive <folder> <out.tar.gz> | pins <base> <overlay> "
      "<version> <commit> <overlay version> <profile> <out.cpp>");
}
