#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "core/fs.h"
#include "core/text.h"

namespace velmo::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return text::ascii_iequals(a, b);
}

std::string_view trim_http_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// RFC 9110 token characters: what a method or a header name may be made of.
bool is_token(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// RFC 9110's idempotent methods: sending one of them twice leaves the server as sending it once
// would. Methods are case-sensitive, so "post" or an unknown method counts as not idempotent.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// A line break in a value would end the header early and smuggle in lines of its own.
bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return AppError::http(curl_easy_strerror(rc));
  return ok();
}

class SList {
 public:
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(m_list); }

  Result<void> append(const std::string& line) {
    curl_slist* grown = curl_slist_append(m_list, line.c_str());
    if (grown == nullptr) return AppError::http(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    m_list = grown;
    return ok();
  }
  curl_slist* get() const { return m_list; }

 private:
  curl_slist* m_list = nullptr;
};

// The state of one request while curl runs it; curl's callbacks reach it through their
// user pointer.
struct Transfer {
  CURL* easy = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  std::string* body = nullptr;
  std::optional<std::size_t> body_limit;
  std::size_t body_received = 0;
  bool over_limit = false;

  std::vector<std::pair<std::string, std::string>> fields;
  ResponseHead head;
  bool head_done = false;
  bool stopped_by_caller = false;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  int response_code() const {
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return static_cast<int>(code);
  }

  // Returns false when the caller stops the transfer at the head.
  bool finish_head() {
    head.status = response_code();
    for (auto& [name, value] : fields)
      head.headers.add(std::move(name), std::move(value));
    fields.clear();
    head_done = true;
    if (on_head != nullptr && *on_head && !(*on_head)(head)) {
      stopped_by_caller = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(buffer, length);

  // Every response (an interim 1xx, an authentication round) starts with a status line; only
  // the last one's fields belong to the answer.
  if (line.starts_with("HTTP/")) {
    t.fields.clear();
    t.head_done = false;
    return length;
  }
  // Trailers of a chunked body come after the head was handed over.
  if (t.head_done) return length;

  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    const int code = t.response_code();
    if (code >= 100 && code < 200) return length;  // the real answer follows
    return t.finish_head() ? length : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (!t.fields.empty()) t.fields.back().second.append(" ").append(trimmed);
    return length;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return length;
  t.fields.emplace_back(std::string(trim_http_space(trimmed.substr(0, colon))),
                        std::string(trim_http_space(trimmed.substr(colon + 1))));
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.head_done && !t.finish_head()) return 0;
  // Checked before the piece is handed on, so a caller never holds more than the limit.
  if (t.body_limit && length > *t.body_limit - t.body_received) {
    t.over_limit = true;
    return 0;
  }
  t.body_received += length;
  const std::string_view piece(data, length);
  if (t.on_chunk != nullptr) {
    if (*t.on_chunk && !(*t.on_chunk)(piece)) {
      t.stopped_by_caller = true;
      return 0;  // curl ends the transfer with a write error, which we report as a stop
    }
    return length;
  }
  t.body->append(piece);
  return length;
}

// curl's description of the failure and, when it has one, its more specific message. Neither
// names request headers or the URL's query.
AppError transfer_error(CURLcode rc, const Transfer& t) {
  std::string text = curl_easy_strerror(rc);
  const std::string_view detail = trim_http_space(t.error_buffer.data());
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  return AppError::http(std::move(text));
}

}  // namespace

std::string status_error(int status, std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return "HTTP status " + std::to_string(status) + " for " + std::string(url.substr(0, cut));
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  const std::optional<std::string> value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  const std::string_view digits = text::trim(*value);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return length;
}

bool is_time_out(const AppError& error) {
  return error.kind() == AppError::Kind::Http &&
         error.detail().starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

namespace {

template <typename T>
Result<void> set(CURL* easy, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) return AppError::http(curl_easy_strerror(rc));
  return ok();
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  m_entries.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : m_entries) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : m_entries) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

Request Request::get(std::string url) {
  return with_method("GET", std::move(url));
}

Request Request::post(std::string url) {
  return with_method("POST", std::move(url));
}

Request Request::with_method(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token));
}

Request& Request::json(std::string json_body) {
  body = std::move(json_body);
  return header("Content-Type", "application/json");
}

Request& Request::time_limit(std::chrono::milliseconds limit) {
  timeout = limit;
  return *this;
}

Request& Request::limit_body(std::size_t bytes) {
  body_limit = bytes;
  return *this;
}

