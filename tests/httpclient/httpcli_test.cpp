// The HTTP client against the scripted server: the request bytes and the
// response forms.
#include <algorithm>
#include <cstring>

#include "tests/httpclient/httpcli_client.h"

namespace {

// ---- the request text --------------------------------------------------------------

TEST(HttpCliRequest, GetCarriesEverySetHeaderInOrder) {
  // One script is queued for each request the test makes, and the server plays them in order.
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  Client c;
  std::vector<std::string> commands;
  // The hook gets each header line as it is sent, without its CR LF, so the count below counts
  // lines, not bytes.
  c.cli->OnCommand = [&](TObject*, const std::string& s) { commands.push_back(s); };
  c.cli->Agent = "Tester/1.0";
  c.cli->Sender = "me@example.test";
  c.cli->Reference = "http://ref.example.test/";
  c.cli->Username = "user";
  c.cli->Password = "pass";
  c.cli->NoCache = true;
  // The whole part is the day that the header shows as Sun, 06 Nov 1994. The fraction is the time
  // of day: 8*3600+49*60+37 = 31777 of 86400 seconds, which prints as 08:49:37 GMT.
  c.cli->ModifiedSince = 34644 + (8 * 3600 + 49 * 60 + 37) / 86400.0;
  // A CR LF followed by "Cookie: " inside the value splits it into two Cookie header lines, as the
  // expected text shows.
  c.cli->Cookie = "a=1\r\nCookie: b=2";
  ASSERT_TRUE(c.Get(srv.Url("/dir/page.htm?q=1")));
  // The server's copy of the request is compared only after its first script has finished, with
  // 5000 ms allowed.
  ASSERT_TRUE(srv.WaitForFinished(1, 5000));
  // The Authorization value is "Basic " followed by the base64 of Username, a colon and Password.
  const std::string expected =
      "GET /dir/page.htm?q=1 HTTP/1.0\r\n"
      "From: me@example.test\r\n"
      "Referer: http://ref.example.test/\r\n"
      "User-Agent: Tester/1.0\r\n" +
      Hdr("127.0.0.1") +
      "Pragma: no-cache\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n"
      "Cookie: a=1\r\n"
      "Cookie: b=2\r\n"
      "\r\n";
  EXPECT_EQ(srv.Request(0), expected);
  ASSERT_EQ(commands.size(), 10u);  // the cookie joins travel in one line
  EXPECT_EQ(commands.front(), "GET /dir/page.htm?q=1 HTTP/1.0");
  EXPECT_EQ(commands.back(), "");
  EXPECT_EQ(c.cli->StatusCode(), 200);
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(c.doneType, httpGet);
  // DocName is the path's last segment, with the query dropped.
  EXPECT_EQ(c.cli->DocName(), "page.htm");
}

TEST(HttpCliRequest, MinimalGetAndCredentialsFromTheUrl) {
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  Client c;
  ASSERT_TRUE(c.Get("http://" + srv.HostPort()));
  ASSERT_TRUE(srv.WaitForFinished(1, 5000));
  EXPECT_EQ(srv.Request(0), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // A bare host sends "/" and gives the default name, since there is no segment to name the
  // document after.
  EXPECT_EQ(c.cli->DocName(), "document.htm");

  // A user without a password still sends the colon; the URL's user
  // replaces the property.
  Client d;
  d.cli->Username = "other";
  d.cli->Password = "";
  ASSERT_TRUE(d.Get("http://u@" + srv.HostPort() + "/x/"));
  ASSERT_TRUE(srv.WaitForFinished(2, 5000));
  EXPECT_EQ(srv.Request(1), "GET /x/ HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTo=\r\n\r\n");
  EXPECT_EQ(d.cli->Username, "u");
  // For "/x/" the trailing slash is dropped before the last segment is taken, so the name is "x".
  EXPECT_EQ(d.cli->DocName(), "x");
}

TEST(HttpCliRequest, ProxyGetsTheAbsoluteTargetAndItsOwnCredentials) {
  ScriptedHttpServer proxy;
  proxy.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\nvia proxy"));
  proxy.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  Client c;
  c.cli->Proxy = "127.0.0.1";
  c.cli->ProxyPort = std::to_string(proxy.Port());
  c.cli->ProxyUsername = "pu";
  c.cli->ProxyPassword = "pp";
  c.cli->Username = "su";
  c.cli->Password = "sp";
  ASSERT_TRUE(c.Get("http://www.example.test:8080/a?b=c"));
  ASSERT_TRUE(proxy.WaitForFinished(1, 5000));
  // The proxy gets the absolute URL with its port, while Host carries the host without the port.
  // The server credentials and the proxy credentials each go in their own header.
  EXPECT_EQ(proxy.Request(0),
            "GET http://www.example.test:8080/a?b=c HTTP/1.0\r\n"
            "Host: www.example.test\r\n"
            "Authorization: Basic c3U6c3A=\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n"
            "\r\n");
  // The connection goes to the proxy, not to the host named in the URL.
  EXPECT_EQ(c.cli->ConnectHost(), "127.0.0.1");
  EXPECT_EQ(c.body, "via proxy");

  // A port inside Proxy wins over ProxyPort; a URL without protocol counts as http.
  Client d;
  d.cli->Proxy = proxy.HostPort();
  // If this port were used, the connection could not reach the scripted proxy, so the request
  // below could not arrive.
  d.cli->ProxyPort = "1";
  ASSERT_TRUE(d.Get("www.example.test/x"));
  ASSERT_TRUE(proxy.WaitForFinished(2, 5000));
  EXPECT_EQ(proxy.Request(1), "GET http://www.example.test/x HTTP/1.0\r\nHost: www.example.test\r\n\r\n");
}

TEST(HttpCliRequest, LineBreaksInSettingsNeverBecomeHeaderLines) {
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n"));
  Client c;
  // The 15 bytes are the literal's 14 characters plus its terminating NUL, so the value holds two
  // NULs. Each NUL and each CR and LF is dropped, which leaves "AX-Evil: 1Z".
  c.cli->Agent = std::string("A\r\nX-Evil: 1\0Z", 15);
  // The user name goes into base64 unchanged, and its line break cannot end the header there.
  c.cli->Username = "u\r\nX-Evil: 2";
  c.cli->Password = "p";
  // Only a full CR LF followed by "Cookie: " starts a new Cookie line. The lone CR LF before
  // "X-Evil" and the bare LF before "Cookie: b=2" are dropped, so that text joins the first line.
  c.cli->Cookie = "a=1\r\nX-Evil: 3\nCookie: b=2\r\nCookie: c=3";
  // The line break is removed from the path, and the rest of the path stays as it is.
  ASSERT_TRUE(c.Get(srv.Url("/p\r\nX-Evil: 4")));
  ASSERT_TRUE(srv.WaitForFinished(1, 5000));
  EXPECT_EQ(srv.Request(0),
            "GET /pX-Evil: 4 HTTP/1.0\r\n"
            "User-Agent: AX-Evil: 1Z\r\n" +
                Hdr("127.0.0.1") + "Authorization: Basic " + Base64Encode("u\r\nX-Evil: 2:p") +
                "\r\n"
                "Cookie: a=1X-Evil: 3Cookie: b=2\r\n"
                "Cookie: c=3\r\n"
                "\r\n");

  // The proxy setting is cleaned the same way.
  Client d;
  // Once the CR LF is removed this reads host:port, so the connection reaches this server.
  d.cli->Proxy = "127.0.0.1\r\n:" + std::to_string(srv.Port());
  ASSERT_TRUE(d.Get("http://h.example.test\r\n/x"));
  ASSERT_TRUE(srv.WaitForFinished(2, 5000));
  EXPECT_EQ(srv.Request(1), "GET http://h.example.test/x HTTP/1.0\r\nHost: h.example.test\r\n\r\n");
}

TEST(HttpCliRequest, PostSendsTheStreamInChunksAfterTheHeader) {
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\nposted"));
  Client c;
  plat::TMemoryStream body;
  std::string data;
  // The body is 20000 bytes of a to z repeated, so bytes out of order would show in the
  // comparison.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
  body.Write(data.data(), static_cast<std::int64_t>(data.size()));
  body.SetPosition(0);
  // The client reads the stream from its current position, which is why it is rewound first. The
  // stream must outlive the request.
  c.cli->SendStream = &body;
  std::vector<int> sent;
  int sendEnd = 0, sendBegin = 0;
  c.cli->OnSendBegin = [&](TObject*) { ++sendBegin; };
  c.cli->OnSendData = [&](TObject*, const void*, int n) { sent.push_back(n); };
  c.cli->OnSendEnd = [&](TObject*) { ++sendEnd; };
  c.Start(srv.Url("/form"), httpPost);
  ASSERT_TRUE(c.Wait());
  ASSERT_TRUE(srv.WaitForFinished(1, 5000));
  EXPECT_EQ(srv.Request(0),
            "POST /form HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n" +
                Hdr("127.0.0.1") + "Content-Length: 20000\r\n\r\n" + data);
  // Two full chunks of 8193 bytes make 16386. That leaves 20000 - 16386 = 3614 for the last chunk.
  EXPECT_EQ(sent, (std::vector<int>{8193, 8193, 3614}));
  EXPECT_EQ(sendBegin, 1);
  EXPECT_EQ(sendEnd, 1);
  // The count covers only the body bytes, not the header.
  EXPECT_EQ(c.cli->SentByteCount(), 20000);
  EXPECT_EQ(c.body, "posted");
  EXPECT_EQ(c.doneType, httpPost);
}

TEST(HttpCliRequest, HeadAndMisuse) {
  ScriptedHttpServer srv;
  // The 100 ms delay keeps the HEAD request busy while the second start is tried.
  srv.Add(Script().ReadRequest().Delay(100).Send("HTTP/1.0 200 OK\r\n\r\n").Close());
  Client c;
  try {
    // Starting a POST without a SendStream is refused with code 2 before anything is sent.
    c.cli->StartPost();
    FAIL() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 2);
    EXPECT_EQ(e.Message, "HTTP component has nothing to post");
  }
  // The refused start leaves the client idle, so a later start is allowed.
  EXPECT_EQ(c.cli->State(), httpIdle);
  c.Start(srv.Url("/h"), httpHead);
  try {
    // A start while another request runs is refused with code 1. The HEAD in progress goes on and
    // ends once, as checked after.
    c.cli->StartGet();
    FAIL() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_EQ(e.Message, "HTTP component is busy");
  }
  ASSERT_TRUE(c.Wait());
  // The pause gives a second RequestDone time to arrive, if one were queued. The count must stay
  // at 1.
  PumpFor(50);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.doneType, httpHead);
  EXPECT_EQ(c.cli->StatusCode(), 200);
  ASSERT_TRUE(srv.WaitForFinished(1, 5000));
  EXPECT_EQ(srv.Request(0), "HEAD /h HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// ---- the response ---------------------------------------------------------------------

struct StatusCase {
  const char* response;
  int status;
  // When parsing fails, this field holds the conversion error's message instead of the reason
  // phrase.
  const char* reason;
  std::uint16_t error;
  const char* body;
};

TEST(HttpCliResponse, StatusLineForms) {
  // Lowercase "http/" and "HTTP/2" are not taken as a status line: the status stays 0, yet the
  // header block is skipped and only "b" is the body. A bad Content-Length fails the response
  // after the status has been set. An empty answer leaves everything at zero with no error.
  const StatusCase cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nb", 200, "OK", 0, "b"},
      {"HTTP/1.1 301 Moved Permanently\r\n\r\nb", 301, "Moved Permanently", 0, "b"},
      {"HTTP/1.1 204\r\n\r\n", 204, "", 0, ""},
      {"http/1.0 200 OK\r\n\r\nb", 0, "", 0, "b"},
      {"HTTP/2 200\r\n\r\nb", 0, "", 0, "b"},
      {"HTTP/1.0 2x0 OK\r\n\r\nb", 0, "'2x0' is not a valid integer value", httperrBadResponse, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nb", 200, "'ten' is not a valid integer value",
       httperrBadResponse, ""},
      {"HTTP/1.0\r\n\r\n", 0, "'' is not a valid integer value", httperrBadResponse, ""},
      {"", 0, "", 0, ""},
  };
  ScriptedHttpServer srv;
  for (const StatusCase& k : cases) srv.Add(Script::Respond(k.response));
  // Each case uses a new client, and each takes the next script in the server's queue.
  for (const StatusCase& k : cases) {
    Client c;
    ASSERT_TRUE(c.Get(srv.Url())) << k.response;
    EXPECT_EQ(c.cli->StatusCode(), k.status) << k.response;
    EXPECT_EQ(c.cli->ReasonPhrase(), k.reason) << k.response;
    EXPECT_EQ(c.error, k.error) << k.response;
    EXPECT_EQ(c.body, k.body) << k.response;
  }
}

TEST(HttpCliResponse, HeaderValuesAndEventOrder) {
  ScriptedHttpServer srv;
  // The status line ends with a bare LF and is still accepted. "Content-Length:10" has no space
  // and still parses.
  srv.Add(Script()
              .ReadRequest()
              .Send("HTTP/1.0 200 OK\nContent-Type: Text/HTML; Charset=X\r\nContent-Length:10\r\n"
                    "WWW-Authenticate: Basic realm=\"r\"\r\nX-Other: y\r\n\r\n0123456789")
              .Delay(50)
              .Send("ABCDEFGHIJ")
              .Close());
  Client c;
  ASSERT_TRUE(c.Get(srv.Url("/setup.exe")));
  // The stored content type is lowercased, parameters included.
  EXPECT_EQ(c.cli->ContentType(), "text/html; charset=x");
  EXPECT_EQ(c.cli->ContentLength(), 10);
  // Twenty bytes are received although ten were announced: the body runs until the server closes.
  EXPECT_EQ(c.cli->RcvdByteCount(), 20);
  EXPECT_EQ(c.body, "0123456789ABCDEFGHIJ");
  ASSERT_EQ(c.cli->WWWAuthenticate()->Count(), 1);
  EXPECT_EQ(c.cli->WWWAuthenticate()->Strings(0), "Basic realm=\"r\"");
  EXPECT_EQ(c.cli->DocName(), "setup.exe");  // content type is not exactly text/html
  // The status line counts as the first of the five received header lines.
  ASSERT_EQ(c.cli->RcvdHeader()->Count(), 5);
  EXPECT_EQ(c.cli->RcvdHeader()->Strings(0), "HTTP/1.0 200 OK");
  const std::vector<std::string> expected = {
      "SessionConnected",
      "RequestHeaderBegin",
      "RequestHeaderEnd",
      "HeaderBegin",
      "HeaderData HTTP/1.0 200 OK",
      "HeaderData Content-Type: Text/HTML; Charset=X",
      "HeaderData Content-Length:10",
      "HeaderData WWW-Authenticate: Basic realm=\"r\"",
      "HeaderData X-Other: y",
      "HeaderEnd",
      "DocBegin",
      "DocData",
      "DocData",
      "DocEnd",
      "RequestDone",
  };
  EXPECT_EQ(c.events, expected);
  // The 50 ms delay between sends makes the body arrive as two separate data events of 10 bytes
  // each.
  EXPECT_EQ(c.chunkSizes, (std::vector<int>{10, 10}));
}

TEST(HttpCliResponse, ExeNameFollowsTheContentType) {
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>"));
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nMZ"));
  Client a;
  ASSERT_TRUE(a.Get(srv.Url("/dl/setup.exe")));
  // With a text/html content type, the ".exe" extension of the name is replaced by ".htm".
  EXPECT_EQ(a.cli->DocName(), "setup.htm");
  Client b;
  ASSERT_TRUE(b.Get(srv.Url("/dl/setup.exe")));
  EXPECT_EQ(b.cli->DocName(), "setup.exe");
}

TEST(HttpCliResponse, BodyBytesComeUnchangedWhateverTheyHold) {
  // The explicit length keeps the embedded NUL bytes, which a C string would cut at the first one.
  std::string binary("\0\r\n\0\nHTTP/1.0 500 X\r\n\xff\x00z", 22);
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\n" + binary));
  Client c;
  plat::TMemoryStream out;
  c.cli->RcvdStream = &out;
  ASSERT_TRUE(c.Get(srv.Url()));
  EXPECT_EQ(c.body, binary);
  EXPECT_EQ(out.Data(), binary);
  EXPECT_EQ(c.cli->StatusCode(), 200);
  EXPECT_EQ(c.error, 0);
}

TEST(HttpCliResponse, LargeBodyAfterAHeaderLongerThanOneReadArrivesWhole) {
  // A header line of 6000 bytes spans several reads; the 300 KB body with
  // every byte value comes through in chunks of at most 8192 bytes, and two
  // clients reading at once do not mix their bytes.
  std::string body;
  // The values (i*7 + i/251) & 0xFF run through every byte value across the 300 KB.
  for (int i = 0; i < 300 * 1024; ++i) body.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
  std::string longValue(6000, 'v');
  std::string response = "HTTP/1.0 200 OK\r\nX-Long: " + longValue + "\r\n\r\n";
  ScriptedHttpServer srv;
  srv.Add(Script::Respond(response + body));
  // This body starts 1000 bytes later and ends in "tail", so the two answers differ in both size
  // and content.
  std::string other = body.substr(1000) + "tail";
  srv.Add(Script::Respond(response + other));
  Client a, b;
  plat::TMemoryStream outA, outB;
  a.cli->RcvdStream = &outA;
  b.cli->RcvdStream = &outB;
  a.Start(srv.Url());
  b.Start(srv.Url());
  ASSERT_TRUE(PumpUntil([&] { return a.done > 0 && b.done > 0; }, 10000));
  const std::string* first = &a.body;
  const std::string* second = &b.body;
  if (a.body.size() != body.size()) std::swap(first, second);  // accept order may differ
  EXPECT_TRUE(*first == body);
  EXPECT_TRUE(*second == other);
  EXPECT_TRUE(outA.Data() == a.body);
  EXPECT_TRUE(outB.Data() == b.body);
  // Each receive event delivers at most 8192 bytes.
  for (int n : a.chunkSizes) EXPECT_LE(n, 8192);
  bool sawLong = false;
  for (const auto& e : a.events) sawLong |= e == "HeaderData X-Long: " + longValue;
  EXPECT_TRUE(sawLong);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(b.error, 0);
}

TEST(HttpCliResponse, HeaderlessResponseIsBodyWithItsLineEnds) {
  const std::string page = "<HtMl>\r\n<body>\nline\r\n</body></html>";
  ScriptedHttpServer srv;
  // The page is sent in two parts 50 ms apart. Since "<HtMl>" is no status line, the client treats
  // all of it as body, line ends included.
  srv.Add(Script().ReadRequest().Send(page.substr(0, 20)).Delay(50).Send(page.substr(20)).Close());
  Client c;
  ASSERT_TRUE(c.Get(srv.Url()));
  EXPECT_EQ(c.body, page);
  EXPECT_EQ(c.cli->StatusCode(), 0);
  // No header was received, yet the content type is reported as text/html.
  EXPECT_EQ(c.cli->ContentType(), "text/html");
  EXPECT_EQ(c.cli->RcvdHeader()->Count(), 0);
  const std::vector<std::string> expected = {"HeaderBegin", "HeaderEnd", "DocBegin", "DocData",
                                             "DocData",     "DocData",   "DocEnd",   "RequestDone"};
  EXPECT_EQ(c.ResponseEvents(), expected);
}

TEST(HttpCliResponse, ErrorStatusClosesAfterItsLine) {
  ScriptedHttpServer srv;
  // The rest arrives 300 ms after the 404 line. By then the client has ended the request, so "X:
  // y" and the body never show up as events.
  srv.Add(Script().ReadRequest().Send("HTTP/1.1 404 Not Found\r\n").Delay(300).Send("X: y\r\n\r\nbody").Close());
  Client c;
  ASSERT_TRUE(c.Get(srv.Url()));
  EXPECT_EQ(c.cli->StatusCode(), 404);
  EXPECT_EQ(c.cli->ReasonPhrase(), "Not Found");
  EXPECT_EQ(c.error, 0);
  const std::vector<std::string> expected = {"HeaderBegin", "HeaderData HTTP/1.1 404 Not Found", "RequestDone"};
  EXPECT_EQ(c.ResponseEvents(), expected);
}

TEST(HttpCliResponse, ServerThatClosesOrResetsWithoutAnswer) {
  ScriptedHttpServer srv;
  // The first script closes the connection normally and the second resets it. Either way the
  // request ends once, with no status.
  srv.Add(Script().ReadRequest().Close());
  srv.Add(Script().ReadRequest().Reset());
  for (int i = 0; i < 2; ++i) {
    Client c;
    ASSERT_TRUE(c.Get(srv.Url())) << i;
    EXPECT_EQ(c.cli->StatusCode(), 0) << i;
    EXPECT_EQ(c.body, "") << i;
    // The pause lets a second RequestDone arrive if one were queued.
    PumpFor(20);
    EXPECT_EQ(c.done, 1) << i;
  }
}

// ---- responses that break the parser end the request ----------------------------------

TEST(HttpCliResponse, OverlongOrEndlessHeadersEndTheRequestWithAnError) {
  std::string endless = "HTTP/1.0 200 OK\r\n";
  // There are ten more lines than the client keeps, so the header never reaches its end.
  for (int i = 0; i < THttpCli::MaxHeaderLines + 10; ++i) endless += "X-Filler: " + std::to_string(i) + "\r\n";
  struct Case {
    std::string response;
    std::uint16_t error;
    // Every case here fails with status 0 or 200 and an empty body. A NUL byte inside a header
    // line is reported the same way as an overlong line.
    int status;
  } cases[] = {
      {std::string(9000, 'a'), httperrLineTooLong, 0},
      {"HTTP/1.0 200 OK\r\nX: " + std::string(8300, 'b') + "\r\n\r\n", httperrLineTooLong, 200},
      {std::string("HTTP/1.0 200 OK\r\nX: a\0b\r\n\r\nbody", 30), httperrLineTooLong, 200},
      {endless, httperrHeaderTooLong, 200},
  };
  ScriptedHttpServer srv;
  // The server keeps its connection open: only the client can end these.
  for (const Case& k : cases) srv.Add(Script().ReadRequest().Send(k.response).Hold());
  for (const Case& k : cases) {
    Client c;
    ASSERT_TRUE(c.Get(srv.Url())) << k.error;
    EXPECT_EQ(c.error, k.error);
    EXPECT_EQ(c.cli->StatusCode(), k.status);
    EXPECT_EQ(c.body, "");
    // Even the endless header never stores more lines than the limit.
    EXPECT_LE(c.cli->RcvdHeader()->Count(), THttpCli::MaxHeaderLines);
  }
}

// A stream that takes nothing.
class FullStream : public plat::TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  // Returning 0 takes none of the bytes, and the client treats that as a failed response.
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { return 0; }
  void SetSize(std::int64_t) override {}
};

