#include "sitepublishing/websrv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "sitepublishing/PrjCls.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/private_home.h"
#include "tests/support/process.h"
#include "tests/support/trickling_clients.h"

extern char** environ;

namespace fs = std::filesystem;
using testsupport::NowMs;
using testsupport::PumpWhile;
using testsupport::RawClient;
using testsupport::ReadFile;
using testsupport::WriteFile;
using testsupport::AllowDescriptors;
using testsupport::TricklingClients;
using Trickled = TricklingClients::Counts;

namespace {

std::string ErrorPage(const std::string& message) {
  return "<html><body><b><font color=\"blue\"><pre>Error<br>" + message + "</body></html>";
}

// The main window's fields, counting the parser's reads of the path field
// and noting the thread they come from.
class CountingForm : public TProjectFieldStore {
 public:
  std::string FieldText(TProjectField field) const override {
    if (field == pfPath) {
      ++PathReads;
      std::lock_guard<std::mutex> lock(M);
      Reader = std::this_thread::get_id();
    }
    return TProjectFieldStore::FieldText(field);
  }
  mutable std::atomic<int> PathReads{0};
  mutable std::mutex M;
  mutable std::thread::id Reader;
};

struct Reply {
  int Exit = -1;
  std::string Code;  // as curl saw it, "000" when there was no response
  std::string Body;
};

// A site in a folder of its own, with a secret beside it, and a running
// server on a port of the test's choosing.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Site + "/docs");
    fs::create_directories(Site + "/inc");
    WriteFile(Site + "/index.html", "<html>home</html>\n");
    WriteFile(Site + "/a.html", "<html>page a</html>\n");
    WriteFile(Site + "/..a.html", "dots in a name\n");
    WriteFile(Site + "/my page.html", "spaced\n");
    WriteFile(Site + "/lit%41.html", "literal percent\n");
    WriteFile(Site + "/inc/footer.inc", "<p>footer of <iVar title></p>");
    // Hidden folders, which the upload leaves out, and hidden files, which it sends.
    fs::create_directories(Site + "/.git");
    fs::create_directories(Site + "/docs/.svn");
    WriteFile(Site + "/.git/config", "[remote] url=ftp://user:hunter2@host/\n");
    WriteFile(Site + "/docs/.svn/entries", "hunter2\n");
    WriteFile(Site + "/.htaccess", "hidden file\n");
    WriteFile(Site + "/docs/.note.html", "<p>hidden page</p>\n");
    std::string page = "<html><head><title><iVar title></title></head><body>\n";
    while (page.size() < 6000) page += "<p>Some text of the page, with <b>markup</b> in it.</p>\n";
    page += "<IFILE inc/footer.inc></body></html>\n";
    WriteFile(Site + "/page.html", page);
    std::mt19937 rng(7);
    std::string image(150 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); i += 3) image[i] = static_cast<char>(rng());
    WriteFile(Site + "/image.png", image);
    WriteFile(Base + "/secret.txt", "PASSWORD=hunter2\n");
    fs::create_symlink("../secret.txt", Site + "/link.html");
    // The project file kept in the site folder, as users often do.
    WriteFile(Site + "/site.zvp", "[GENERAL]\nFTPPassword=hunter2\n");
    fs::create_symlink("site.zvp", Site + "/project.html");
    WriteFile(Site + "/Old.ZVP", "[GENERAL]\nFTPPassword=hunter2\n");
    ASSERT_EQ(::mkfifo((Site + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((Site + "/fifo.html").c_str(), 0600), 0);

    Form.SetFieldText(pfPath, Site);
    Project->Form = &Form;
    VarList->Clear();
    VarList->AddFixedRows();
    VarList->AddVar("title", "Preview Title", "1");

    Server.SetPort(testsupport::FreeLoopbackPort());
    Server.Start(Site);
    ASSERT_TRUE(Server.Active());
  }
  void TearDown() override {
    Server.Close();
    Project->Form = nullptr;
    VarList->Clear();
    VarList->AddFixedRows();
  }

  // Stops the server, lets change set its bounds, and starts it again.
  void Restart(const std::function<void(TWebServer&)>& change) {
    Server.Close();
    change(Server);
    Server.Start(Site);
    ASSERT_TRUE(Server.Active());
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Server.Port()) + path;
  }

  // Debian's curl, run while this thread serves the synchronised steps.
  Reply Curl(std::vector<std::string> args) {
    std::string out = Base + "/curl.out", body = Base + "/curl.body";
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", "-o", body, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    Reply r;
    PumpWhile([&] {
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid;
      if (posix_spawnp(&pid, "curl", &fa, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      posix_spawn_file_actions_destroy(&fa);
    });
    r.Code = ReadFile(out);
    r.Body = ReadFile(body);
    ::unlink(body.c_str());
    return r;
  }

  // The whole response to raw request bytes, read until the server closes;
  // halfClose: the client closes its sending side after the request.
  std::string Raw(const std::string& request, int timeoutMs = 10000, bool halfClose = false) {
    std::string response;
    PumpWhile([&] {
      RawClient c;
      if (!c.Connect("127.0.0.1", Server.Port())) return;
      c.Send(request);
      if (halfClose) ::shutdown(c.Fd(), SHUT_WR);
      response = c.ReadAll(timeoutMs);
    });
    return response;
  }

  testsupport::TempFolder Folder{"sitetools-websrv"};
  const std::string Base = Folder.Top();
  const std::string Site = Folder.Path("site");
  CountingForm Form;
  TWebServer Server{nullptr};
};

// The bytes a page gets when the upload sends it.
std::string AsUploaded(const std::string& file) {
  TFileParser p;
  p.Process(file);
  return ReadFile(p.OutputFile);
}

}  // namespace

