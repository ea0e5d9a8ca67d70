/*
 * Turns the text of a script into a Script and installs it on a bed, and formats logged requests
 * as JSON lines. parse_script parses the JSON, and parse_document walks the top-level keys. Each
 * route's answer and queued answers go through parse_answer, which uses only_keys, string_at,
 * millis_at and parse_cut. Each level refuses keys it does not know. The first problem found ends
 * parsing with an error naming the path to it, such as "answer.status". apply_script then gives
 * each route its standing answer and appends its queue to the bed.
 */
#include "testbed/script.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

#include "core/fs.h"

namespace velmo::testbed {
namespace {

using nlohmann::json;

// A non-object is refused outright. Otherwise only the first unknown key met is reported.
Result<void> only_keys(const json& object, std::string_view what,
                       std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return AppError::json(std::string(what) + " must be an object");
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) {
      return AppError::json(std::string(what) + " has an unknown key: " + key);
    }
  }
  return ok();
}

// A missing key and a non-string value give the same error.
Result<std::string> string_at(const json& object, const char* key, std::string_view what) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return AppError::json(std::string(what) + "." + key + " must be a string");
  }
  return it->get<std::string>();
}

// A missing key means no delay. Negative and fractional numbers are not unsigned in nlohmann and
// are refused.
Result<Milliseconds> millis_at(const json& object, const char* key, std::string_view what) {
  const auto it = object.find(key);
  if (it == object.end()) return Milliseconds::zero();
  if (!it->is_number_unsigned()) {
    return AppError::json(std::string(what) + "." + key + " must be a whole number");
  }
  return Milliseconds(it->get<std::uint64_t>());
}

// Only these exact lowercase names are accepted.
Result<Cut> parse_cut(const json& value) {
  if (!value.is_string()) return AppError::json("answer.cut must be a string");
  const auto text = value.get<std::string>();
  if (text == "none") return Cut::None;
  if (text == "before_headers") return Cut::BeforeHeaders;
  if (text == "after_headers") return Cut::AfterHeaders;
  if (text == "mid_body") return Cut::MidBody;
  return AppError::json("answer.cut is unknown: " + text);
}

Result<Answer> parse_answer(const json& object) {
  VELMO_TRY(only_keys(object, "answer",
                      {"status", "headers", "body", "json", "body_file", "content_length", "chunks",
                       "pieces", "delay_ms", "cut"}));
  Answer answer;
  // The range is checked on the unsigned value before the conversion to int, so 99 and 1000 are
  // refused.
  if (const auto it = object.find("status"); it != object.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 100 ||
        it->get<std::uint64_t>() > 999) {
      return AppError::json("answer.status must be a number from 100 to 999");
    }
    answer.status = it->get<int>();
  }
  if (const auto it = object.find("headers"); it != object.end()) {
    if (!it->is_object()) return AppError::json("answer.headers must be an object");
    for (const auto& [name, value] : it->items()) {
      // A single string is wrapped as a one-item list. Each value becomes its own header pair in
      // order, so {"Set-Cookie": ["a", "b"]} adds two headers.
      const auto values = value.is_array() ? value : json::array({value});
      for (const auto& one : values) {
        if (!one.is_string()) return AppError::json("answer.headers values must be strings");
        answer.headers.emplace_back(name, one.get<std::string>());
      }
    }
  }
  // At most one body source may be given. With none, the body stays empty.
  const int bodies = static_cast<int>(object.contains("body")) +
                     static_cast<int>(object.contains("json")) +
                     static_cast<int>(object.contains("body_file"));
  if (bodies > 1) {
    return AppError::json("answer takes one of body, json and body_file");
  }
  if (object.contains("body")) answer.body = VELMO_TRY(string_at(object, "body", "answer"));
  if (object.contains("body_file")) {
    // The file is read now, while the script is parsed, not when the answer is served.
    answer.body = VELMO_TRY(fs::read_file(VELMO_TRY(string_at(object, "body_file", "answer"))));
  }
  if (const auto it = object.find("content_length"); it != object.end()) {
    if (!it->is_number_unsigned()) {
      return AppError::json("answer.content_length must be a whole number");
    }
    answer.announced_length = it->get<std::size_t>();
  }
  if (const auto it = object.find("json"); it != object.end()) {
    answer.body = it->dump();
    // The default type is added only if the headers have no Content-Type, checked in the spellings
    // Content-Type and content-type.
    const bool typed = std::ranges::any_of(answer.headers, [](const auto& h) {
      return h.first == "Content-Type" || h.first == "content-type";
    });
    if (!typed) answer.headers.emplace_back("Content-Type", "application/json");
  }
  if (const auto it = object.find("chunks"); it != object.end()) {
    if (!it->is_array()) return AppError::json("answer.chunks must be a list");
    for (const auto& item : *it) {
      // A bare string is a chunk with only data. An object must give "data" and may give
      // "delay_ms".
      if (item.is_string()) {
        answer.chunks.emplace_back(item.get<std::string>());
        continue;
      }
      VELMO_TRY(only_keys(item, "chunk", {"data", "delay_ms"}));
      answer.chunks.emplace_back(VELMO_TRY(string_at(item, "data", "chunk")),
                                 VELMO_TRY(millis_at(item, "delay_ms", "chunk")));
    }
  }
  // This is handled after every body source so it splits the final body. chunks and pieces cannot
  // be combined.
  if (const auto it = object.find("pieces"); it != object.end()) {
    if (!answer.chunks.empty()) return AppError::json("answer takes one of chunks and pieces");
    VELMO_TRY(only_keys(*it, "answer.pieces", {"bytes", "delay_ms"}));
    const auto bytes = it->find("bytes");
    // A size of zero is refused because the splitting loop would never advance.
    if (bytes == it->end() || !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() == 0) {
      return AppError::json("answer.pieces.bytes must be a whole number above 0");
    }
    const auto size = bytes->get<std::size_t>();
    const Milliseconds delay = VELMO_TRY(millis_at(*it, "delay_ms", "answer.pieces"));
    // For example, a 10-byte body with bytes 4 gives chunks of 4, 4 and 2, announced as 10 unless
    // content_length was given. The body is then cleared so only the chunks carry it.
    for (std::size_t at = 0; at < answer.body.size(); at += size)
      answer.chunks.emplace_back(answer.body.substr(at, size), delay);
    if (!answer.announced_length) answer.announced_length = answer.body.size();
    answer.body.clear();
  }
  // The answer's own delay defaults to zero when delay_ms is absent.
  answer.delay = VELMO_TRY(millis_at(object, "delay_ms", "answer"));
  if (const auto it = object.find("cut"); it != object.end())
    answer.cut = VELMO_TRY(parse_cut(*it));
  return answer;
}