TEST(HttpCliResponse, FailingReceiveStreamEndsTheRequest) {
  ScriptedHttpServer srv;
  srv.Add(Script().ReadRequest().Send("HTTP/1.0 200 OK\r\n\r\nbody").Hold());
  Client c;
  FullStream full;
  c.cli->RcvdStream = &full;
  ASSERT_TRUE(c.Get(srv.Url()));
  EXPECT_EQ(c.error, httperrBadResponse);
  EXPECT_EQ(c.cli->StatusCode(), 200);
  PumpFor(20);
  EXPECT_EQ(c.done, 1);
}

}  // namespace

namespace {

// The connection's end ends the response: a last line that never got its
// line feed is not handled, whatever it holds.
TEST(HttpCliResponse, LastLineWithoutLineEndStaysUnhandled) {
  struct Case {
    const char* response;
    int status;
    const char* reason;
    int headerLines;
    std::vector<std::string> events;
  } cases[] = {
      {"HTTP/1.0 204 No Content", 0, "", 0, {"RequestDone"}},
      {"<html>tiny</html>", 0, "", 0, {"RequestDone"}},
      {"HTTP/1.0 200 OK\r\nX-Last: y", 200, "OK", 1,
       {"HeaderBegin", "HeaderData HTTP/1.0 200 OK", "RequestDone"}},
  };
  ScriptedHttpServer srv;
  for (const Case& k : cases) srv.Add(Script::Respond(k.response));
  for (const Case& k : cases) {
    Client c;
    ASSERT_TRUE(c.Get(srv.Url())) << k.response;
    EXPECT_EQ(c.cli->StatusCode(), k.status) << k.response;
    EXPECT_EQ(c.cli->ReasonPhrase(), k.reason) << k.response;
    EXPECT_EQ(c.cli->RcvdHeader()->Count(), k.headerLines) << k.response;
    EXPECT_EQ(c.error, 0) << k.response;
    EXPECT_EQ(c.body, "") << k.response;
    EXPECT_EQ(c.ResponseEvents(), k.events) << k.response;
  }
}

// OnDocEnd comes before the end of the request is queued: a handler that
// pumps messages does not see the request finish under it, and one that
// raises still lets the request end once.
TEST(HttpCliResponse, DocEndComesBeforeTheEndIsQueued) {
  ScriptedHttpServer srv;
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\nbody"));
  srv.Add(Script::Respond("HTTP/1.0 200 OK\r\n\r\nbody"));
  Client c;
  THttpState stateAfterPump = httpIdle;
  int doneAfterPump = -1;
  // The handler runs a message loop inside itself. Since the request's end is queued only after it
  // returns, done stays 0 and the state is still reading the body.
  c.cli->OnDocEnd = [&](TObject*) {
    c.events.push_back("DocEnd");
    PumpFor(30);
    stateAfterPump = c.cli->State();
    doneAfterPump = c.done;
  };
  ASSERT_TRUE(c.Get(srv.Url()));
  EXPECT_EQ(doneAfterPump, 0);
  EXPECT_EQ(stateAfterPump, httpReadingBody);
  EXPECT_EQ(c.body, "body");

  Client d;
  // An exception from the handler is caught. The request still ends exactly once, without an error
  // code, and the client returns to idle.
  d.cli->OnDocEnd = [&](TObject*) { throw plat::Exception("doc end failed"); };
  ASSERT_TRUE(d.Get(srv.Url()));
  PumpFor(30);
  EXPECT_EQ(d.done, 1);
  EXPECT_EQ(d.error, 0);
  EXPECT_EQ(d.cli->State(), httpIdle);
}

}  // namespace