TEST_F(WebServerTest, RequestLinesThroughCurl) {
  struct Case {
    std::vector<std::string> Args;
    const char* Path;
    const char* Code;
    std::string Body;  // exact; empty: see Has
    std::string Has;
  };
  const std::string kGetOnly = ErrorPage("Server support GET method only.");
  std::vector<Case> cases = {
      {{}, "/", "200", "<html>home</html>\n", ""},
      {{}, "/a.html?x=1", "200", "<html>page a</html>\n", ""},
      {{}, "/docs/", "404", ErrorPage("Cannot open file " + Site + "/docs/"), ""},
      {{"-X", "POST"}, "/", "501", kGetOnly, ""},
      {{"-X", "get"}, "/", "501", kGetOnly, ""},
      // No decoding: the escape stays three characters of the name.
      {{}, "/my%20page.html", "404", ErrorPage("Cannot open file " + Site + "/my%20page.html"), ""},
      {{}, "/lit%41.html", "200", "literal percent\n", ""},
      {{}, "/nothere.html", "404", ErrorPage("Cannot open file " + Site + "/nothere.html"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::vector<std::string> args = c.Args;
    args.push_back(Url(c.Path));
    Reply r = Curl(args);
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Body, c.Body);
  }
}

TEST_F(WebServerTest, ResponsesHaveAStatusLineAndNoHeaderFields) {
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
  EXPECT_EQ(Raw("GET /x.html HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\n\r\n" + ErrorPage("Cannot open file " + Site + "/x.html"));
  // Only the first three characters are the method; the path begins at
  // the fifth, whatever the fourth is.
  EXPECT_EQ(Raw("GET_/a.html HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
  // The echoed message is text, not markup.
  EXPECT_EQ(Raw("GET /<b>x&y\".html HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\n\r\n" +
                ErrorPage("Cannot open file " + Site + "/&lt;b&gt;x&amp;y&quot;.html"));
}

TEST_F(WebServerTest, PagesAreSubstitutedOnTheWindowThreadAndImagesSentAsTheyAre) {
  std::string expected = AsUploaded(Site + "/page.html");
  ASSERT_NE(expected.find("<title>Preview Title</title>"), std::string::npos);
  ASSERT_NE(expected.find("<p>footer of Preview Title</p>"), std::string::npos);
  Form.PathReads = 0;

  Reply page = Curl({Url("/page.html")});
  EXPECT_EQ(page.Code, "200");
  EXPECT_EQ(page.Body, expected);
  EXPECT_GE(Form.PathReads, 1);
  {
    std::lock_guard<std::mutex> lock(Form.M);
    EXPECT_EQ(Form.Reader, std::this_thread::get_id());
  }

  Reply image = Curl({Url("/image.png")});
  EXPECT_EQ(image.Code, "200");
  EXPECT_TRUE(image.Body == ReadFile(Site + "/image.png")) << "image differs, " << image.Body.size() << " bytes";
  // Serving leaves no temporary copies behind.
  int left = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("zvf", 0) == 0 && fs::exists(e.path() / "page.html")) ++left;
  EXPECT_EQ(left, 0);
}

TEST_F(WebServerTest, RefusedPathsNeverReachOutsideTheRoot) {
  struct Case {
    std::string Path;
    const char* Status;  // status line expected
    std::string Body;    // expected body
  };
  const std::string kRefused = ErrorPage("Access to this path is not allowed.");
  const char* k403 = "HTTP/1.1 403 Forbidden";
  std::vector<Case> cases = {
      {"/../secret.txt", k403, kRefused},
      {"/..", k403, kRefused},
      {"/docs/../a.html", k403, kRefused},  // a ".." segment is refused even when it stays inside
      {"/..\\secret.txt", k403, kRefused},
      {"/a\\b.html", k403, kRefused},
      {std::string("/a\0b.html", 9), k403, kRefused},
      {"/a\x01.html", k403, kRefused},
      {"/a\tb.html", k403, kRefused},
      {"/a\x7f.html", k403, kRefused},
      {"a.html", k403, kRefused},
      {"/link.html", k403, kRefused},  // a link leading out of the root
      {"/site.zvp", k403, kRefused},     // the project file, with its password
      {"/Old.ZVP", k403, kRefused},
      {"/project.html", k403, kRefused},  // a link to it
      // Checked as text after the "?" cut, and never decoded.
      {"/a.html?/../../secret.txt", "HTTP/1.1 200 OK", "<html>page a</html>\n"},
      {"/%2e%2e/secret.txt", "HTTP/1.1 404 Not Found", ErrorPage("Cannot open file " + Site + "/%2e%2e/secret.txt")},
      {"/..a.html", "HTTP/1.1 200 OK", "dots in a name\n"},
      // Hidden folders are not part of the site, hidden files are.
      {"/.git/config", k403, kRefused},
      {"/docs/.svn/entries", k403, kRefused},
      {"/.git/", k403, kRefused},
      {"/./a.html", k403, kRefused},
      {"/.git", "HTTP/1.1 404 Not Found", ErrorPage("Cannot open file " + Site + "/.git")},
      {"/.htaccess", "HTTP/1.1 200 OK", "hidden file\n"},
      {"/docs/.note.html", "HTTP/1.1 200 OK", "<p>hidden page</p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string r = Raw("GET " + c.Path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r, std::string(c.Status) + "\r\n\r\n" + c.Body);
    EXPECT_EQ(r.find("hunter2"), std::string::npos);
  }
}

TEST_F(WebServerTest, OnlyRegularFilesAreServed) {
  for (const char* path : {"/docs", "/docs/", "/fifo", "/fifo.html"}) {
    SCOPED_TRACE(path);
    std::int64_t t0 = NowMs();
    std::string r = Raw(std::string("GET ") + path + " HTTP/1.0\r\n\r\n", testsupport::kPatienceMs);
    EXPECT_EQ(r, "HTTP/1.1 404 Not Found\r\n\r\n" + ErrorPage("Cannot open file " + Site + path));
    EXPECT_LT(NowMs() - t0, 10000);
  }
}

TEST_F(WebServerTest, RequestBounds) {
  // Far enough apart that a loaded machine still tells them apart.
  Restart([](TWebServer& s) {
    s.IoTimeoutMs = 1000;
    s.RequestTimeoutMs = 4000;
  });

  // Nothing at all: the read times out and the request is refused.
  {
    std::int64_t t0 = NowMs();
    std::string r = Raw("");
    std::int64_t ms = NowMs() - t0;
    EXPECT_EQ(r, "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Server support GET method only."));
    EXPECT_GE(ms, 750);
    EXPECT_LT(ms, 3500);
  }
  // A byte now and then, each within the read time-out: the whole request
  // still has to be there by its deadline.
  {
    std::string response;
    std::int64_t ms = 0;
    PumpWhile([&] {
      RawClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
      std::string request = "GET /a.html HTTP/1.0\r\nHost: x\r\n\r\n";
      std::int64_t t0 = NowMs();
      for (char ch : request) {
        c.Send(std::string(1, ch));
        std::string got = c.ReadSome(4096, 250);
        if (!got.empty()) {
          response = got;
          break;
        }
      }
      response += c.ReadAll(testsupport::kPatienceMs);
      ms = NowMs() - t0;
    });
    EXPECT_EQ(response, "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request not complete."));
    EXPECT_GE(ms, 3800);
    EXPECT_LT(ms, 8000);
  }
  // Size: a header just within the bound is served, one beyond it is not.
  std::string filler = "X-Filler: " + std::string(8000, 'f') + "\r\n";
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n" + filler + "\r\n"), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n" + filler + filler + "\r\n"),
            "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request too large."));
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request not complete."));
}

