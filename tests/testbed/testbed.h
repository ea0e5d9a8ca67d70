#pragma once

// A loopback HTTPS server with scripted answers, standing in for every outside host in tests.
//
// It listens on an ephemeral 127.0.0.1 port with a certificate from a throwaway CA made at
// start; the CA's PEM is written to a file to hand to the client under test. Answers are
// scripted per route (method and path): a queue consumed in order, then the route's standing
// answer. Every request, scripted or not, is logged; an unscripted route answers 404.
//
// By default each connection carries one request ("Connection: close"), so a cut or a delay in
// one answer never affects another and stopping the bed never waits for an idle client. A bed
// started with Connections::KeptOpen keeps connections open for further requests, as real
// servers do; a cut then drops a connection a client may be reusing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmo::testbed {

using Milliseconds = std::chrono::milliseconds;

// A delay that outlasts any client time limit in a test. Delays never outlive the bed: stopping
// it, or release_delayed(), ends them.
inline constexpr Milliseconds kForever = std::chrono::hours(24);

// Where the bed drops the connection instead of finishing the answer.
enum class Cut {
  None,
  // Closed without sending anything.
  BeforeHeaders,
  // The status line and headers (with the full Content-Length), then closed.
  AfterHeaders,
  // A plain body: headers and the first half of the body. A streamed body: every chunk, then
  // closed without the end of the stream.
  MidBody,
};

struct Chunk {
  Chunk(std::string bytes, Milliseconds wait = Milliseconds::zero())  // NOLINT: implicit by design
      : data(std::move(bytes)), delay(wait) {}

  std::string data;
  // Waited before this chunk is sent.
  Milliseconds delay;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body is streamed in these chunks and `body` is unused: with chunked
  // encoding, or with `announced_length` as its Content-Length when that is set.
  std::vector<Chunk> chunks;
  // Waited after the request is logged and before anything is sent.
  Milliseconds delay{0};
  Cut cut = Cut::None;
  // For a plain body: the Content-Length sent in its place. At most that many bytes of `body`
  // follow, and the connection is closed when `body` is shorter, so a client can be told of a
  // body far larger than any test sends. For chunks: their Content-Length; the connection is
  // closed when they fall short of it.
  std::optional<std::size_t> announced_length;
  // When not empty, the body never ends: `body` first, then this piece again and again
  // (chunked encoding), until the client goes away or the bed stops.
  std::string endless_piece;

  static Answer text(int status, std::string body = {});
  // The body with "Content-Type: application/json".
  static Answer json(std::string body, int status = 200);

  Answer& header(std::string name, std::string value);
  Answer& after(Milliseconds wait);
  Answer& cut_at(Cut where);
  Answer& streamed(std::vector<Chunk> pieces);
  Answer& announce_length(std::size_t length);
  Answer& repeat_without_end(std::string piece);
};

struct LoggedRequest {
  std::string method;
  // As sent, without the query and undecoded.
  std::string path;
  // The raw query, without "?"; empty when there is none.
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's end of the connection the request came on: requests with the same port came
  // over one kept-open connection.
  std::uint16_t client_port = 0;

  // The first value of a header, the name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// Computes an answer from the request; for routes whose answer depends on what was sent.
using Responder = std::function<Answer(const LoggedRequest&)>;

enum class Connections {
  // Each answer says "Connection: close".
  OnePerRequest,
  // A connection stays open after an answer for the client's next request, until the client
  // closes it or stays idle for kIdleLimit. Stopping the bed waits for idle connections to end
  // that way, so clients should go before the bed.
  KeptOpen,
};

// How long a kept-open connection may stay idle before the bed closes it.
inline constexpr std::chrono::seconds kIdleLimit{5};

struct Options {
  // Names the certificate carries besides 127.0.0.1 and localhost (clients reach them by
  // routing the name to the bed's port).
  std::vector<std::string> host_names;
  Connections connections = Connections::OnePerRequest;
};

class TestBed {
 public:
  // Makes the CA and certificate, writes the CA file into a private temporary folder and
  // starts listening; the bed answers as soon as this returns.
  static Result<TestBed> start(Options options = {});

  TestBed(TestBed&&) noexcept;
  TestBed& operator=(TestBed&&) noexcept;
  // Stops the bed (see stop()) and removes its temporary folder.
  ~TestBed();

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "") const;
  const std::filesystem::path& ca_file() const;

  // Routes. `method` is matched exactly ("GET"); `path` exactly, or as a prefix when it ends in
  // "*" (the longest prefix wins; an exact route wins over any prefix). HEAD requests are
  // answered by GET routes.
  //
  // The route's standing answer, replacing any earlier one.
  void answer(std::string method, std::string path, Answer answer);
  // A standing answer computed per request.
  void respond(std::string method, std::string path, Responder responder);
  // An answer used once, before the standing answer; queued answers go out in order.
  void enqueue(std::string method, std::string path, Answer answer);
  // Forgets every route and queued answer.
  void clear_routes();

  // Ends every delay (before the answer or before a chunk) of the requests that have arrived
  // so far; later requests wait as scripted.
  void release_delayed();

  // The request log, oldest first.
  std::vector<LoggedRequest> requests() const;
  // Returns the log and empties it.
  std::vector<LoggedRequest> take_requests();
  void clear_requests();
  // Called with each request as it is logged, on the bed's own threads.
  void set_request_observer(std::function<void(const LoggedRequest&)> observer);

  // Stops listening, ends pending delays and waits for open connections to finish.
  void stop();

  // Waits until the bed listens, every one of its threads has started and no connection is
  // queued or being served. A test that forks a process which then runs more than
  // async-signal-safe code calls this first: a bed thread at work may hold a lock of the
  // allocator or of TLS, which the forked process would wait on for ever.
  void wait_until_idle();

 private:
  struct Impl;
  explicit TestBed(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::testbed
