// A small web server for browser tests: it serves fixed pages by path on
// 127.0.0.1, one request per connection (it answers "Connection: close"),
// from a thread of its own, and records the path and the Authorization
// header of every request, so a test can see what a browser fetched, how
// often, and in whose name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace testsupport {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves `body` at `path` ("/index.htm") with the given content type and
  // status line ("404 Not Found" for a server's own error page) and extra
  // header lines, each ending in CR LF ("Content-Disposition: attachment\r\n"
  // for a download); other paths get a plain 404. Set the pages before a
  // browser asks for them.
  void Page(const std::string& path, const std::string& contentType, const std::string& body,
            const std::string& status = "200 OK", const std::string& headers = "");
  // `path` is served only to a request whose Authorization header is
  // `authorization` ("Basic " and the Base64 of "user:password"); any other
  // gets "401 Unauthorized", a Basic challenge for `realm` and a short page
  // saying so. As a proxy, for a `path` that is a whole address
  // ("http://site.invalid/"), the header is Proxy-Authorization and the
  // refusal "407 Proxy Authentication Required".
  void RequireLogin(const std::string& path, const std::string& realm, const std::string& authorization,
                    bool asProxy = false);
  std::string Url(const std::string& path) const;

  // The paths requested so far, in the order their requests arrived.
  std::vector<std::string> Paths() const;
  int CountOf(const std::string& path) const;
  // The Authorization header (Proxy-Authorization, for a path that needs a
  // proxy login) of each request for `path`, in order ("" for a request
  // without one).
  std::vector<std::string> Authorizations(const std::string& path) const;

  // Requests for `path` are recorded but answered only after Release, so
  // a page that needs it cannot complete before the test lets it.
  void Hold(const std::string& path);
  void Release(const std::string& path);

 private:
  void AcceptLoop();
  void Serve(int fd);

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  struct Answer {
    std::string status, contentType, body, headers;
  };
  struct Login {
    std::string realm, authorization;
    bool asProxy;
  };
  std::map<std::string, Answer> pages_;
  std::map<std::string, Login> logins_;
  std::vector<std::string> paths_;
  // Per entry of paths_: its Authorization and Proxy-Authorization headers.
  std::vector<std::pair<std::string, std::string>> authorizations_;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::vector<std::thread> workers_;
  std::thread acceptThread_;
};

}  // namespace testsupport