TEST_F(WebServerTest, AClientThatStopsSendingHasSentItsRequest) {
  // The server waits 60 s for more; the client's close of its sending side
  // ends the request at once, whatever it holds by then.
  const std::string kPageA = "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n";
  struct Case {
    std::string Request;
    std::string Response;
  };
  std::vector<Case> cases = {
      {"GET /a.html HTTP/1.0\r\n", kPageA},
      {"GET /a.html HTTP/1.0\r\nHost: localhost\r\n", kPageA},
      {"GET /a.html HTTP/1.0\r\nHost: localhost", kPageA},
      {"GET /a.html", kPageA},
      {"GET /a.html HTTP/1.0\r\nHost: elsewhere.example\r\n",
       "HTTP/1.1 403 Forbidden\r\n\r\n" + ErrorPage("Only requests addressed to localhost, 127.0.0.1 or [::1] are served.")},
      {"POST / HTTP/1.0\r\n", "HTTP/1.1 501 Not Implemented\r\n\r\n" + ErrorPage("Server support GET method only.")},
      {"", "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Server support GET method only.")},
      // The size bound holds all the same.
      {"GET /a.html HTTP/1.0\r\nX-Filler: " + std::string(9000, 'f'),
       "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request too large.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request.substr(0, 60));
    EXPECT_EQ(Raw(c.Request, 20000, true), c.Response);
  }
  // The same request left open is still waited for, up to its deadline.
  Server.Close();
  Server.IoTimeoutMs = 400;
  Server.Start(Site);
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request not complete."));
}

TEST_F(WebServerTest, OnlyRequestsForThisMachineAreAnswered) {
  const std::string port = std::to_string(Server.Port());
  const std::string other = std::to_string(Server.Port() == 65535 ? 1 : Server.Port() + 1);
  const std::string kPageA = "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n";
  const std::string kRefused =
      "HTTP/1.1 403 Forbidden\r\n\r\n" + ErrorPage("Only requests addressed to localhost, 127.0.0.1 or [::1] are served.");
  struct Case {
    std::string Header;  // the header lines after the request line
    bool Served;
  };
  std::vector<Case> cases = {
      {"", true},  // no Host at all
      {"Host: localhost\r\n", true},
      {"Host: LocalHost:" + port + "\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::1]:" + port + "\r\n", true},
      {"host:LOCALHOST\r\n", true},
      {"HOST: \t localhost  \r\n", true},
      {"User-Agent: x\r\nHost: localhost\r\nAccept: */*\r\n", true},
      {"X-Host: elsewhere.example\r\n", true},  // another header
      {"Host: elsewhere.example\r\n", false},
      {"Host: elsewhere.example:" + port + "\r\n", false},
      {"Host: localhost:" + other + "\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: localhost.\r\n", false},
      {"Host: localhost.elsewhere.example\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: ::1\r\n", false},
      {"Host: \r\n", false},
      {"Host: localhost\r\nHost: elsewhere.example\r\n", false},
      {"Host: elsewhere.example\nAccept: */*\r\n", false},  // a bare line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Header);
    EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n" + c.Header + "\r\n"), c.Served ? kPageA : kRefused);
  }

  // A real client, as a page elsewhere would make the browser send it: its
  // own name resolved to this machine.
  Reply rebound = Curl({"--resolve", "elsewhere.example:" + port + ":127.0.0.1",
                        "http://elsewhere.example:" + port + "/a.html"});
  EXPECT_EQ(rebound.Code, "403");
  EXPECT_EQ(rebound.Body, ErrorPage("Only requests addressed to localhost, 127.0.0.1 or [::1] are served."));
  for (const std::string& url : {"http://localhost:" + port + "/a.html", Url("/a.html")}) {
    SCOPED_TRACE(url);
    Reply r = Curl({url});
    EXPECT_EQ(r.Code, "200");
    EXPECT_EQ(r.Body, "<html>page a</html>\n");
  }
}

TEST_F(WebServerTest, ACarriageReturnThatEndsNoLineIsABadRequest) {
  // Read as a line break by some and not by others, it would let a Host
  // line past the check that one reader sees and another does not.
  const std::string kBad =
      "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request has a CR that does not end a line.");
  struct Case {
    std::string Request;
    std::string Response;
  };
  std::vector<Case> cases = {
      {"GET /a.html HTTP/1.1\r\nX: y\rHost: evil.com\r\n\r\n", kBad},
      {"GET /a.html HTTP/1.0\rHost: localhost\r\n\r\n", kBad},
      {"GET /a.html HTTP/1.0\r\nHost: localhost\r\r\n\r\n", kBad},
      {"GET /a\r.html HTTP/1.0\r\n\r\n", kBad},
      // A bare line feed is a line end like any other.
      {"GET /a.html HTTP/1.0\r\nX: y\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    EXPECT_EQ(Raw(c.Request), c.Response);
  }
}

// Clients holding connections with requests that never end.
constexpr int kTricklers = 300;

TEST_F(WebServerTest, TricklingClientsDoNotKeepARequestWaiting) {
  // All of them pending at once, and (with fewer allowed) the oldest closed
  // for each new one, the tricklers connecting again at once.
  for (int pendingLimit : {kTricklers + 100, kTricklers / 3}) {
    SCOPED_TRACE(pendingLimit);
    Restart([&](TWebServer& s) { s.MaxPendingClients = pendingLimit; });
    // The tricklers, the connections the server holds of them, and spares.
    AllowDescriptors(2 * kTricklers + 200);
    TricklingClients tricklers(Server.Port(), kTricklers, 500);
    ASSERT_TRUE(tricklers.WaitFor([](const Trickled& c) { return c.EverConnected == kTricklers; }, 60000));

    std::string response;
    std::int64_t ms = -1;
    PumpWhile([&] {
      // Making room, the server closes the oldest client whose request has
      // not come, and it may have accepted ours before our bytes arrived:
      // with the tricklers connecting again at once, the 100 accepts that
      // make ours the oldest can take less time than a loaded machine
      // leaves between our connect and our send. Closed unanswered, we
      // connect again, as a client would. Held up behind the tricklers, a
      // request is not closed but left waiting, and no retry hides that.
      const std::int64_t start = NowMs();
      bool closed = false;
      do {
        RawClient c;
        // A generous wait for the connection itself: what counts is the
        // time from a request that is all there to its answer.
        ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port(), 30000));
        std::int64_t t0 = NowMs();
        c.Send("GET /a.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
        response = c.ReadAll(testsupport::kPatienceMs, &closed);
        ms = NowMs() - t0;
      } while (pendingLimit < kTricklers && response.empty() && closed &&
               NowMs() - start < testsupport::kPatienceMs);
    });
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
    // Held up behind the tricklers, it would have waited for their request
    // time-out (60 s); half of that leaves a loaded machine its time.
    EXPECT_LT(ms, testsupport::kPatienceMs);
    if (pendingLimit > kTricklers) {
      // Every one still pending: none answered, none ended, checked once
      // our own request (accepted after all of them) has been answered.
      Trickled after = tricklers.Now();
      EXPECT_EQ(after.Answered, 0);
      EXPECT_EQ(after.Ended, 0);
      EXPECT_EQ(after.Connected, kTricklers);
    } else {
      // The server closed the oldest as it accepted the rest; the tricklers
      // see those ends when their own thread gets to them.
      EXPECT_TRUE(tricklers.WaitFor([](const Trickled& c) { return c.Ended > 0; }, testsupport::kPatienceMs));
      // Made room for, never answered.
      EXPECT_EQ(tricklers.Now().Answered, 0);
    }
  }
}

