#pragma once

// The HTTPS client every outside call goes through.
//
// One Client is built once and reused: it keeps finished transfers' handles (and with them
// their open connections) for later requests, and is safe to use from several threads at once.
// Only an idempotent request (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) may reuse a kept-open
// connection, and it alone may go out a second time, on a new connection, when the reused one
// turns out dead before any answer; every other request goes out once, on a new connection.
// No header is added but what HTTP needs (Host, Content-Length): no Accept, no user agent.
// In production it trusts the system store and follows the system proxy settings. It never
// follows a redirect: a 3xx answer reaches the caller with its Location header, so a bearer
// token or key never travels to a host the caller did not name.
//
// Transport failures (no connection, refused certificate, time limit, cut connection, a body
// past the request's limit) are AppError::http with the transport's own description; an HTTP
// status is never an error here. Error texts never carry request headers or the URL's query.

#include <chrono>
#include <cstddef>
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

namespace velmo::http {

// The body limit of the answers the application holds whole to read them (JSON, short texts):
// far above any real one, far below what would hurt the process when a server sends without end.
inline constexpr std::size_t kMaxBufferedBodyBytes = 8 * 1024 * 1024;

// Header fields in the order given or received; names compare case-insensitively and a name
// may repeat.
class Headers {
 public:
  void add(std::string name, std::string value);

  // The first value of `name`.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }

 private:
  std::vector<std::pair<std::string, std::string>> m_entries;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as is; a POST without a body sends an empty one.
  std::optional<std::string> body;
  // Replaces the client's total time limit for this request; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes the answer may have; none means no limit. A longer body stops the
  // transfer as soon as it passes the limit and fails the call, whether the caller holds the
  // body (send) or takes it in pieces (stream). Whoever holds an answer in memory sets one;
  // a download written to disk as it arrives keeps its own count.
  std::optional<std::size_t> body_limit;

  static Request get(std::string url);
  static Request post(std::string url);
  static Request with_method(std::string method, std::string url);

  Request& header(std::string name, std::string value);
  // Adds "Authorization: Bearer <token>".
  Request& bearer(std::string_view token);
  // Sets the body and "Content-Type: application/json".
  Request& json(std::string body);
  Request& time_limit(std::chrono::milliseconds limit);
  Request& limit_body(std::size_t bytes);
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Called once the final response's header block is complete, before any of its body. Return
// false to stop the transfer there.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body as it arrives. Return false to stop the transfer.
using ChunkHandler = std::function<bool(std::string_view)>;

enum class StreamEnd {
  Complete,
  // A handler returned false; what arrived before that was delivered.
  StoppedByCaller,
};

struct StreamResult {
  ResponseHead head;
  StreamEnd end = StreamEnd::Complete;
};

// Sends connections for `host`:`port` to `to_host`:`to_port` while the URL, the Host header,
// the TLS server name and the certificate check keep using `host`.
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::string to_host;
  std::uint16_t to_port = 443;
};

// How an answer's refused status reads in an error: "HTTP status 404 for <url>", the address
// without its query or fragment, which may carry a mirror's signature.
std::string status_error(int status, std::string_view url);

// The answer's Content-Length when it is one decimal number; none for anything else.
std::optional<std::uint64_t> content_length(const Headers& headers);

// Whether a transport error is the client's own time limit running out (ClientOptions::timeout),
// as against a refused or broken connection.
bool is_time_out(const AppError& error);

struct ClientOptions {
  // Total time limit of each request, from start to the last byte; zero means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // When set, this CA (PEM) is the only one trusted and the system store is not consulted.
  // For tests and the test-hooks build; production leaves it empty.
  std::optional<std::filesystem::path> ca_file;
  // For tests and the test-hooks build: reach named hosts at another address. Connections
  // routed this way never go through a proxy.
  std::vector<ConnectTo> connect_to;
};

class Client {
 public:
  // Fails when the CA file cannot be read or the transfer machinery cannot be set up.
  static Result<Client> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends `request` and reads the whole answer.
  Result<Response> send(const Request& request) const;

  // Sends `request` and hands the answer over as it arrives: the head first, then the body in
  // pieces. A failure after the head was delivered is still an error.
  Result<StreamResult> stream(const Request& request, const HeadHandler& on_head,
                              const ChunkHandler& on_chunk) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::http