namespace {

// ---- large answers -------------------------------------------------------------------

// A length the field of old could not hold is recorded, never compared: the
// body runs to the server's close whatever the header announced. A value
// that is no decimal integer still fails the response.
TEST(HttpCliLarge, AnnouncedLengthIsRecordedAndTheBodyRunsToTheClose) {
  struct Case {
    const char* length;
    std::int64_t recorded;
    std::uint16_t error;
    const char* body;
  } cases[] = {
      {"3221225472", 3221225472LL, 0, "abc"},
      {"4294967296", 4294967296LL, 0, "abc"},
      {"9223372036854775807", INT64_MAX, 0, "abc"},
      {"9223372036854775808", INT64_MAX, 0, "abc"},
      {"123456789012345678901234567890", INT64_MAX, 0, "abc"},
      {" 2147483648 ", 2147483648LL, 0, "abc"},
      {"12x", -1, httperrBadResponse, ""},
  };
  ScriptedHttpServer srv;
  for (const Case& k : cases)
    srv.Add(Script::Respond(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + k.length + "\r\n\r\nabc"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    Client c;
    ASSERT_TRUE(c.Get(srv.Url()));
    EXPECT_EQ(c.error, k.error);
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_EQ(c.cli->ContentLength(), k.recorded);
    EXPECT_EQ(c.body, k.body);
    // The received count is the 3 body bytes, whatever length was announced.
    EXPECT_EQ(c.cli->RcvdByteCount(), static_cast<std::int64_t>(std::string(k.body).size()));
    if (k.error == 0) {
      const auto ev = c.ResponseEvents();
      EXPECT_NE(std::find(ev.begin(), ev.end(), "DocEnd"), ev.end());
    }
  }
}

// A body past 4 GiB from a local server, with no length announced: every
// byte arrives in order and the counts hold the whole of it.
TEST(HttpCliLarge, BodyPastFourGiBIsReadWholeAndCounted) {
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+\n";
  // The total is 4 GiB plus 100, or 4294967396 bytes, which is past what 32 bits can count.
  const std::uint64_t total = (std::uint64_t{4} << 30) + 100;
  ScriptedHttpServer srv;
  srv.Add(Script()
              .ReadRequest()
              .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
              .Stream(pattern, total)
              .Close());
  std::string block;
  while (block.size() < 3 * 8192) block += pattern;
  auto* cli = new THttpCli(nullptr);
  std::uint64_t seen = 0;
  bool inOrder = true;
  int done = 0;
  // 0xFFFF tells a RequestDone that never came apart from one reporting success.
  std::uint16_t error = 0xFFFF;
  cli->OnDocData = [&](TObject*, const void* b, int n) {
    // The offset into the pattern where this chunk must start is the total seen so far modulo the
    // pattern's length.
    const std::size_t at = static_cast<std::size_t>(seen % pattern.size());
    if (inOrder && std::memcmp(b, block.data() + at, static_cast<std::size_t>(n)) != 0) inOrder = false;
    seen += static_cast<std::uint64_t>(n);
  };
  cli->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) {
    error = e;
    ++done;
  };
  cli->URL = srv.Url("/big");
  cli->StartGet();
  // The 240000 ms limit leaves time to stream more than 4 GiB over the loopback connection.
  ASSERT_TRUE(PumpUntil([&] { return done > 0; }, 240000));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(cli->StatusCode(), 200);
  EXPECT_EQ(seen, total);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(cli->RcvdByteCount(), static_cast<std::int64_t>(total));
  plat::Free(cli);
}

}  // namespace