TEST_F(WebServerTest, StopWhileTricklingClientsAreConnected) {
  AllowDescriptors(2 * kTricklers + 200);
  const int port = Server.Port();
  TricklingClients tricklers(port, kTricklers, 500);
  ASSERT_TRUE(tricklers.WaitFor([](const Trickled& c) { return c.Connected == kTricklers; }, 60000));

  std::int64_t t0 = NowMs();
  Server.Close();
  // The stop does not wait for the tricklers: well within any request's
  // 60 s time-out, with room for a loaded machine.
  EXPECT_LT(NowMs() - t0, 20000);
  EXPECT_FALSE(Server.Active());
  // Every connection, its request still being read, is ended, and no new
  // one is had.
  EXPECT_TRUE(tricklers.WaitFor([](const Trickled& c) { return c.Connected == 0; }, testsupport::kPatienceMs))
      << tricklers.Now().Connected << " still connected";
  EXPECT_EQ(tricklers.Now().Answered, 0);
  // And the server starts again on the same port and serves, the
  // tricklers back at it.
  Server.Start(Site);
  ASSERT_TRUE(Server.Active());
  EXPECT_EQ(Server.Port(), port);
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n", testsupport::kPatienceMs), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
}

TEST_F(WebServerTest, SilentClientsTakeNoPlaceButDownloadsDo) {
  Restart([](TWebServer& s) { s.MaxConnections = 2; });
  const std::string kPageA = "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n";

  // Two clients that have sent nothing take no place: a third client is
  // served at once (well before the 60 s request time-out), and so are
  // they once their requests come.
  {
    RawClient a, b;
    ASSERT_TRUE(a.Connect("127.0.0.1", Server.Port()));
    ASSERT_TRUE(b.Connect("127.0.0.1", Server.Port()));
    std::string third, first, second;
    PumpWhile([&] {
      RawClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
      c.Send("GET /a.html HTTP/1.0\r\n\r\n");
      third = c.ReadAll(20000);
      a.Send("GET /a.html HTTP/1.0\r\n\r\n");
      first = a.ReadAll(20000);
      b.Send("GET /a.html HTTP/1.0\r\n\r\n");
      second = b.ReadAll(20000);
    });
    EXPECT_EQ(third, kPageA);
    EXPECT_EQ(first, kPageA);
    EXPECT_EQ(second, kPageA);
  }

  // Two downloads stuck on clients that read nothing are requests being
  // answered: a third client waits until one of them goes.
  {
    int fd = ::open((Site + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Far beyond what the socket buffers of both sides can take.
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
    RawClient a, b;
    std::size_t bFirst = 0;
    PumpWhile([&] {
      for (RawClient* d : {&a, &b}) {
        ASSERT_TRUE(d->Connect("127.0.0.1", Server.Port()));
        int small = 64 * 1024;
        ::setsockopt(d->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        d->Send("GET /big.bin HTTP/1.0\r\n\r\n");
        bFirst = d->ReadSome(16, testsupport::kPatienceMs).size();
        ASSERT_GT(bFirst, 0u);  // it is being answered
      }
    });
    std::string early, late;
    PumpWhile([&] {
      RawClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
      c.Send("GET /a.html HTTP/1.0\r\n\r\n");
      // Not served while both places are busy: 500 ms is many times what
      // making room for it takes when a place can be had.
      early = c.ReadSome(4096, 500);
      a.Reset();  // frees one place
      late = c.ReadAll(20000);
    });
    EXPECT_EQ(early, "");
    EXPECT_EQ(late, kPageA);
    // The other download was left alone: it arrives whole.
    bool closed = false;
    std::size_t rest = b.ReadAll(60000, &closed).size();
    EXPECT_TRUE(closed);
    EXPECT_EQ(bFirst + rest, std::strlen("HTTP/1.1 200 OK\r\n\r\n") + (64u << 20));
  }
}

TEST_F(WebServerTest, ClientsThatNeverCloseHoldNoThread) {
  // Two threads, and a linger time far beyond any patience: a thread that
  // waited for its client's close would serve nobody after the first two.
  Restart([](TWebServer& s) {
    s.MaxConnections = 2;
    s.CloseLingerMs = 600000;
  });
  const std::string kPageA = "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n";
  std::vector<std::unique_ptr<RawClient>> stay;
  PumpWhile([&] {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      stay.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(stay.back()->Connect("127.0.0.1", Server.Port()));
      stay.back()->Send("GET /a.html HTTP/1.0\r\n\r\n");
      bool closed = false;
      EXPECT_EQ(stay.back()->ReadAll(testsupport::kPatienceMs, &closed), kPageA);
      EXPECT_TRUE(closed) << "the end of the answer is the server's end of sending";
    }
  });
  // They all still sit open, and a normal request is served beside them.
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n", testsupport::kPatienceMs), kPageA);
}

TEST_F(WebServerTest, RequestsWhoseTimeRanOutAreRefusedWithoutAThread) {
  Restart([](TWebServer& s) {
    s.MaxConnections = 1;
    s.RequestTimeoutMs = 1000;
  });
  int fd = ::open((Site + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Far beyond what the socket buffers of both sides can take.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);

  struct Case {
    std::string Sent;
    std::string Response;
  };
  const std::vector<Case> cases = {
      {"", "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Server support GET method only.")},
      {"GET /a.html HTTP/1.0\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Request not complete.")},
      {"POST / HTTP/1.0\r\nX: ", "HTTP/1.1 400 Bad Request\r\n\r\n" + ErrorPage("Server support GET method only.")},
  };
  std::vector<std::string> got(cases.size());
  std::string stuckFirst;
  PumpWhile([&] {
    // The one thread sends a download to a client that reads no more.
    RawClient stuck;
    stuck.ReceiveBuffer = 64 * 1024;
    ASSERT_TRUE(stuck.Connect("127.0.0.1", Server.Port()));
    stuck.Send("GET /big.bin HTTP/1.0\r\n\r\n");
    stuckFirst = stuck.ReadSome(16, testsupport::kPatienceMs);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case& c : cases) {
      clients.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(clients.back()->Connect("127.0.0.1", Server.Port()));
      clients.back()->Send(c.Sent);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) got[i] = clients[i]->ReadAll(testsupport::kPatienceMs);
    stuck.Reset();
  });
  EXPECT_FALSE(stuckFirst.empty()) << "the download had begun";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Sent);
    EXPECT_EQ(got[i], cases[i].Response);
  }
  // The thread is free again once the download has gone.
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n", testsupport::kPatienceMs),
            "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
}