Result<Script> parse_document(const json& document) {
  VELMO_TRY(only_keys(document, "script", {"hosts", "connections", "routes", "demo"}));
  Script script;
  if (const auto it = document.find("demo"); it != document.end()) {
    VELMO_TRY(only_keys(*it, "script.demo", {"refused_images"}));
    if (const auto refused = it->find("refused_images"); refused != it->end()) {
      if (!refused->is_boolean())
        return AppError::json("script.demo.refused_images must be true or false");
      script.demo.refused_images = refused->get<bool>();
    }
  }
  if (const auto it = document.find("connections"); it != document.end()) {
    // A non-string value becomes empty and falls through to the error.
    const std::string mode = it->is_string() ? it->get<std::string>() : "";
    if (mode == "one_per_request") {
      script.options.connections = Connections::OnePerRequest;
    } else if (mode == "kept_open") {
      script.options.connections = Connections::KeptOpen;
    } else {
      return AppError::json(R"(script.connections must be "one_per_request" or "kept_open")");
    }
  }
  if (const auto it = document.find("hosts"); it != document.end()) {
    if (!it->is_array()) return AppError::json("script.hosts must be a list");
    for (const auto& host : *it) {
      if (!host.is_string()) return AppError::json("script.hosts must hold strings");
      script.options.host_names.push_back(host.get<std::string>());
    }
  }
  if (const auto it = document.find("routes"); it != document.end()) {
    if (!it->is_array()) return AppError::json("script.routes must be a list");
    for (const auto& item : *it) {
      // method and path are required. answer and queue are optional, so a route may carry just a
      // queue.
      VELMO_TRY(only_keys(item, "route", {"method", "path", "answer", "queue"}));
      ScriptedRoute route;
      route.method = VELMO_TRY(string_at(item, "method", "route"));
      route.path = VELMO_TRY(string_at(item, "path", "route"));
      if (const auto a = item.find("answer"); a != item.end())
        route.answer = VELMO_TRY(parse_answer(*a));
      if (const auto q = item.find("queue"); q != item.end()) {
        if (!q->is_array()) return AppError::json("route.queue must be a list");
        for (const auto& queued : *q)
          route.queue.push_back(VELMO_TRY(parse_answer(queued)));
      }
      script.routes.push_back(std::move(route));
    }
  }
  return script;
}

}  // namespace

Result<Script> parse_script(std::string_view json_text) {
  // Parsing without exceptions returns a discarded value on bad JSON, which is tested next.
  const json document = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return AppError::json("the script is not valid JSON");
  // Conversions below are checked first, but nlohmann reports range problems (a status past
  // int) by throwing; keep that inside this function.
  try {
    return parse_document(document);
  } catch (const json::exception& e) {
    return AppError::json(e.what());
  }
}

void apply_script(TestBed& bed, const Script& script) {
  for (const auto& route : script.routes) {
    // A later route with the same method and path replaces the standing answer. Queued answers
    // from every such route are appended in script order.
    if (route.answer) bed.answer(route.method, route.path, *route.answer);
    for (const auto& queued : route.queue)
      bed.enqueue(route.method, route.path, queued);
  }
}

std::string log_line(const LoggedRequest& request) {
  json headers = json::array();
  // Each header becomes a two-string array, keeping order and repeats.
  for (const auto& [name, value] : request.headers)
    headers.push_back({name, value});
  const json line = {{"method", request.method}, {"path", request.path},
                     {"query", request.query},   {"headers", headers},
                     {"body", request.body},     {"client_port", request.client_port}};
  // An indent of -1 keeps the object on one line. Non-ASCII UTF-8 is written as is rather than
  // escaped.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmo::testbed
