// Serves the embedded page over http://127.0.0.1 exactly as the window's scheme handler does:
// the same asset table, content types and completed content security policy. Browser tests
// load the page from here with a fake native side in place of the window's bridge.
//
// Prints "port <n>" on its first line once it listens, then serves until standard input closes
// or the process is signalled. With --log-requests it writes "<method> <path>" to standard
// error for each request it answers.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/page_assets.h"

int main(int argc, char** argv) {
  httplib::Server server;
  if (argc > 1 && std::string(argv[1]) == "--log-requests") {
    server.set_logger([](const httplib::Request& request, const httplib::Response&) {
      std::cerr << request.method << " " << request.path << std::endl;
    });
  }
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    auto served = velmo::desktop::serve_page_asset(request.path);
    if (!served) {
      response.status = 404;
      return;
    }
    if (served->content_security_policy) {
      response.set_header("Content-Security-Policy", *served->content_security_policy);
    }
    response.set_header("Cache-Control",
                        request.path.starts_with("/assets/") ? "max-age=3600" : "no-store");
    response.set_content(std::move(served->body), served->content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page_server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  std::cout << "port " << port << std::endl;

  // The test runner owns this process: when it goes away, so does the server.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  listener.join();
  return 0;
}
