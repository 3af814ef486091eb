/*
 * Runs a loopback HTTP server whose constructor starts an accept thread that hands each connection
 * to a worker thread of its own. A worker reads one request head, logs its path with both
 * authorization headers, waits while the path is held, then writes one answer built from the page
 * and login tables. Every table, the request log, the held set and the worker list are guarded by
 * mutex_, and released_ wakes waiting workers on Release and on destruction.
 */
#include "tests/support/page_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

// acceptThread_ is the last member declared, so every member the loop uses is already built when
// the thread starts.
PageServer::PageServer() { acceptThread_ = std::thread([this] { AcceptLoop(); }); }

PageServer::~PageServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the mutex so a worker testing its wait condition cannot miss it between
    // the test and the wait.
    stop_ = true;
  }
  released_.notify_all();
  listener_.Close();
  // The accept thread is joined before the workers, so workers_ no longer grows while it is
  // walked.
  acceptThread_.join();
  for (std::thread& t : workers_) t.join();
}

void PageServer::Page(const std::string& path, const std::string& contentType, const std::string& body,
                      const std::string& status, const std::string& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later call for the same path replaces the earlier answer.
  pages_[path] = {status, contentType, body, headers};
}

void PageServer::RequireLogin(const std::string& path, const std::string& realm, const std::string& authorization,
                              bool asProxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A login set here overrides whatever Page set for the path whenever the header does not match.
  logins_[path] = {realm, authorization, asProxy};
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
}

std::vector<std::string> PageServer::Paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

int PageServer::CountOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Paths are compared as whole strings, so "/a" and "/a?x" are counted apart.
  return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
}

std::vector<std::string> PageServer::Authorizations(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto login = logins_.find(path);
  // The login table is read now, not when the requests came, so the header returned follows the
  // current setting.
  const bool proxy = login != logins_.end() && login->second.asProxy;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    // Serve appends to paths_ and authorizations_ together under one lock, so index i of both
    // describes the same request.
    if (paths_[i] == path) found.push_back(proxy ? authorizations_[i].second : authorizations_[i].first);
  }
  return found;
}

void PageServer::Hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(path);
}

void PageServer::Release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(path);
  }
  // Every waiting worker wakes and rechecks its own path against held_.
  released_.notify_all();
}

void PageServer::AcceptLoop() {
  while (!stop_) {
    int fd = listener_.Accept(200);
    // A negative value means no connection this round; the loop goes back to check stop_.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {

// The value of the header `name` (any case) in a request's header block,
// without the blanks around it; "" when the request has none.
std::string HeaderValue(const std::string& request, const std::string& name) {
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string line = request.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    // The colon must sit exactly at the name's length, so "X-Authorization:" (colon at 15) never
    // matches "Authorization" (13).
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      // For "Authorization:  Basic x " this trims to "Basic x"; a blank value gives "".
      const std::size_t first = line.find_first_not_of(" \t", colon + 1);
      const std::size_t last = line.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    }
    // When end is npos the loop stops, so a final line without CR LF is still checked once.
    at = end;
  }
  return {};
}

}  // namespace

// Reads one request header (browsers also open connections they never use:
// those end when the client closes or the server stops), answers, closes.
void PageServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  while (!stop_ && in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout lets the loop see stop_ even when the client sends nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // In "GET /p HTTP/1.1" the path lies between the first two spaces; without two spaces nothing is
  // recorded and the socket is just closed.
  std::size_t sp1 = in.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    std::string path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string response;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::string head = in.substr(0, in.find("\r\n\r\n") + 2);
      paths_.push_back(path);
      authorizations_.emplace_back(HeaderValue(head, "Authorization"), HeaderValue(head, "Proxy-Authorization"));
      // The wait gives up the mutex, so other requests, Release and the destructor go on while
      // this one is held; stop_ ends the wait.
      released_.wait(lock, [&] { return stop_ || held_.count(path) == 0; });
      auto it = pages_.find(path);
      Answer a = it == pages_.end() ? Answer{"404 Not Found", "text/plain", "not found", ""} : it->second;
      auto login = logins_.find(path);
      if (login != logins_.end()) {
        const Login& l = login->second;
        // The header must equal the stored text exactly, so any other scheme spelling is refused.
        if ((l.asProxy ? authorizations_.back().second : authorizations_.back().first) != l.authorization) {
          a = {l.asProxy ? "407 Proxy Authentication Required" : "401 Unauthorized", "text/html",
               "<html><body>A login is required.</body></html>",
               std::string(l.asProxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Basic realm=\"" + l.realm +
                   "\"\r\n"};
        }
      }
      // Content-Length is the body size ("not found" gives 9); the extra headers sit before
      // "Connection: close", so each must end in its own CR LF.
      response = "HTTP/1.1 " + a.status + "\r\nContent-Type: " + a.contentType + "\r\nContent-Length: " +
                 std::to_string(a.body.size()) + "\r\n" + a.headers + "Connection: close\r\n\r\n" + a.body;
    }
    std::size_t sent = 0;
    while (sent < response.size()) {
      // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE in the test; the loop
      // carries on after short sends.
      ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Shutting down the write side tells the client the answer is complete.
    shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) > 0) (void)recv(fd, buf, sizeof buf, 0);
  }
  close(fd);
}

}  // namespace testsupport