TEST_F(WebServerTest, ASlowClientHoldsNeitherTheWindowNorOtherClients) {
  std::string big(16 << 20, 'b');
  WriteFile(Site + "/big.bin", big);
  std::string other;
  PumpWhile([&] {
    RawClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Server.Port()));
    slow.Send("GET /big.bin HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(slow.ReadSome(64, testsupport::kPatienceMs).empty());  // it has begun, then reads no more
    // A page needs the window thread's step while the big file is stuck.
    RawClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
    c.Send("GET /page.html HTTP/1.0\r\n\r\n");
    other = c.ReadAll(testsupport::kPatienceMs);
    // Going away mid-file must not take the program down (no SIGPIPE).
    slow.Reset();
  });
  EXPECT_EQ(other, "HTTP/1.1 200 OK\r\n\r\n" + AsUploaded(Site + "/page.html"));
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
}

namespace {

// Holds ports as another program would. A port is judged only when this
// test holds it or has just found it free: another program on the machine
// may hold any of them (port 80 aside, which may be closed to us when we
// are not root, and then to the server as well).
class PortsOfTheTest {
 public:
  // False when one of them could not be had.
  bool Hold(const std::vector<int>& ports) {
    bool all = true;
    for (int p : ports) {
      auto& h = Held_[p] = std::make_unique<testsupport::PortHolder>(p);
      all = all && (p == 80 || h->Held());
    }
    return all;
  }
  void Release(int port) { Held_.erase(port); }

 private:
  std::map<int, std::unique_ptr<testsupport::PortHolder>> Held_;
};

// True when the port is free on both loopback addresses now.
bool FreeNow(int port) {
  testsupport::PortHolder v4(port);
  if (!v4.Held()) return false;
  if (!testsupport::Ipv6LoopbackAvailable()) return true;
  testsupport::PortHolder v6(port, "::1");
  return v6.Held();
}

}  // namespace

TEST_F(WebServerTest, PortSearch) {
  // Other programs hold these ports; a fresh server starts at 80.
  struct Case {
    std::vector<int> Taken;
    bool Active;
    int Port;
  };
  const std::vector<Case> cases = {
      {{80}, true, 8000},
      {{80, 8000, 8001}, true, 8002},
      {{80, 8000, 8001, 8002, 8003, 8004}, false, 8005},
  };
  std::vector<std::string> notJudged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Port);
    PortsOfTheTest ports;
    if (!ports.Hold(c.Taken) || (c.Active && !FreeNow(c.Port))) {
      notJudged.push_back(std::to_string(c.Port));
      continue;
    }
    TWebServer s(nullptr);
    EXPECT_EQ(s.Port(), 80);
    s.Start(Site);
    EXPECT_EQ(s.Active(), c.Active);
    EXPECT_EQ(s.Port(), c.Port);
  }

  // After a failed search the next Start begins at 8005, then 8000 ... 8004.
  [&] {
    PortsOfTheTest ports;
    if (!ports.Hold({80, 8000, 8001, 8002, 8003, 8004})) {
      notJudged.push_back("the search after a failed one");
      return;
    }
    TWebServer s(nullptr);
    s.Start(Site);
    ASSERT_FALSE(s.Active());
    ASSERT_EQ(s.Port(), 8005);
    if (!ports.Hold({8005})) {
      notJudged.push_back("the search after a failed one");
      return;
    }
    ports.Release(8003);  // comes free
    s.Start(Site);
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.Port(), 8003);
    // A port taken on ::1 only is taken as well: "localhost" may mean either.
    s.Close();
    testsupport::PortHolder v6(8003, "::1");
    if (v6.Held()) {
      s.SetPort(8003);
      s.Start(Site);
      EXPECT_FALSE(s.Active());
    }
  }();
  if (!notJudged.empty()) {
    std::string which;
    for (const std::string& p : notJudged) which += " " + p;
    GTEST_SKIP() << "ports in use on this machine; not judged:" << which;
  }
}

