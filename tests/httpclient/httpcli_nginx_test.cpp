// The HTTP client against a real web server written by others: the test
// starts the packaged nginx on a free loopback port with a throw-away
// configuration under the build folder and stops it again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "httpclient/HttpProt.h"
#include "tests/httpclient/http_fixture.h"

using httptest::PumpUntil;
using plat::TObject;

namespace {

const char* NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

bool PortAccepts(int port) {
  // A plain blocking probe: nginx is ready once it accepts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class NginxServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* bin = NginxBinary();
    if (!bin) return;
    const char* build = std::getenv("SITETOOLS_BINARY_DIR");
    std::string base = std::string(build ? build : "/tmp") + "/nginx-test-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl.data();
    for (const char* sub : {"/html", "/html/private", "/temp", "/logs"}) mkdir((dir_ + sub).c_str(), 0755);

    page_ = "<html><body>static page</body></html>\n";
    WriteFile(dir_ + "/html/index.html", page_);
    WriteFile(dir_ + "/html/cookie.html", "cookie page");
    WriteFile(dir_ + "/html/private/secret.txt", "the secret");
    big_.clear();
    for (int i = 0; big_.size() < 300000; ++i) big_ += "line " + std::to_string(i) + "\n";
    WriteFile(dir_ + "/html/big.txt", big_);
    WriteFile(dir_ + "/htpasswd", "user:{PLAIN}secret\n");
    // 3 GiB without a block on the disk: a hole reads as zero bytes.
    WriteFile(dir_ + "/html/huge.bin", "");
    hugeMade_ = truncate((dir_ + "/html/huge.bin").c_str(), kHugeSize) == 0;

    // The port is free when picked, below the range the system hands out
    // to sockets of its own choosing, but another test may still take it
    // before nginx binds it: nginx then gives up, and another port is
    // tried. Its pid file is written only once it listens, so a port that
    // answers without it is someone else's.
    const std::string pidFile = dir_ + "/nginx.pid";
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = testsupport::FreeLoopbackPort();
      unlink(pidFile.c_str());
      const std::string t = dir_ + "/temp";
      WriteFile(dir_ + "/nginx.conf",
                "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid " + dir_ + "/nginx.pid;\n"
                "error_log " + dir_ + "/logs/error.log warn;\n"
                "events { worker_connections 128; }\n"
                "http {\n"
                "  access_log off;\n"
                "  client_body_temp_path " + t + "/body;\n"
                "  proxy_temp_path " + t + "/proxy;\n"
                "  fastcgi_temp_path " + t + "/fastcgi;\n"
                "  uwsgi_temp_path " + t + "/uwsgi;\n"
                "  scgi_temp_path " + t + "/scgi;\n"
                "  types { text/html html; text/plain txt; }\n"
                "  default_type application/octet-stream;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                "    root " + dir_ + "/html;\n"
                "    location = /first { return 301 /second; }\n"
                "    location = /second { absolute_redirect off; return 302 /index.html; }\n"
                "    location /private/ { auth_basic \"Test Area\"; auth_basic_user_file " + dir_ + "/htpasswd; }\n"
                "    location = /cookie.html { add_header Set-Cookie \"session=abc123; Path=/\"; "
                "add_header Set-Cookie \"theme=dark\"; }\n"
                "  }\n"
                "}\n");
      pid_ = fork();
      if (pid_ == 0) {
        execl(bin, bin, "-p", (dir_ + "/").c_str(), "-e", (dir_ + "/logs/error.log").c_str(), "-c",
              (dir_ + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      bool ended = false;
      auto exited = [&] {
        if (!ended && waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
        return ended;
      };
      ready_ = testsupport::WaitUntil(
                   [&] { return exited() || (access(pidFile.c_str(), F_OK) == 0 && PortAccepts(port_)); }) &&
               !exited();
      if (ended) pid_ = -1;
      if (!ready_) StopNginx();
    }
  }

  static void StopNginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  static void TearDownTestSuite() {
    StopNginx();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }

  void SetUp() override {
    if (!NginxBinary()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(ready_) << "nginx did not start; see " << dir_ << "/logs/error.log";
  }

  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  struct Result {
    int status = 0;
    std::uint16_t error = 0xFFFF;
    std::string body;
    std::vector<std::string> header;
    int locationChanges = 0;
  };

  static Result Get(const std::string& url, const std::string& user = "", const std::string& pass = "",
                    THttpRequest rq = httpGet) {
    Result r;
    auto* cli = new THttpCli(nullptr);
    bool done = false;
    cli->URL = url;
    cli->Username = user;
    cli->Password = pass;
    cli->Agent = "sitetools-test";
    cli->OnDocData = [&](TObject*, const void* b, int n) { r.body.append(static_cast<const char*>(b), n); };
    cli->OnLocationChange = [&](TObject*) { ++r.locationChanges; };
    cli->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) {
      r.status = cli->StatusCode();
      r.error = e;
      for (int i = 0; i < cli->RcvdHeader()->Count(); ++i) r.header.push_back(cli->RcvdHeader()->Strings(i));
      done = true;
      plat::Free(cli);  // as the load tester does
    };
    cli->StartRequest(rq);
    EXPECT_TRUE(PumpUntil([&] { return done; }, 10000)) << url;
    return r;
  }

  static bool HasLine(const Result& r, const std::string& line) {
    for (const auto& h : r.header)
      if (h == line) return true;
    return false;
  }

  static constexpr off_t kHugeSize = off_t{3} << 30;
  static bool hugeMade_;

  static std::string dir_;
  static std::string page_;
  static std::string big_;
  static int port_;
  static pid_t pid_;
  static bool ready_;
};

std::string NginxServer::dir_;
std::string NginxServer::page_;
std::string NginxServer::big_;
int NginxServer::port_ = 0;
pid_t NginxServer::pid_ = -1;
bool NginxServer::ready_ = false;
bool NginxServer::hugeMade_ = false;

TEST_F(NginxServer, StaticFileSmallAndLarge) {
  Result r = Get(Url("/index.html"));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page_);
  EXPECT_TRUE(HasLine(r, "Content-Type: text/html"));
  EXPECT_TRUE(HasLine(r, "Content-Length: " + std::to_string(page_.size())));

  Result big = Get(Url("/big.txt"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), big_.size());
  EXPECT_TRUE(big.body == big_);

  Result head = Get(Url("/index.html"), "", "", httpHead);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  Result missing = Get(Url("/missing.html"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error, 0);
}

TEST_F(NginxServer, RedirectChainAbsoluteThenRelative) {
  Result r = Get(Url("/first"));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page_);
  EXPECT_EQ(r.locationChanges, 2);
  ASSERT_GE(r.header.size(), 3u);
  EXPECT_EQ(r.header.front().substr(0, 12), "HTTP/1.1 301");
  EXPECT_TRUE(HasLine(r, "Location: " + Url("/second")));
  EXPECT_TRUE(HasLine(r, "Location: /index.html"));
  int statusLines = 0;
  for (const auto& h : r.header)
    if (h.rfind("HTTP/1.1 ", 0) == 0) ++statusLines;
  EXPECT_EQ(statusLines, 3);
}

TEST_F(NginxServer, BasicAuthorization) {
  Result none = Get(Url("/private/secret.txt"));
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(HasLine(none, "WWW-Authenticate: Basic realm=\"Test Area\""));
  Result wrong = Get(Url("/private/secret.txt"), "user", "wrong");
  EXPECT_EQ(wrong.status, 401);
  Result good = Get(Url("/private/secret.txt"), "user", "secret");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "the secret");
  Result inUrl = Get("http://user:secret@127.0.0.1:" + std::to_string(port_) + "/private/secret.txt");
  EXPECT_EQ(inUrl.status, 200);
}

TEST_F(NginxServer, SetCookieLinesAndSimultaneousClients) {
  Result r = Get(Url("/cookie.html"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(HasLine(r, "Set-Cookie: session=abc123; Path=/"));
  EXPECT_TRUE(HasLine(r, "Set-Cookie: theme=dark"));

  // Many clients in flight on one thread, each freed in its own completion.
  const int kClients = 20;
  int done = 0, ok = 0;
  for (int i = 0; i < kClients; ++i) {
    auto* cli = new THttpCli(nullptr);
    cli->URL = Url("/index.html");
    cli->Cookie = "session=abc123\r\nCookie: theme=dark";
    cli->OnRequestDone = [&, cli](TObject*, THttpRequest, std::uint16_t e) {
      if (e == 0 && cli->StatusCode() == 200 && cli->RcvdByteCount() == static_cast<int>(page_.size())) ++ok;
      ++done;
      plat::Free(cli);
    };
    cli->StartGet();
  }
  ASSERT_TRUE(PumpUntil([&] { return done == kClients; }, 15000));
  EXPECT_EQ(ok, kClients);
}

// A file of 3 GiB to three clients at once: each reads it whole, to the
// server's close, and records the length the server announced.
TEST_F(NginxServer, FileOfThreeGiBIsReadWholeByEveryClient) {
  ASSERT_TRUE(hugeMade_) << "the sparse file could not be made";
  const int kClients = 3;
  struct Seen {
    THttpCli* cli = nullptr;
    std::int64_t bytes = 0;
    bool zeros = true;
    std::uint16_t error = 0xFFFF;
    int status = 0;
    std::int64_t length = 0, counted = 0;
    bool done = false;
  } seen[kClients];
  int done = 0;
  for (Seen& s : seen) {
    s.cli = new THttpCli(nullptr);
    s.cli->URL = Url("/huge.bin");
    s.cli->OnDocData = [&s](TObject*, const void* b, int n) {
      const char* p = static_cast<const char*>(b);
      if (s.zeros && n > 0 && (p[0] != 0 || std::memcmp(p, p + 1, static_cast<std::size_t>(n - 1)) != 0))
        s.zeros = false;
      s.bytes += n;
    };
    s.cli->OnRequestDone = [&s, &done](TObject*, THttpRequest, std::uint16_t e) {
      s.error = e;
      s.status = s.cli->StatusCode();
      s.length = s.cli->ContentLength();
      s.counted = s.cli->RcvdByteCount();
      s.done = true;
      ++done;
      plat::Free(s.cli);
    };
    s.cli->StartGet();
  }
  ASSERT_TRUE(PumpUntil([&] { return done == kClients; }, 240000));
  for (const Seen& s : seen) {
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.length, kHugeSize);
    EXPECT_EQ(s.counted, kHugeSize);
    EXPECT_EQ(s.bytes, kHugeSize);
    EXPECT_TRUE(s.zeros);
  }
}

}  // namespace
