/*
 * Puts the model API's three endpoints on the bed under kApiPath and builds their answers: a JSON
 * model list, and server-sent event streams assembled from chunks. Each Endpoint maps to one
 * method and path, used alike to install answers (standing, queued, or computed per request by a
 * Responder) and to filter the bed's log by exact method and path.
 */
#include "testbed/model_api_fake.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/json.h"

namespace velmo::testbed {
namespace {

struct Route {
  std::string_view method;
  std::string_view path;
};

Route route_of(ModelApiFake::Endpoint endpoint) {
  switch (endpoint) {
    case ModelApiFake::Endpoint::Models:
      return {"GET", "/models"};
    case ModelApiFake::Endpoint::Responses:
      return {"POST", "/responses"};
    case ModelApiFake::Endpoint::Messages:
      return {"POST", "/messages"};
  }
  return {};
}

// kApiPath has no trailing slash and each route path starts with one: "/v1" + "/models" is
// "/v1/models".
std::string full_path(std::string_view path) {
  return std::string(ModelApiFake::kApiPath) + std::string(path);
}

}  // namespace

std::string ModelApiFake::base_url() const {
  return m_bed.url(kApiPath);
}

http::ClientOptions ModelApiFake::client_options() const {
  http::ClientOptions options;
  options.ca_file = m_bed.ca_file();
  return options;
}

Answer ModelApiFake::model_list(const std::vector<std::string>& ids) {
  // An empty id list still yields "data":[], never null.
  json::ordered_json data = json::ordered_json::array();
  for (const auto& id : ids)
    data.push_back(json::ordered_json{{"id", id}, {"object", "model"}});
  const json::ordered_json list{{"object", "list"}, {"data", std::move(data)}};
  return Answer::json(VELMO_MUST(json::write_compact(list)));
}

// event("ping", "{}") gives "event: ping\ndata: {}\n\n"; the blank line ends the event.
std::string ModelApiFake::event(std::string_view type, std::string_view data_json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data_json) + "\n\n";
}

std::string ModelApiFake::event(std::string_view type) {
  // event("response.created") carries the data {"type":"response.created"}.
  return event(type, R"({"type":")" + std::string(type) + R"("})");
}

Answer ModelApiFake::event_stream(std::vector<Chunk> chunks) {
  return Answer::text(200).header("Content-Type", "text/event-stream").streamed(std::move(chunks));
}

Chunk ModelApiFake::stall() {
  // A line starting with ':' is an event-stream comment that clients skip; the kForever delay
  // holds it back, so the stream neither finishes nor sends anything more.
  return Chunk(": still working\n\n", kForever);
}

void ModelApiFake::serve_defaults() {
  answer(Endpoint::Models, model_list({"gpt-5", "claude-sonnet-4"}));
  // Created, delta, completed: the stream reaches its completed event at once, with no stall.
  answer(Endpoint::Responses,
         event_stream({event("response.created"), event("response.output_text.delta"),
                       event("response.completed")}));
  // A message with an empty content array, sent as plain JSON rather than a stream.
  answer(Endpoint::Messages, Answer::json(R"({"type":"message","role":"assistant","content":[]})"));
}

void ModelApiFake::answer(Endpoint endpoint, Answer answer) {
  const Route route = route_of(endpoint);
  m_bed.answer(std::string(route.method), full_path(route.path), std::move(answer));
}

void ModelApiFake::enqueue(Endpoint endpoint, Answer answer) {
  const Route route = route_of(endpoint);
  m_bed.enqueue(std::string(route.method), full_path(route.path), std::move(answer));
}

// The responder runs on the bed's threads, so anything it shares with the test needs its own
// synchronization.
void ModelApiFake::respond(Endpoint endpoint, Responder responder) {
  const Route route = route_of(endpoint);
  m_bed.respond(std::string(route.method), full_path(route.path), std::move(responder));
}

std::vector<LoggedRequest> ModelApiFake::requests(Endpoint endpoint) const {
  const Route route = route_of(endpoint);
  const std::string path = full_path(route.path);
  std::vector<LoggedRequest> out;
  std::ranges::copy_if(m_bed.requests(), std::back_inserter(out), [&](const LoggedRequest& r) {
    // Both method and path must match exactly; the routes have no wildcards.
    return r.method == route.method && r.path == path;
  });
  return out;
}

}  // namespace velmo::testbed