// Another program on the machine holds 8000, as the test above meets it in
// a fresh clone's CI run: it leaves the cases that need 8000 unjudged and
// does not fail.
TEST_F(WebServerTest, PortSearchBesideAnotherProgramOn8000) {
  testsupport::PortHolder other(8000);
  if (!other.Held()) GTEST_SKIP() << "port 8000 is in use on this machine";
  const std::string report = Base + "/report.xml";
  pid_t child = testsupport::Spawn({fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=WebServerTest.PortSearch", "--gtest_output=xml:" + report},
                                   {});
  ASSERT_GT(child, 0);
  std::optional<int> exit = testsupport::WaitExit(child, std::chrono::milliseconds(120000));
  if (!exit) testsupport::StopProcess(child);
  ASSERT_TRUE(exit.has_value()) << "the case did not end";
  EXPECT_EQ(*exit, 0);
  const std::string xml = ReadFile(report);
  EXPECT_NE(xml.find("name=\"PortSearch\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

TEST_F(WebServerTest, NewRootWhileListeningKeepsThePort) {
  std::string other = Base + "/other";
  fs::create_directories(other);
  WriteFile(other + "/index.html", "other home\n");
  int port = Server.Port();
  Server.Start(other);
  EXPECT_TRUE(Server.Active());
  EXPECT_EQ(Server.Port(), port);
  EXPECT_EQ(Server.Root(), other);
  EXPECT_EQ(Raw("GET / HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\nother home\n");
}

TEST_F(WebServerTest, ListensOnTheLoopbackInterfaceOnly) {
  EXPECT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
  std::string v6;
  PumpWhile([&] {
    RawClient c;
    if (c.Connect("::1", Server.Port())) {
      c.Send("GET /a.html HTTP/1.0\r\n\r\n");
      v6 = c.ReadAll(testsupport::kPatienceMs);
    }
  });
  if (!v6.empty()) {
    EXPECT_EQ(v6, "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n");
  }

  std::vector<std::string> others;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    others.push_back(text);
  }
  ::freeifaddrs(list);
  if (others.empty()) GTEST_SKIP() << "this machine has no address besides the loopback";
  for (const std::string& address : others) {
    RawClient c;
    EXPECT_FALSE(c.Connect(address, Server.Port(), 2000)) << address;
  }
}

TEST_F(WebServerTest, StopDuringARequestAndDuringASynchronisedStep) {
  // A client in the middle of its request.
  {
    RawClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
    c.Send("GET /a.h");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::int64_t t0 = NowMs();
    Server.Close();
    EXPECT_LT(NowMs() - t0, 10000);
    bool closed = false;
    c.ReadAll(testsupport::kPatienceMs, &closed);
    EXPECT_TRUE(closed);
  }
  // A connection waiting for this thread to run the page's step, which it
  // does not, because it is busy stopping the server.
  Server.Start(Site);
  ASSERT_TRUE(Server.Active());
  Form.PathReads = 0;
  RawClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
  c.Send("GET /page.html HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::int64_t t0 = NowMs();
  Server.Close();
  EXPECT_LT(NowMs() - t0, 10000);
  testsupport::PumpFor(100);  // the step given up is not run later either
  EXPECT_EQ(Form.PathReads, 0);
  bool closed = false;
  std::string r = c.ReadAll(testsupport::kPatienceMs, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.find("HTTP/1.1 200"), std::string::npos);
}

namespace {

// The case below runs the server in a process of its own, this program
// started again for that case alone with this variable naming the site;
// the process reports its port on descriptor 3 and runs until descriptor 4
// is closed.
const char kLowLimitSite[] = "SITETOOLS_WEBSRV_LOW_LIMIT_SITE";
constexpr rlim_t kLowLimit = 256;

// Serves site with a soft limit of open files, in the child process of a
// test: tells its port on descriptor 3 and ends when endFd reaches its end.
void ServeUnderDescriptorLimit(const std::string& site, rlim_t limit, int endFd) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  Project->Fields().SetFieldText(pfPath, site);
  TWebServer server(nullptr);
  server.SetPort(0);
  server.Start(site);
  ASSERT_TRUE(server.Active());
  std::string port = std::to_string(server.Port()) + "\n";
  ASSERT_EQ(::write(3, port.data(), port.size()), static_cast<ssize_t>(port.size()));
  std::atomic<bool> ended{false};
  std::thread end([&] {
    char c;
    while (::read(endFd, &c, 1) == 1) {
    }
    ended = true;
  });
  testsupport::PumpUntil([&] { return ended.load(); }, 10 * 60000);
  end.join();
  server.Close();
}

void ServeWithFewDescriptors(const std::string& site) { ServeUnderDescriptorLimit(site, kLowLimit, 4); }

// The next line from the server's process, waiting up to timeoutMs.
std::string ReportLine(int fd, int timeoutMs) {
  std::string line;
  const std::int64_t end = NowMs() + timeoutMs;
  char c;
  while (NowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, end - NowMs()))) != 1) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

TEST(WebServerDescriptors, AnExistingFileIsNeverMissingForWantOfDescriptors) {
  if (const char* site = std::getenv(kLowLimitSite)) {
    ServeWithFewDescriptors(site);
    return;
  }
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_max < kLowLimit) GTEST_SKIP() << "the hard limit of open files is below " << kLowLimit;
  testsupport::TempFolder folder("sitetools-websrv-fd");
  const std::string site = folder.Path("site");
  fs::create_directories(site);
  WriteFile(site + "/index.html", "<html>home</html>\n");
  WriteFile(site + "/image.png", std::string(1000, 'i'));

  int report[2], keepOpen[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(keepOpen, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(std::string(kLowLimitSite) + "=" + site);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WebServerDescriptors.AnExistingFileIsNeverMissingForWantOfDescriptors";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  posix_spawn_file_actions_adddup2(&fa, keepOpen[0], 4);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  ::close(keepOpen[0]);
  ASSERT_EQ(spawned, 0);
  struct Child {
    pid_t Pid;
    int Report, KeepOpen;
    // Closing its descriptor 4 ends it; the wait is bounded all the same.
    int Wait() {
      if (KeepOpen >= 0) ::close(KeepOpen);
      KeepOpen = -1;
      int status = 0;
      if (!testsupport::WaitUntil([&] { return ::waitpid(Pid, &status, WNOHANG) == Pid; }, 60000)) {
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, &status, 0);
      }
      Pid = -1;
      return status;
    }
    ~Child() {
      if (Pid > 0) Wait();
      ::close(Report);
    }
  } child{pid, report[0], keepOpen[1]};

  // Slow to start under the sanitizers.
  int port = std::atoi(ReportLine(child.Report, 120000).c_str());
  ASSERT_GT(port, 0);

  // Far more idle clients than the server has descriptors; it keeps as many
  // as its reserve leaves room for, closing the oldest for new ones.
  AllowDescriptors(700);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->Connect("127.0.0.1", port, testsupport::kPatienceMs)) << i;
  }
  // The first idle clients closed mean the server is at its bound.
  bool closed = false;
  idle.front()->ReadAll(testsupport::kPatienceMs, &closed);
  EXPECT_TRUE(closed);

  // The answered ones stay open too, holding their descriptors until the
  // linger time is up. A page needs three for its copy, an image one.
  std::vector<std::unique_ptr<RawClient>> answered;
  auto get = [&](const std::string& path) {
    answered.push_back(std::make_unique<RawClient>());
    RawClient& c = *answered.back();
    if (!c.Connect("127.0.0.1", port, testsupport::kPatienceMs)) return std::string("no connection");
    c.Send("GET " + path + " HTTP/1.0\r\n\r\n");
    return c.ReadAll(testsupport::kPatienceMs);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(get("/index.html"), "HTTP/1.1 200 OK\r\n\r\n<html>home</html>\n");
    EXPECT_EQ(get("/image.png"), "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'i'));
  }
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server's process failed";
}

// ---- what saves leave in the site folder, and links into hidden folders ------------

#include "platform/fs/fs.h"

// A save writes its new bytes to a temporary file beside the file first
// (which a crash leaves behind): never served, under any letter case of
// its name nor through a link. A link into a hidden folder is refused as
// the folder is.
TEST_F(WebServerTest, SavesCopiesAndLinksIntoHiddenFoldersAreRefused) {
  WriteFile(Site + "/.site.zvp.4242-0.tmp", "[GENERAL]\nFTPPassword=hunter2\n");
  WriteFile(Site + "/docs/.index.html.17-3.tmp", "<p>hunter2</p>\n");
  fs::create_directories(Site + "/.hid");
  WriteFile(Site + "/.hid/x.txt", "hunter2 hidden\n");
  fs::create_symlink(".hid/x.txt", Site + "/tohid.txt");
  fs::create_symlink(".hid", Site + "/hidfolder");
  fs::create_symlink(".site.zvp.4242-0.tmp", Site + "/copy.txt");
  fs::create_symlink(".htaccess", Site + "/tohtaccess.txt");
  // A save running now: its temporary file is there until the commit.
  plat::TReplacingFile saving;
  ASSERT_TRUE(saving.Open(Site + "/a.html"));
  ASSERT_TRUE(saving.Write("hunter2"));
  std::string running;
  for (const std::string& name : testsupport::FolderEntries(Site))
    if (name.compare(0, 8, ".a.html.") == 0) running = name;
  ASSERT_FALSE(running.empty());

  const std::string kRefused = "HTTP/1.1 403 Forbidden\r\n\r\n" + ErrorPage("Access to this path is not allowed.");
  for (const std::string& path : {"/" + running, std::string("/.site.zvp.4242-0.tmp"),
                                  std::string("/.SITE.ZVP.4242-0.TMP"), std::string("/.Site.zvp.4242-0.Tmp"),
                                  std::string("/docs/.index.html.17-3.tmp"), std::string("/tohid.txt"),
                                  std::string("/hidfolder/x.txt"), std::string("/copy.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Raw("GET " + path + " HTTP/1.0\r\n\r\n"), kRefused);
  }
  // A link to a hidden file, which is part of the site, is served.
  EXPECT_EQ(Raw("GET /tohtaccess.txt HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\nhidden file\n");
}

// The open project's file holds the FTP login whatever its name: saved
// into the site under a name of the user's choosing, it is refused under
// that name, through a link and through a second name of the same file
// (also when the project itself lies outside the site). Another file of
// that extension is part of the site.
TEST_F(WebServerTest, TheOpenProjectsFileIsRefusedUnderAnyName) {
  struct Restore {
    ~Restore() { Project->FileName.clear(); }
  } restore;
  const std::string kRefused = "HTTP/1.1 403 Forbidden\r\n\r\n" + ErrorPage("Access to this path is not allowed.");
  WriteFile(Site + "/mysite.prj", "[GENERAL]\r\nFTPPassword=hunter2\r\n");
  WriteFile(Site + "/other.prj", "another site's notes\n");
  fs::create_symlink("mysite.prj", Site + "/project-link.txt");
  fs::create_hard_link(Site + "/mysite.prj", Site + "/docs/second-name.txt");
  WriteFile(Base + "/away.prj", "[GENERAL]\r\nFTPPassword=hunter3\r\n");
  fs::create_hard_link(Base + "/away.prj", Site + "/away.txt");

  struct Case {
    std::string Project;  // the file open in the program
    std::vector<std::string> Refused;
  };
  const Case cases[] = {
      {Site + "/mysite.prj", {"/mysite.prj", "/project-link.txt", "/docs/second-name.txt"}},
      // Reached by a name with other folders in it.
      {Site + "/docs/../mysite.prj", {"/mysite.prj", "/project-link.txt"}},
      {Base + "/away.prj", {"/away.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Project);
    Project->FileName = c.Project;
    for (const std::string& path : c.Refused) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Raw("GET " + path + " HTTP/1.0\r\n\r\n"), kRefused);
    }
    EXPECT_EQ(Raw("GET /other.prj HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\nanother site's notes\n");
  }
  // Other spellings of its name: refused as paths, or names of no file
  // (the path is not decoded, and this file system tells letter cases
  // apart; where one does not, the file is the project's and refused).
  Project->FileName = Site + "/mysite.prj";
  for (const char* path : {"/./mysite.prj", "/docs/../mysite.prj", "/mysite%2Eprj", "/%6Dysite.prj", "/MYSITE.PRJ",
                           "/mysite.prj/", "//mysite.prj"}) {
    SCOPED_TRACE(path);
    const std::string reply = Raw("GET " + std::string(path) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.find("hunter2"), std::string::npos) << reply;
    EXPECT_NE(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  }
}

// ---- Connections that each need a thread, and small descriptor limits ----------------

namespace {

// A file far beyond what the socket buffers of both sides can take, so that
// a client reading none of it keeps its connection's thread writing.
void MakeBigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);
}

// Clients that ask for big.bin and read nothing: each holds a thread.
struct StuckDownloads {
  std::vector<std::unique_ptr<RawClient>> Clients;
  bool Start(int port, int count) {
    for (int i = 0; i < count; ++i) {
      Clients.push_back(std::make_unique<RawClient>());
      Clients.back()->ReceiveBuffer = 64 * 1024;
      if (!Clients.back()->Connect("127.0.0.1", port, testsupport::kPatienceMs)) return false;
      Clients.back()->Send("GET /big.bin HTTP/1.0\r\n\r\n");
    }
    return true;
  }
  ~StuckDownloads() {
    for (auto& c : Clients) c->Reset();
  }
};

// Time the answer to a normal request may take here: a few seconds on the
// busiest machine, far below the 60 s a stuck download holds its thread.
constexpr int kAnsweredWithinMs = 20000;

}  // namespace

TEST_F(WebServerTest, EveryWaitingConnectionHasAThreadOfItsOwn) {
  const std::string kPageA = "HTTP/1.1 200 OK\r\n\r\n<html>page a</html>\n";
  MakeBigFile(Site + "/big.bin");
  for (int burst : {2, 5, 20}) {
    SCOPED_TRACE(burst);
    // A fresh server, one request served: one idle thread.
    Restart([](TWebServer&) {});
    ASSERT_EQ(Raw("GET /a.html HTTP/1.0\r\n\r\n", testsupport::kPatienceMs), kPageA);
    std::string normal, begun;
    std::int64_t took = -1;
    PumpWhile([&] {
      StuckDownloads stuck;
      ASSERT_TRUE(stuck.Start(Server.Port(), burst));
      RawClient c;
      std::int64_t t0 = NowMs();
      ASSERT_TRUE(c.Connect("127.0.0.1", Server.Port()));
      c.Send("GET /a.html HTTP/1.0\r\n\r\n");
      normal = c.ReadAll(kAnsweredWithinMs);
      took = NowMs() - t0;
      // Every download is being sent, none waits for a thread.
      for (auto& d : stuck.Clients) begun += d->ReadSome(1, kAnsweredWithinMs);
    });
    EXPECT_EQ(normal, kPageA) << "answered after " << took << " ms";
    EXPECT_EQ(begun, std::string(static_cast<std::size_t>(burst), 'H'));
  }
}

namespace {

// The case below runs the server in a process of its own under a small
// limit of open files: this program started again for that case alone,
// with this variable holding "LIMIT:SITE". The process reports its port on
// descriptor 3 and serves until that socket is closed.
const char kSmallLimitServer[] = "SITETOOLS_WEBSRV_SMALL_LIMIT";

void ServeUnderSmallLimit(const std::string& spec) {
  std::size_t colon = spec.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::string site = spec.substr(colon + 1);
  ServeUnderDescriptorLimit(site, static_cast<rlim_t>(std::atol(spec.substr(0, colon).c_str())), 3);
}

// This program serving site under a limit of open files, in a process of
// its own.
class SmallLimitServer {
 public:
  SmallLimitServer(rlim_t limit, const std::string& site, const char* testName) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    Line_ = sv[0];
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(std::string(kSmallLimitServer) + "=" + std::to_string(limit) + ":" + site);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + testName;
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    if (posix_spawn(&Pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) Pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    // Slow to start under the sanitizers.
    if (Pid_ > 0) Port = std::atoi(ReportLine(Line_, 120000).c_str());
  }
  // Closing the socket ends it; true when it ended well.
  bool End() {
    if (Line_ >= 0) ::close(Line_);
    Line_ = -1;
    if (Pid_ <= 0) return false;
    int status = 0;
    if (!testsupport::WaitUntil([&] { return ::waitpid(Pid_, &status, WNOHANG) == Pid_; }, 60000)) {
      ::kill(Pid_, SIGKILL);
      ::waitpid(Pid_, &status, 0);
      status = -1;
    }
    Pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~SmallLimitServer() { End(); }
  int Port = 0;

 private:
  pid_t Pid_ = -1;
  int Line_ = -1;
};

// True in a SmallLimitServer's process, once it has served: the case that
// started it has nothing more to do there.
bool ServedUnderSmallLimit() {
  const char* setting = std::getenv(kSmallLimitServer);
  if (setting) ServeUnderSmallLimit(setting);
  return setting != nullptr;
}

}  // namespace

TEST(WebServerSmallLimits, ClientsAreServedAndNoneIsResetForAnother) {
  if (ServedUnderSmallLimit()) return;
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  testsupport::TempFolder folder("sitetools-websrv-small");
  const std::string site = folder.Path("site");
  fs::create_directories(site);
  WriteFile(site + "/index.html", "<html>home</html>\n");
  WriteFile(site + "/image.png", std::string(1000, 'i'));
  MakeBigFile(site + "/big.bin");
  const std::string kHome = "HTTP/1.1 200 OK\r\n\r\n<html>home</html>\n";
  const std::string kImage = "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'i');

  for (rlim_t limit : {rlim_t{64}, rlim_t{128}}) {
    SCOPED_TRACE(limit);
    if (r.rlim_max < limit) GTEST_SKIP() << "the hard limit of open files is below " << limit;
    SmallLimitServer server(limit, site, "WebServerSmallLimits.ClientsAreServedAndNoneIsResetForAnother");
    ASSERT_GT(server.Port, 0);
    // lateMs: the request follows the connection after that pause.
    auto get = [&](const std::string& path, int timeoutMs, int lateMs = 0) {
      RawClient c;
      if (!c.Connect("127.0.0.1", server.Port, testsupport::kPatienceMs)) return std::string("no connection");
      if (lateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
      c.Send("GET " + path + " HTTP/1.0\r\n\r\n");
      return c.ReadAll(timeoutMs);
    };

    // More clients at once than the server holds under the limit, requests
    // one after the other, each a moment after its connection (as over a
    // slow link): every one is answered, none closed to make room for
    // another.
    constexpr int kClients = 40, kEach = 10;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        for (int k = 0; k < kEach; ++k) {
          bool page = (i + k) % 2 == 0;
          if (get(page ? "/index.html" : "/image.png", testsupport::kPatienceMs, 50) != (page ? kHome : kImage)) ++wrong;
        }
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << kClients * kEach;

    // A download read by nobody keeps normal requests waiting no longer
    // than any other client would.
    {
      StuckDownloads stuck;
      ASSERT_TRUE(stuck.Start(server.Port, 1));
      EXPECT_EQ(stuck.Clients[0]->ReadSome(1, kAnsweredWithinMs), "H");
      for (int k = 0; k < 3; ++k) EXPECT_EQ(get("/index.html", kAnsweredWithinMs), kHome) << k;
    }
    EXPECT_TRUE(server.End()) << "the server's process failed";
  }
}

// Clients that trickle their requests, a byte every half second (never
// silent for a second), more of them than the server may hold under a
// small limit of open files: it keeps about half of what the limit leaves,
// so half the limit is beyond it whatever the process had open. A normal
// request is answered while they trickle, before any of their heads could
// have timed out (a head whose time is up is answered with an error page):
// the server closes the one waiting the longest to make room, as it does
// beyond its cap of waiting clients.
TEST(WebServerSmallLimits, TricklingClientsDoNotHoldTheServer) {
  if (ServedUnderSmallLimit()) return;
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  testsupport::TempFolder folder("sitetools-websrv-trickle");
  const std::string site = folder.Path("site");
  fs::create_directories(site);
  WriteFile(site + "/index.html", "<html>home</html>\n");

  // Each limit on its own, so that a failure under one leaves the other judged.
  auto besideTricklers = [&](rlim_t limit) {
    SmallLimitServer server(limit, site, "WebServerSmallLimits.TricklingClientsDoNotHoldTheServer");
    ASSERT_GT(server.Port, 0);
    const int count = static_cast<int>(limit / 2);
    AllowDescriptors(static_cast<std::size_t>(count) + 100);
    TricklingClients tricklers(server.Port, count, 500, "GET /index.html HTTP/1.0\r\nX-Slow: ");
    ASSERT_TRUE(tricklers.WaitFor([&](const Trickled& c) { return c.EverConnected == count; }, 60000));

    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      RawClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", server.Port, testsupport::kPatienceMs));
      c.Send("GET /index.html HTTP/1.0\r\n\r\n");
      ASSERT_EQ(c.ReadAll(testsupport::kPatienceMs), "HTTP/1.1 200 OK\r\n\r\n<html>home</html>\n");
      EXPECT_EQ(tricklers.Now().Answered, 0) << "a trickler's time ran out first";
    }
    // Room was made by closing tricklers, none of them answered.
    EXPECT_TRUE(tricklers.WaitFor([](const Trickled& c) { return c.Ended > 0; }, testsupport::kPatienceMs));
    EXPECT_EQ(tricklers.Now().Answered, 0);
    EXPECT_TRUE(server.End()) << "the server's process failed";
  };
  for (rlim_t limit : {rlim_t{64}, rlim_t{128}}) {
    SCOPED_TRACE(limit);
    if (r.rlim_max < limit) GTEST_SKIP() << "the hard limit of open files is below " << limit;
    besideTricklers(limit);
  }
}
