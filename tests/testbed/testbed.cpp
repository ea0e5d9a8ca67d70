#include "testbed/testbed.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "testbed/pki.h"

namespace velmo::testbed {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return text::ascii_iequals(a, b);
}

// cpp-httplib files the peer's and its own address among the request headers.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// In place of cpp-httplib's pool: the same threads, which also count the connections queued or
// being served, so a test can wait until no bed thread is at work. A task is destroyed before it
// stops counting: a process forked once nothing counts inherits no lock that a bed thread holds
// in the allocator or in TLS.
class CountingPool final : public httplib::TaskQueue {
 public:
  explicit CountingPool(std::size_t threads) : m_size(threads) {
    for (std::size_t i = 0; i < threads; ++i)
      m_threads.emplace_back([this] { work(); });
  }
  CountingPool(const CountingPool&) = delete;
  CountingPool& operator=(const CountingPool&) = delete;
  ~CountingPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    {
      std::scoped_lock lock(m_mutex);
      m_tasks.push_back(std::move(task));
      ++m_busy;
    }
    m_work.notify_one();
  }

  void shutdown() override {
    {
      std::scoped_lock lock(m_mutex);
      m_shutdown = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Also waits for every thread to have started: a starting thread allocates as well.
  void wait_until_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_waiting == m_size && m_busy == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(m_mutex);
    if (++m_waiting == m_size) m_idle.notify_all();
    for (;;) {
      m_work.wait(lock, [&] { return m_shutdown || !m_tasks.empty(); });
      if (m_tasks.empty()) return;
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--m_busy == 0) m_idle.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_tasks;
  const std::size_t m_size;
  std::size_t m_waiting = 0;
  std::size_t m_busy = 0;
  bool m_shutdown = false;
  std::vector<std::thread> m_threads;
};

LoggedRequest to_logged(const httplib::Request& req) {
  LoggedRequest logged;
  logged.method = req.method;
  const auto question = req.target.find('?');
  logged.path = req.target.substr(0, question);
  if (question != std::string::npos) logged.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) logged.headers.emplace_back(name, value);
  }
  logged.body = req.body;
  logged.client_port = static_cast<std::uint16_t>(req.remote_port);
  return logged;
}

// Drops the connection under the request: the client sees it closed with nothing more sent.
void cut_connection(const httplib::Request& req) {
  if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

// Takes the scripted Content-Type out of the headers; cpp-httplib sets it itself for bodies it
// produces piece by piece.
std::string take_content_type(std::vector<std::pair<std::string, std::string>>& headers) {
  std::string type = "application/octet-stream";
  const auto it =
      std::ranges::find_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if (it != headers.end()) {
    type = it->second;
    headers.erase(it);
  }
  return type;
}

struct Route {
  std::deque<Answer> queue;
  Responder standing;
};

}  // namespace

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::json(std::string body, int status) {
  return text(status, std::move(body)).header("Content-Type", "application/json");
}

Answer& Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::after(Milliseconds wait) {
  delay = wait;
  return *this;
}

Answer& Answer::cut_at(Cut where) {
  cut = where;
  return *this;
}

Answer& Answer::streamed(std::vector<Chunk> pieces) {
  chunks = std::move(pieces);
  return *this;
}

Answer& Answer::announce_length(std::size_t length) {
  announced_length = length;
  return *this;
}

