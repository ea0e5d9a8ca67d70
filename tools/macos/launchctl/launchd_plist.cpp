/*
 * Turns a job's property list into a JobDefinition: read_job_definition loads the file's bytes and
 * hands them to parse_job_definition, which parses them with the bounded libplist wrapper and then
 * checks each key in turn, stopping at the first one of the wrong kind with a message that names
 * it. Two helpers read the optional keys, so an absent key leaves the field at its default and
 * only a present key of the wrong kind fails.
 */
#include "launchd_plist.h"

#include <plist/plist.h>

#include <cstdlib>

#include "PlistBuddy/plist_tools.h"
#include "core/fs.h"

namespace velmo::launchd {
namespace {

// Every string of a job ends up a label, a path, an argument or a variable, so one holding a NUL
// character counts as no string.
using macos_tools::plain_string;

// A key that is present must hold its kind; absent keys are fine.
bool bool_value(plist_t dict, const char* key, bool& out, std::string& error) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return true;
  if (plist_get_node_type(node) == PLIST_BOOLEAN) {
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    out = value != 0;
    return true;
  }
  // KeepAlive may be a dictionary of conditions; any of them keeps the job alive.
  if (plist_get_node_type(node) == PLIST_DICT) {
    out = true;
    return true;
  }
  error = std::string(key) + " is not a boolean";
  return false;
}

// Like bool_value, true when the key is absent; a present value that plain_string rejects sets
// `error` and gives false.
bool optional_string(plist_t dict, const char* key, std::optional<std::string>& out,
                     std::string& error) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return true;
  out = plain_string(node);
  if (!out) error = std::string(key) + " is not a string";
  return out.has_value();
}

}  // namespace

std::expected<JobDefinition, std::string> parse_job_definition(const std::string& bytes,
                                                               const std::string& path) {
  // The bounded parse: a small hostile list must not exhaust the stack or the memory.
  auto root = macos_tools::Plist::parse(bytes);
  if (!root.has_value() || plist_get_node_type(root->root()) != PLIST_DICT) {
    return std::unexpected("not a property list with a dictionary at its root");
  }
  const plist_t parsed = root->root();

  JobDefinition job;
  job.plist_path = path;
  // Label is not read through optional_string, so an absent Label, one that is not a string and an
  // empty one all give the same "Label is missing".
  std::optional<std::string> label = plain_string(plist_dict_get_item(parsed, "Label"));
  if (!label || label->empty()) return std::unexpected("Label is missing");
  job.label = *label;

  // Shared by every helper call below; each writes it only when it returns false, so at a failure
  // it holds the message of the key that failed.
  std::string error;
  std::optional<std::string> program;
  if (!optional_string(parsed, "Program", program, error)) return std::unexpected(error);
  if (plist_t args = plist_dict_get_item(parsed, "ProgramArguments")) {
    if (plist_get_node_type(args) != PLIST_ARRAY) {
      return std::unexpected("ProgramArguments is not an array");
    }
    // Arguments keep their order; the first also becomes the program when Program is absent.
    for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
      std::optional<std::string> arg = plain_string(plist_array_get_item(args, i));
      if (!arg) return std::unexpected("ProgramArguments holds a value that is not a string");
      job.arguments.push_back(std::move(*arg));
    }
  }
  // Program wins when both are given: with Program "/bin/a" and ProgramArguments ["/bin/b", "-x"],
  // program is "/bin/a" and the arguments stay as they are.
  if (program) {
    job.program = *program;
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
  } else {
    return std::unexpected("neither Program nor ProgramArguments names a program");
  }

  if (plist_t env = plist_dict_get_item(parsed, "EnvironmentVariables")) {
    if (plist_get_node_type(env) != PLIST_DICT) {
      return std::unexpected("EnvironmentVariables is not a dictionary");
    }
    // Each key the iterator hands out is freed once it is copied into `name`, and the iterator is
    // freed on the error path as well as at the end; a null key marks the end of the dictionary.
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(env, &iter);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(env, iter, &key, &value);
      if (key == nullptr) break;
      std::string name(key);
      std::free(key);
      std::optional<std::string> text = plain_string(value);
      if (!text) {
        std::free(iter);
        return std::unexpected("EnvironmentVariables holds a value that is not a string");
      }
      job.environment.emplace_back(std::move(name), std::move(*text));
    }
    std::free(iter);
  }
  // The short-circuiting || stops at the first bad key, so `error` names only that one; fields
  // filled before it do not matter, since the job is discarded.
  if (!optional_string(parsed, "StandardOutPath", job.stdout_path, error) ||
      !optional_string(parsed, "StandardErrorPath", job.stderr_path, error) ||
      !bool_value(parsed, "RunAtLoad", job.run_at_load, error) ||
      !bool_value(parsed, "KeepAlive", job.keep_alive, error)) {
    return std::unexpected(error);
  }
  return job;
}

std::expected<JobDefinition, std::string> read_job_definition(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  // A read failure gives only the error's detail text; on success the path is kept as plist_path
  // of the definition.
  if (!bytes.has_value()) return std::unexpected(bytes.error().detail());
  return parse_job_definition(*bytes, path.string());
}

}  // namespace velmo::launchd
