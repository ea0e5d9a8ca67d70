#pragma once

// The hub's public model API on a test bed: the model list under /v1/models, the streamed
// responses endpoint /v1/responses and the messages endpoint /v1/messages, with a scripted answer
// per endpoint and the requests each received.
//
// `serve_defaults()` lists a few models, answers /v1/responses with an event stream that
// decides at once and /v1/messages with a short message; a test replaces the answers it is
// about with `answer` (standing) or `enqueue` (once, before the standing one). The stream
// helpers build the three kinds of event stream the key tests meet: one that decides, one that
// stalls after its events (`stall()` as the last chunk), and one that ends early (the events
// alone, or `cut_at(Cut::MidBody)`).

#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

class ModelApiFake {
 public:
  enum class Endpoint {
    Models,     // GET /v1/models
    Responses,  // POST /v1/responses
    Messages,   // POST /v1/messages
  };

  static constexpr std::string_view kApiPath = "/v1";

  // The bed must outlive the fake.
  explicit ModelApiFake(TestBed& bed) : m_bed(bed) {}

  // "https://127.0.0.1:<port>/v1", without a trailing slash.
  std::string base_url() const;
  // Trusts only the bed's CA, whatever the environment says.
  http::ClientOptions client_options() const;

  // {"object":"list","data":[{"id":…,"object":"model"},…]}.
  static Answer model_list(const std::vector<std::string>& ids);
  // One server-sent event: "event: <type>", then "data: " and `data_json`, then a blank line.
  static std::string event(std::string_view type, std::string_view data_json);
  // An event whose data is {"type":"<type>"}.
  static std::string event(std::string_view type);
  // A 200 answer with the content type "text/event-stream", sent in these chunks.
  static Answer event_stream(std::vector<Chunk> chunks);
  // A chunk that never comes while the bed runs: the stream stalls there.
  static Chunk stall();

  void serve_defaults();
  void answer(Endpoint endpoint, Answer answer);
  void enqueue(Endpoint endpoint, Answer answer);
  // Computes the endpoint's answer per request (on the bed's threads).
  void respond(Endpoint endpoint, Responder responder);

  // The requests the endpoint received, oldest first.
  std::vector<LoggedRequest> requests(Endpoint endpoint) const;

 private:
  TestBed& m_bed;
};

}  // namespace velmo::testbed