Answer& Answer::repeat_without_end(std::string piece) {
  endless_piece = std::move(piece);
  return *this;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct TestBed::Impl {
  std::filesystem::path dir;
  std::filesystem::path ca_file;
  std::uint16_t port = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  // Owned by the server, which makes it once it listens.
  std::atomic<CountingPool*> pool{nullptr};

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<LoggedRequest> log;
  std::function<void(const LoggedRequest&)> observer;
  std::condition_variable wake;
  std::uint64_t release_generation = 0;
  bool stopping = false;
  bool stopped = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void stop() {
    {
      std::scoped_lock lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping = true;
    }
    wake.notify_all();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  // Waits out a scripted delay. Returns false when the bed is stopping, in which case the
  // answer is abandoned.
  bool wait(Milliseconds delay, std::uint64_t generation) {
    std::unique_lock lock(mutex);
    if (delay > Milliseconds::zero()) {
      wake.wait_for(lock, delay, [&] { return stopping || release_generation != generation; });
    }
    return !stopping;
  }

  Route* find_route(const std::string& method, const std::string& path) {
    if (auto it = routes.find({method, path}); it != routes.end()) return &it->second;
    Route* best = nullptr;
    size_t best_length = 0;
    for (auto& [key, route] : routes) {
      const auto& [route_method, pattern] = key;
      if (route_method != method || !pattern.ends_with('*')) continue;
      const std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
        best = &route;
        best_length = prefix.size();
      }
    }
    return best;
  }

  Answer pick_answer(const LoggedRequest& request) {
    Responder responder;
    {
      std::scoped_lock lock(mutex);
      Route* route = find_route(request.method, request.path);
      if (route == nullptr && request.method == "HEAD") route = find_route("GET", request.path);
      if (route != nullptr && !route->queue.empty()) {
        Answer answer = std::move(route->queue.front());
        route->queue.pop_front();
        return answer;
      }
      if (route != nullptr) responder = route->standing;
    }
    if (!responder) return Answer::text(404);
    return responder(request);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged = to_logged(req);
    std::uint64_t generation = 0;
    std::function<void(const LoggedRequest&)> notify;
    {
      std::scoped_lock lock(mutex);
      generation = release_generation;
      log.push_back(logged);
      notify = observer;
    }
    if (notify) notify(logged);

    Answer answer = pick_answer(logged);
    if (!wait(answer.delay, generation) || answer.cut == Cut::BeforeHeaders) {
      cut_connection(req);
      return;
    }

    res.status = answer.status;
    const bool by_provider = !answer.chunks.empty() || !answer.endless_piece.empty() ||
                             answer.cut != Cut::None || answer.announced_length.has_value();
    const std::string content_type = by_provider ? take_content_type(answer.headers) : "";
    for (const auto& [name, value] : answer.headers)
      res.set_header(name, value);

    if (!answer.endless_piece.empty()) {
      stream_without_end(res, content_type, std::move(answer));
    } else if (!answer.chunks.empty() && answer.announced_length) {
      stream_sized_chunks(res, content_type, std::move(answer), generation);
    } else if (!answer.chunks.empty()) {
      stream_chunks(res, content_type, std::move(answer), generation);
    } else if (answer.announced_length && answer.cut == Cut::None) {
      const size_t length = *answer.announced_length;
      res.set_content_provider(
          length, content_type,
          [body = std::move(answer.body), length](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t end = std::min(body.size(), length);
            if (offset >= end) return false;  // fell short of the announced length
            return sink.write(body.data() + offset, end - offset);
          });
    } else if (answer.cut == Cut::AfterHeaders || answer.cut == Cut::MidBody) {
      // The full length is announced so the client knows the body was cut short.
      const size_t length = std::max<size_t>(answer.body.size(), 1);
      const size_t sent = answer.cut == Cut::MidBody ? answer.body.size() / 2 : 0;
      res.set_content_provider(
          length, content_type,
          [body = std::move(answer.body), sent](size_t, size_t, httplib::DataSink& sink) {
            if (sent > 0) sink.write(body.data(), sent);
            return false;  // cpp-httplib drops the connection when the provider gives up
          });
    } else {
      res.body = std::move(answer.body);
    }
  }

  void stream_without_end(httplib::Response& res, const std::string& content_type, Answer answer) {
    auto first = std::make_shared<std::string>(std::move(answer.body));
    // The piece goes out many times per write: a write per short piece would make every test of
    // a client's limit spend seconds on chunk framing.
    std::string piece;
    while (piece.size() < 64 * 1024)
      piece += answer.endless_piece;
    res.set_chunked_content_provider(
        content_type, [this, first, piece = std::move(piece)](size_t, httplib::DataSink& sink) {
          {
            std::scoped_lock lock(mutex);
            if (stopping) return false;
          }
          if (!first->empty()) {
            const std::string start = std::exchange(*first, {});
            return sink.write(start.data(), start.size());
          }
          // A client that has gone away fails the write, which ends the answer.
          return sink.write(piece.data(), piece.size());
        });
  }

  // A streamed answer's chunks and how far the connection has taken them.
  struct StreamState {
    std::vector<Chunk> chunks;
    Cut cut;
    size_t next = 0;
  };

  // The chunks under a Content-Length, each after its delay; the connection drops when they
  // fall short of it, or at once for a cut after the headers.
  void stream_sized_chunks(httplib::Response& res, const std::string& content_type, Answer answer,
                           std::uint64_t generation) {
    auto state = std::make_shared<StreamState>(StreamState{std::move(answer.chunks), answer.cut});
    res.set_content_provider(
        *answer.announced_length, content_type,
        [this, state, generation](size_t, size_t, httplib::DataSink& sink) {
          if (state->cut == Cut::AfterHeaders || state->next >= state->chunks.size()) return false;
          const Chunk& chunk = state->chunks[state->next++];
          if (!wait(chunk.delay, generation)) return false;
          return chunk.data.empty() || sink.write(chunk.data.data(), chunk.data.size());
        });
  }

  void stream_chunks(httplib::Response& res, const std::string& content_type, Answer answer,
                     std::uint64_t generation) {
    auto state = std::make_shared<StreamState>(StreamState{std::move(answer.chunks), answer.cut});
    res.set_chunked_content_provider(content_type,
                                     [this, state, generation](size_t, httplib::DataSink& sink) {
                                       if (state->cut == Cut::AfterHeaders) return false;
                                       if (state->next < state->chunks.size()) {
                                         const Chunk& chunk = state->chunks[state->next++];
                                         if (!wait(chunk.delay, generation)) return false;
                                         if (!chunk.data.empty())
                                           sink.write(chunk.data.data(), chunk.data.size());
                                         return true;
                                       }
                                       if (state->cut == Cut::MidBody) return false;
                                       sink.done();
                                       return true;
                                     });
  }
};

TestBed::TestBed(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TestBed::TestBed(TestBed&&) noexcept = default;
TestBed& TestBed::operator=(TestBed&&) noexcept = default;
TestBed::~TestBed() = default;

Result<TestBed> TestBed::start(Options options) {
  // A client that goes away mid-answer must not kill the test process with SIGPIPE when the
  // bed writes to its socket.
  std::signal(SIGPIPE, SIG_IGN);

  ServerPki pki = VELMO_TRY(make_server_pki(options.host_names));
  auto impl = std::make_unique<Impl>();

  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-testbed-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return AppError::io_errno(errno);
  impl->dir = pattern;
  impl->ca_file = impl->dir / "ca.pem";
  VELMO_TRY(fs::atomic_write(impl->ca_file, pki.ca_pem));

  impl->server = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
  if (!impl->server->is_valid()) return AppError::io("test bed TLS setup failed");
  httplib::SSLServer& server = *impl->server;
  // Delayed answers hold a thread each; leave room for many at once.
  server.new_task_queue = [raw = impl.get()] {
    auto* pool = new CountingPool(32);
    raw->pool = pool;
    return pool;
  };
  if (options.connections == Connections::KeptOpen) {
    // An answer goes out in several writes; without this, each answer on a kept-open connection
    // would wait for the client's delayed acknowledgement of the one before.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    server.set_keep_alive_timeout(kIdleLimit.count());
  } else {
    server.set_keep_alive_max_count(1);
  }

  Impl* raw = impl.get();
  const httplib::Server::Handler handler = [raw](const httplib::Request& req,
                                                 httplib::Response& res) { raw->handle(req, res); };
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return AppError::io("test bed could not listen on 127.0.0.1");
  impl->port = static_cast<std::uint16_t>(port);
  impl->thread = std::thread([raw] {
    raw->server->listen_after_bind();
    raw->pool = nullptr;
    raw->listen_returned = true;
  });
  // stop() only takes effect once the accept loop runs, so wait for it before handing the bed
  // out; connections made meanwhile already queue on the bound socket.
  while (!server.is_running() && !raw->listen_returned)
    std::this_thread::yield();
  if (!server.is_running()) return AppError::io("test bed could not start serving");
  return TestBed(std::move(impl));
}

std::uint16_t TestBed::port() const {
  return m_impl->port;
}

std::string TestBed::url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(m_impl->port) + std::string(path_and_query);
}

const std::filesystem::path& TestBed::ca_file() const {
  return m_impl->ca_file;
}

void TestBed::answer(std::string method, std::string path, Answer answer) {
  respond(std::move(method), std::move(path),
          [answer = std::move(answer)](const LoggedRequest&) { return answer; });
}

void TestBed::respond(std::string method, std::string path, Responder responder) {
  std::scoped_lock lock(m_impl->mutex);
  m_impl->routes[{std::move(method), std::move(path)}].standing = std::move(responder);
}

void TestBed::enqueue(std::string method, std::string path, Answer answer) {
  std::scoped_lock lock(m_impl->mutex);
  m_impl->routes[{std::move(method), std::move(path)}].queue.push_back(std::move(answer));
}

void TestBed::clear_routes() {
  std::scoped_lock lock(m_impl->mutex);
  m_impl->routes.clear();
}

void TestBed::release_delayed() {
  {
    std::scoped_lock lock(m_impl->mutex);
    ++m_impl->release_generation;
  }
  m_impl->wake.notify_all();
}

std::vector<LoggedRequest> TestBed::requests() const {
  std::scoped_lock lock(m_impl->mutex);
  return m_impl->log;
}

std::vector<LoggedRequest> TestBed::take_requests() {
  std::scoped_lock lock(m_impl->mutex);
  return std::exchange(m_impl->log, {});
}

void TestBed::clear_requests() {
  std::scoped_lock lock(m_impl->mutex);
  m_impl->log.clear();
}

void TestBed::set_request_observer(std::function<void(const LoggedRequest&)> observer) {
  std::scoped_lock lock(m_impl->mutex);
  m_impl->observer = std::move(observer);
}

void TestBed::stop() {
  m_impl->stop();
}

void TestBed::wait_until_idle() {
  // The server makes its pool once it listens, which may still be under way.
  CountingPool* pool = nullptr;
  while ((pool = m_impl->pool) == nullptr && !m_impl->listen_returned)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (pool != nullptr) pool->wait_until_idle();
}

}  // namespace velmo::testbed
