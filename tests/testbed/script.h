#pragma once

// The test bed's script file (for the velmo-testbed program) and its request log lines.
//
// A script is a JSON object:
//   {"hosts": ["hub.velmo.example"],
//    "connections": "kept_open",
//    "routes": [{"method": "GET", "path": "/api/v1/ping",
//                "answer": {...}, "queue": [{...}, ...]}]}
// "connections" is "one_per_request" (the default) or "kept_open". "demo" holds options of the
// demo account (testbed/demo.h) for a bed that serves it: {"refused_images": true} serves each
// installer image with one byte flipped after signing.
// An answer object takes "status" (default 200), "headers" (an object whose values are a
// string or a list of strings for a repeated header), "body" (text), "json" (any JSON value,
// sent serialised with "Content-Type: application/json") or "body_file" (a file whose bytes
// are the body, read with the script), "content_length" (announced in place of the body's own
// length, see Answer::announced_length), "chunks" (a list of strings or of
// {"data", "delay_ms"}), "pieces" ({"bytes", "delay_ms"}: the body sent in pieces of that
// many bytes, each after the delay, under its Content-Length), "delay_ms" and "cut" ("none",
// "before_headers", "after_headers", "mid_body"). Unknown keys are refused so a misspelt field
// cannot pass silently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "testbed/demo.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

struct ScriptedRoute {
  std::string method;
  std::string path;
  std::optional<Answer> answer;
  std::vector<Answer> queue;
};

struct Script {
  Options options;
  std::vector<ScriptedRoute> routes;
  DemoOptions demo;
};

Result<Script> parse_script(std::string_view json_text);
void apply_script(TestBed& bed, const Script& script);

// One request as a single-line JSON object: method, path, query, headers (a list of
// [name, value] pairs), body and client_port. Bytes that are not UTF-8 are replaced.
std::string log_line(const LoggedRequest& request);

}  // namespace velmo::testbed
