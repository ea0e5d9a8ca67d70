/*
 * Exercises the HTTP client against a local TLS test bed that scripts answers by method and path
 * and logs every request that arrives. Each HttpTest gets a fresh bed from SetUp and a client that
 * trusts the bed's CA. A test scripts standing answers, queued answers or handler functions, sends
 * through send or stream, and then checks both the result or error and the bed's request log.
 * Error cases also check that the marker token and query value never show up in the error detail.
 * The last two tests build their own bed or client without the fixture.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "testbed/testbed.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testbed::Answer;
using testbed::Chunk;
using testbed::Cut;
using testbed::kForever;
using testbed::TestBed;

// Marker values sent as bearer token and query parameter; failing calls search their error detail
// for these to check that it leaves them out.
constexpr std::string_view kToken = "tok-5ecret-bearer";
constexpr std::string_view kQuerySecret = "qs-5ecret-code";

class HttpTest : public ::testing::Test {
 protected:
  // A new bed per test keeps routes and request logs from carrying over between tests;
  // hub.velmo.example is the name the connect_to test later addresses.
  void SetUp() override {
    testbed::Options options;
    options.host_names = {"hub.velmo.example"};
    // emplace is used because the bed only exists once start succeeds, so m_bed stays empty until
    // here.
    m_bed.emplace(VELMO_MUST(TestBed::start(options)));
  }

  TestBed& bed() { return *m_bed; }

  // A client trusting the bed's CA, with a time limit that turns a hang into a failure.
  Client client(std::chrono::milliseconds timeout = 10s) {
    ClientOptions options;
    options.ca_file = bed().ca_file();
    options.timeout = timeout;
    return VELMO_MUST(Client::create(options));
  }

  std::optional<TestBed> m_bed;
};

// Both variables point at a file that does not exist, so the fetch can only verify the bed's
// certificate if the client uses ca_file over the environment.
TEST_F(HttpTest, FetchesFromTheTestBedWithItsCa) {
  // The CA handed over explicitly wins over what the environment names.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", "/nonexistent/ca.pem");
  testing::ScopedEnv curl_bundle("CURL_CA_BUNDLE", "/nonexistent/ca.pem");
  bed().answer("GET", "/hello",
               Answer::text(200, "hi there")
                   .header("X-Single", "one")
                   .header("X-Multi", "first")
                   .header("X-Multi", "second"));

  auto r = client().send(Request::get(bed().url("/hello")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  // Header lookup ignores case, so both spellings find the same value.
  EXPECT_EQ(r->headers.get("x-single"), "one");
  EXPECT_EQ(r->headers.get("X-SINGLE"), "one");
  // A header sent twice keeps both values, in the order they arrived.
  EXPECT_EQ(r->headers.get_all("x-multi"), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(r->headers.get("X-Absent").has_value());
}

TEST_F(HttpTest, LeavesRedirectsToTheCaller) {
  const std::string elsewhere = bed().url("/elsewhere");
  bed().answer("GET", "/moved", Answer::text(302).header("Location", elsewhere));
  bed().answer("GET", "/elsewhere", Answer::text(200, "followed"));

  // The bearer token is sent so that a followed redirect would carry it on; one logged request
  // shows nothing was followed.
  auto r = client().send(Request::get(bed().url("/moved")).bearer(kToken));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("Location"), elsewhere);
  const auto log = bed().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/moved");
}

// Both cases end after 200ms: once by the client-wide limit, once by a request limit that
// overrides the client's 30s.
TEST_F(HttpTest, TimeLimitEndsADelayedAnswer) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds client_limit;
    std::optional<std::chrono::milliseconds> request_limit;
  };
  const Case cases[] = {
      {"the client's limit", 200ms, std::nullopt},
      {"a request's own limit", 30s, 200ms},
  };
  // kForever holds the answer back without end, so only a time limit can finish the call.
  bed().answer("GET", "/slow", Answer::text(200, "late").after(kForever));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Request::get(bed().url("/slow?code=" + std::string(kQuerySecret)));
    request.bearer(kToken);
    // With nullopt the request has no limit of its own, and the client's limit applies.
    request.timeout = c.request_limit;

    auto r = client(c.client_limit).send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    // The detail must carry curl's own message for CURLE_OPERATION_TIMEDOUT, so a different
    // failure cannot pass.
    EXPECT_NE(r.error().detail().find(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
              std::string::npos)
        << r.error().detail();
    EXPECT_EQ(r.error().detail().find(kToken), std::string::npos);
    EXPECT_EQ(r.error().detail().find(kQuerySecret), std::string::npos);
  }
}

// The connection is cut at four points; every case must turn into an Http error rather than a
// short but successful response.
TEST_F(HttpTest, CutConnectionIsAnHttpError) {
  struct Case {
    std::string_view name;
    Answer answer;
  };
  const Case cases[] = {
      {"before the headers", Answer::text(200, "never").cut_at(Cut::BeforeHeaders)},
      {"after the headers", Answer::text(200, "never").cut_at(Cut::AfterHeaders)},
      {"in the middle of the body", Answer::text(200, "0123456789").cut_at(Cut::MidBody)},
      {"in the middle of a stream",
       Answer::text(200).streamed({Chunk("part one"), Chunk("part two")}).cut_at(Cut::MidBody)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass scripts /cut with that case's answer before sending.
    bed().answer("GET", "/cut", c.answer);

    auto r = client().send(
        Request::get(bed().url("/cut?code=" + std::string(kQuerySecret))).bearer(kToken));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_FALSE(r.error().detail().empty());
    EXPECT_EQ(r.error().detail().find(kToken), std::string::npos);
    EXPECT_EQ(r.error().detail().find(kQuerySecret), std::string::npos);
  }
}

// In stream, the head callback's return says whether to read on, and the chunk callback's return
// says whether to keep going.
TEST_F(HttpTest, StreamStopsWhenTheCallerSaysSo) {
  // The second chunk never comes: a client that did not stop would run into its time limit.
  bed().answer("GET", "/download",
               Answer::text(200)
                   .header("Content-Length-Hint", "big")
                   .streamed({Chunk("first"), Chunk("never", kForever)}));
  struct Case {
    std::string_view name;
    bool accept_head;
    std::string expected_body;
  };
  // Refusing the head gives no chunk calls and an empty body; accepting it gives one call with
  // "first", whose false return stops the stream before the held second chunk.
  const Case cases[] = {
      {"at the head", false, ""},
      {"after the first chunk", true, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    int chunk_calls = 0;
    auto r = client().stream(
        Request::get(bed().url("/download")),
        [&](const ResponseHead& head) {
          EXPECT_EQ(head.status, 200);
          return c.accept_head;
        },
        [&](std::string_view chunk) {
          ++chunk_calls;
          received.append(chunk);
          return false;
        });
    ASSERT_OK(r);
    // Both ways of stopping report StoppedByCaller, and the head is returned either way.
    EXPECT_EQ(r->end, StreamEnd::StoppedByCaller);
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->head.headers.get("content-length-hint"), "big");
    EXPECT_EQ(received, c.expected_body);
    EXPECT_EQ(chunk_calls, c.accept_head ? 1 : 0);
  }
}

TEST_F(HttpTest, ABodyPastTheRequestsLimitFailsTheCallAsSoonAsItPassesIt) {
  // kLimit is 65536 bytes, the number that appears in the expected error message.
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string at_limit(kLimit, 'a');
  struct Case {
    std::string_view name;
    Answer answer;
    bool fits;
  };
  // Cases at exactly 65536 bytes pass, even when split 1000 plus 64536 over two chunks; 65537
  // bytes fail whatever the status, and the endless body can only end by hitting the limit.
  const Case cases[] = {
      {"exactly the limit", Answer::text(200, at_limit), true},
      {"exactly the limit, streamed",
       Answer::text(200).streamed({Chunk(at_limit.substr(0, 1000)), Chunk(at_limit.substr(1000))}),
       true},
      {"one byte more", Answer::text(200, at_limit + "b"), false},
      {"an error status with a long body", Answer::text(500, at_limit + "b"), false},
      {"a body without end", Answer::text(200, "{\"data\":[").repeat_without_end("1,"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed().answer("GET", "/big", c.answer);
    // The same limited request goes through both send and stream, so both paths are held to one
    // rule.
    const Request request = Request::get(bed().url("/big")).limit_body(kLimit);

    auto whole = client().send(request);
    std::size_t streamed = 0;
    auto pieces = client().stream(
        request, [](const ResponseHead&) { return true; },
        [&](std::string_view piece) {
          streamed += piece.size();
          return true;
        });
    // Even in failing cases the stream callback never receives more than the limit: the client
    // stops before handing over the piece that would pass it.
    EXPECT_LE(streamed, kLimit);
    if (c.fits) {
      ASSERT_OK(whole);
      EXPECT_EQ(whole->body, at_limit);
      ASSERT_OK(pieces);
      EXPECT_EQ(pieces->end, StreamEnd::Complete);
      EXPECT_EQ(streamed, kLimit);
      continue;
    }
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(pieces.has_value());
    // Both paths must fail with the same kind and the exact same message.
    for (const AppError& error : {whole.error(), pieces.error()}) {
      EXPECT_EQ(error.kind(), AppError::Kind::Http);
      EXPECT_EQ(error.detail(), "Answer body larger than the limit of 65536 bytes");
    }
  }
  // Without a limit the caller takes what comes.
  bed().answer("GET", "/big", Answer::text(200, at_limit + "b"));
  // Without limit_body all 65537 bytes are returned.
  auto unlimited = client().send(Request::get(bed().url("/big")));
  ASSERT_OK(unlimited);
  EXPECT_EQ(unlimited->body.size(), kLimit + 1);
}

TEST_F(HttpTest, HeadArrivesBeforeTheBody) {
  // The body is held until the caller has seen the head, so the transfer only completes if the
  // head is handed over while the body is still outstanding.
  bed().answer("GET", "/installer",
               Answer::text(201).header("X-Total", "9").streamed({Chunk("held-body", kForever)}));
  std::vector<std::string> events;
  auto r = client().stream(
      Request::get(bed().url("/installer")),
      [&](const ResponseHead& head) {
        events.push_back("head " + std::to_string(head.status) + " " +
                         head.headers.get("X-Total").value_or("?"));
        // Releasing the held chunk from inside the head callback only works if the head came
        // first; otherwise the call would wait until the client's time limit.
        bed().release_delayed();
        return true;
      },
      [&](std::string_view chunk) {
        events.push_back("chunk " + std::string(chunk));
        return true;
      });
  ASSERT_OK(r);
  EXPECT_EQ(r->end, StreamEnd::Complete);
  // The order of events shows the head was delivered before the single chunk.
  EXPECT_EQ(events, (std::vector<std::string>{"head 201 9", "chunk held-body"}));
}

// Checks that the log records method, path, query, headers and body exactly as the client sent
// them.
TEST_F(HttpTest, RequestLogRecordsWhatWasSent) {
  bed().answer("POST", "/api/v1/things", Answer::json(R"({"ok":true})", 201));
  bed().answer("DELETE", "/api/v1/things/7", Answer::text(204));
  const auto c = client();

  auto posted = c.send(Request::post(bed().url("/api/v1/things?limit=5&q=a%20b"))
                           .bearer(kToken)
                           .header("X-Trace", "t-1")
                           .json(R"({"name":"x"})"));
  ASSERT_OK(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"ok":true})");
  auto deleted = c.send(Request::with_method("DELETE", bed().url("/api/v1/things/7")));
  ASSERT_OK(deleted);
  EXPECT_EQ(deleted->status, 204);

  // take_requests empties the log as it reads it, which the last check confirms through
  // requests().
  const auto log = bed().take_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/v1/things");
  // The query is logged still percent-encoded, as it was sent.
  EXPECT_EQ(log[0].query, "limit=5&q=a%20b");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("X-Trace"), "t-1");
  EXPECT_EQ(log[0].body, R"({"name":"x"})");
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].path, "/api/v1/things/7");
  EXPECT_EQ(log[1].query, "");
  EXPECT_EQ(log[1].body, "");
  // A DELETE without a body carries no Content-Type.
  EXPECT_FALSE(log[1].header("Content-Type").has_value());
  EXPECT_TRUE(bed().requests().empty());
}

// /known is scripted only for GET, so a POST to it matches no route; it still gets an answer and
// is logged with its query split off.
TEST_F(HttpTest, UnscriptedRouteAnswers404AndIsLogged) {
  bed().answer("GET", "/known", Answer::text(200));
  auto r = client().send(Request::post(bed().url("/known?x=1")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 404);
  const auto log = bed().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/known");
  EXPECT_EQ(log[0].query, "x=1");
}

// Queued answers are used once each, in the order they were added, and the standing answer serves
// every request after them: 503, 202, then 200 twice.
TEST_F(HttpTest, QueuedAnswersComeFirstThenTheStandingOne) {
  bed().enqueue("GET", "/poll", Answer::text(503, "busy"));
  bed().enqueue("GET", "/poll", Answer::text(202, "pending"));
  bed().answer("GET", "/poll", Answer::text(200, "done"));
  const auto c = client();
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = c.send(Request::get(bed().url("/poll")));
    ASSERT_OK(r);
    seen.push_back(std::to_string(r->status) + " " + r->body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"503 busy", "202 pending", "200 done", "200 done"}));
}

TEST_F(HttpTest, RefusesTheTestBedWithoutItsCa) {
  bed().answer("GET", "/hello", Answer::text(200, "hi"));
  // Created without a ca_file, this client does not trust the bed's certificate.
  auto production = Client::create();
  ASSERT_OK(production);

  auto r = production->send(Request::get(bed().url("/hello")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
  EXPECT_NE(r.error().detail().find(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)),
            std::string::npos)
      << r.error().detail();
  // The handshake fails before any request is sent, so the bed logs nothing.
  EXPECT_TRUE(bed().requests().empty());
}

TEST_F(HttpTest, ConnectToReachesTheBedUnderAnotherHostName) {
  bed().answer("GET", "/api/v1/ping", Answer::text(200, "pong"));
  ClientOptions options;
  options.ca_file = bed().ca_file();
  options.connect_to = {{"hub.velmo.example", 443, "127.0.0.1", bed().port()}};
  auto c = Client::create(options);
  ASSERT_OK(c);

  auto r = c->send(Request::get("https://hub.velmo.example/api/v1/ping"));
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "pong");
  const auto log = bed().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Host"), "hub.velmo.example");
}

TEST_F(HttpTest, OneClientServesSeveralThreads) {
  // The handler answers every path under /echo/ with the path itself, so each body shows which
  // request it answers.
  bed().respond("GET", "/echo/*", [](const testbed::LoggedRequest& request) {
    return Answer::text(200, request.path);
  });
  const auto c = client();
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::vector<std::string>> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, and each thread writes only to bodies[t], so the threads share only
    // the client and the bed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r =
            c.send(Request::get(bed().url("/echo/" + std::to_string(t) + "-" + std::to_string(i))));
        // A failure is stored as its display text, so a wrong result shows which error happened.
        bodies[t].push_back(r.has_value() ? r->body : r.error().display());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(bodies[t][i], "/echo/" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  // 4 threads times 5 requests gives 20 logged requests.
  EXPECT_EQ(bed().requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
  struct Case {
    std::string_view name;
    std::string header_name;
    std::string value;
  };
  // Each case would add or break a header line if written to the wire as it stands.
  const Case cases[] = {
      {"line break in a value", "X-Token", "abc\r\nX-Injected: 1"},
      {"bare newline in a value", "X-Token", "abc\nX-Injected: 1"},
      {"colon in a name", "X-A: b", "c"},
      {"empty name", "", "c"},
  };
  bed().answer("GET", "/hello", Answer::text(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().send(Request::get(bed().url("/hello")).header(c.header_name, c.value));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
  }
  // Every bad request was refused before anything reached the bed.
  EXPECT_TRUE(bed().requests().empty());
}

TEST_F(HttpTest, SendsNoHeaderOfItsOwn) {
  bed().answer("GET", "/plain", Answer::text(200));
  bed().answer("POST", "/plain", Answer::text(200));
  struct Case {
    std::string_view name;
    Request request;
    // Lower case, sorted.
    std::vector<std::string> names;
  };
  // Expected names are lower case and sorted to match how the logged names are normalized below.
  const Case cases[] = {
      {"a GET without headers", Request::get(bed().url("/plain")), {"host"}},
      {"a POST with a token and a JSON body",
       Request::post(bed().url("/plain")).bearer(kToken).json("{}"),
       {"authorization", "content-length", "content-type", "host"}},
      {"the caller's own Accept",
       Request::get(bed().url("/plain")).header("Accept", "text/plain"),
       {"accept", "host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed().clear_requests();
    ASSERT_OK(client().send(c.request));
    const auto log = bed().requests();
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> names;
    // The structured binding copies each entry, so lower-casing the name leaves the log unchanged.
    for (auto [name, value] : log[0].headers) {
      // The character goes through unsigned char because std::tolower is undefined for negative
      // char values.
      std::ranges::transform(name, name.begin(),
                             [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      names.push_back(name);
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, c.names);
    // Accept is present only when the caller set it, with the caller's value.
    EXPECT_EQ(log[0].header("Accept"), c.request.headers.get("Accept"));
  }
}

// The kept-open connection a client reuses dies after the request went out on it, before any
// answer: the bed reads the request and closes the connection.
TEST(HttpKeptConnectionTest, ARequestThatIsNotIdempotentIsNeverSentTwice) {
  testbed::Options options;
  // KeptOpen lets the client reuse the connection from the warm-up request for the next one.
  options.connections = testbed::Connections::KeptOpen;
  TestBed bed = VELMO_MUST(TestBed::start(options));
  bed.answer("GET", "/warm", Answer::text(200));
  struct Case {
    std::string_view name;
    std::string method;
    std::optional<std::string> body;
    size_t arrivals;
  };
  const Case cases[] = {
      {"POST", "POST", R"({"refresh_token":"r-1"})", 1},
      {"POST without a body", "POST", std::nullopt, 1},
      {"PATCH", "PATCH", "{}", 1},
      // An idempotent request may go again on a new connection, which answers it. This also
      // shows that the bed's cut really hits a reused connection.
      {"GET", "GET", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.clear_requests();
    const std::string path = "/act/" + c.method;
    // Routes are cleared for each case and /warm is scripted again, so no answer from an earlier
    // case is left behind.
    bed.clear_routes();
    bed.answer("GET", "/warm", Answer::text(200));
    // The first arrival at the path is cut before any headers; a repeat, if one is sent, gets the
    // standing answer.
    bed.enqueue(c.method, path, Answer::text(200, "done").cut_at(Cut::BeforeHeaders));
    bed.answer(c.method, path, Answer::text(200, "done"));
    ClientOptions client_options;
    client_options.ca_file = bed.ca_file();
    client_options.timeout = 10s;
    const Client client = VELMO_MUST(Client::create(client_options));
    // The warm-up request opens the connection that the request under test is expected to reuse.
    ASSERT_OK(client.send(Request::get(bed.url("/warm"))));

    Request request = Request::with_method(c.method, bed.url(path));
    if (c.body) request.json(*c.body);
    auto r = client.send(request);

    const auto log = bed.requests();
    // Counts how many times the request under test reached the bed.
    const auto arrivals = std::ranges::count(log, path, &testbed::LoggedRequest::path);
    EXPECT_EQ(static_cast<size_t>(arrivals), c.arrivals);
    if (c.arrivals == 1) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->body, "done");
      // Three entries: the warm-up, the cut request and the repeat on a new connection.
      ASSERT_EQ(log.size(), 3u);
      // The cut request arrived from the same client port as the warm-up, so it went out on the
      // reused connection.
      EXPECT_EQ(log[1].client_port, log[0].client_port);
    }
  }
}

TEST(HttpClientTest, CreateFailsWhenTheCaFileIsMissing) {
  testing::TempDir dir;
  ClientOptions options;
  options.ca_file = dir.path() / "missing.pem";
  auto c = Client::create(options);
  ASSERT_FALSE(c.has_value());
  // A missing CA file fails at create time as an Io error, before any request.
  EXPECT_EQ(c.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace velmo::http