struct Client::Impl {
  ClientOptions options;
  std::optional<std::string> ca_pem;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // Handles hold references into the share, so they go first.
    for (CURL* easy : idle)
      curl_easy_cleanup(easy);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<size_t>(data)).unlock();
  }

  Result<void> init_share() {
    share = curl_share_init();
    if (share == nullptr) return AppError::http(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // Connections are not shared: curl documents the shared connection cache as unsafe across
    // threads. Each pooled handle keeps its own connections instead.
    for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        return AppError::http("could not share transfer caches");
      }
    }
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK) {
      return AppError::http("could not share transfer caches");
    }
    return ok();
  }

  Result<CURL*> acquire() {
    {
      std::scoped_lock guard(pool_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return AppError::http(curl_easy_strerror(CURLE_FAILED_INIT));
    return easy;
  }

  void release(CURL* easy) {
    // Reset forgets every option (and with them pointers into the finished request) but keeps
    // the handle's open connections for the next request.
    curl_easy_reset(easy);
    std::scoped_lock guard(pool_mutex);
    idle.push_back(easy);
  }

  Result<void> configure(CURL* easy, const Request& request, Transfer& transfer,
                         SList& header_lines, SList& routes) const;
  Result<StreamResult> perform(const Request& request, Transfer& transfer);
};

Result<void> Client::Impl::configure(CURL* easy, const Request& request, Transfer& transfer,
                                     SList& header_lines, SList& routes) const {
  if (!is_token(request.method)) return AppError::http("invalid request method");
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers.entries()) {
    if (!is_token(name) || !is_field_value(value)) return AppError::http("invalid request header");
    has_content_type = has_content_type || iequals(name, "Content-Type");
    has_accept = has_accept || iequals(name, "Accept");
    // "Name:" alone would tell curl to drop the header; "Name;" sends it with an empty value.
    VELMO_TRY(header_lines.append(value.empty() ? name + ";" : name + ": " + value));
  }

  // curl would add "Accept: */*" to every request; the caller's headers are all that is sent
  // besides what HTTP itself needs (Host, Content-Length).
  if (!has_accept) VELMO_TRY(header_lines.append("Accept:"));

  VELMO_TRY(set(easy, CURLOPT_SHARE, share));
  VELMO_TRY(set(easy, CURLOPT_URL, request.url.c_str()));
  VELMO_TRY(set(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  VELMO_TRY(set(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // When a kept-open connection turns out dead after a request went out on it with no answer
  // yet, curl sends the request again on a new connection, whatever its method. The server
  // may well have acted on the first copy (a refresh token spent twice signs the user out), so
  // a request that is not idempotent never goes out on a reused connection; curl does not
  // repeat one sent on a connection it has just opened.
  if (!is_idempotent(request.method)) VELMO_TRY(set(easy, CURLOPT_FRESH_CONNECT, 1L));
  // Several threads run transfers; curl must not use signals for its own time limits.
  VELMO_TRY(set(easy, CURLOPT_NOSIGNAL, 1L));
  const auto limit = request.timeout.value_or(options.timeout);
  VELMO_TRY(set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  VELMO_TRY(set(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer.data()));
  VELMO_TRY(set(easy, CURLOPT_HEADERFUNCTION, &on_header_line));
  VELMO_TRY(set(easy, CURLOPT_HEADERDATA, &transfer));
  VELMO_TRY(set(easy, CURLOPT_WRITEFUNCTION, &on_body_data));
  VELMO_TRY(set(easy, CURLOPT_WRITEDATA, &transfer));
  // A proxy's answer to CONNECT is not part of the response.
  VELMO_TRY(set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));

  if (ca_pem) {
    curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
    VELMO_TRY(set(easy, CURLOPT_CAINFO_BLOB, &blob));
    VELMO_TRY(set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  if (!options.connect_to.empty()) {
    for (const auto& route : options.connect_to) {
      VELMO_TRY(routes.append(route.host + ":" + std::to_string(route.port) + ":" + route.to_host +
                              ":" + std::to_string(route.to_port)));
    }
    VELMO_TRY(set(easy, CURLOPT_CONNECT_TO, routes.get()));
    VELMO_TRY(set(easy, CURLOPT_NOPROXY, "*"));
  }

  if (request.method == "GET" && !request.body) {
    VELMO_TRY(set(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    VELMO_TRY(set(easy, CURLOPT_NOBODY, 1L));
  } else {
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      VELMO_TRY(set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
      VELMO_TRY(set(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : ""));
      // curl would otherwise label the body as a form and, for large bodies, wait for a
      // "100 Continue" some servers never send.
      if (!has_content_type) VELMO_TRY(header_lines.append("Content-Type:"));
      VELMO_TRY(header_lines.append("Expect:"));
    }
    if (request.method != "POST") {
      VELMO_TRY(set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
  }
  VELMO_TRY(set(easy, CURLOPT_HTTPHEADER, header_lines.get()));
  return ok();
}

Result<StreamResult> Client::Impl::perform(const Request& request, Transfer& transfer) {
  CURL* easy = VELMO_TRY(acquire());
  struct Lease {
    Impl& impl;
    CURL* easy;
    ~Lease() { impl.release(easy); }
  } lease{*this, easy};
  transfer.easy = easy;

  SList header_lines;
  SList routes;
  VELMO_TRY(configure(easy, request, transfer, header_lines, routes));
  transfer.body_limit = request.body_limit;
  const CURLcode rc = curl_easy_perform(easy);
  if (transfer.over_limit) {
    return AppError::http("Answer body larger than the limit of " +
                          std::to_string(*transfer.body_limit) + " bytes");
  }
  if (transfer.stopped_by_caller)
    return StreamResult{std::move(transfer.head), StreamEnd::StoppedByCaller};
  if (rc != CURLE_OK) return transfer_error(rc, transfer);
  if (!transfer.head_done && !transfer.finish_head()) {
    return StreamResult{std::move(transfer.head), StreamEnd::StoppedByCaller};
  }
  return StreamResult{std::move(transfer.head), StreamEnd::Complete};
}

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
  VELMO_TRY(global_init());
  auto impl = std::make_unique<Impl>();
  if (options.ca_file) impl->ca_pem = VELMO_TRY(fs::read_file(*options.ca_file));
  impl->options = std::move(options);
  VELMO_TRY(impl->init_share());
  return Client(std::move(impl));
}

Result<Response> Client::send(const Request& request) const {
  Response response;
  Transfer transfer;
  transfer.body = &response.body;
  StreamResult result = VELMO_TRY(m_impl->perform(request, transfer));
  response.status = result.head.status;
  response.headers = std::move(result.head.headers);
  return response;
}

Result<StreamResult> Client::stream(const Request& request, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk) const {
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  return m_impl->perform(request, transfer);
}

}  // namespace velmo::http
