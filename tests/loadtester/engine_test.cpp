// The run engine in the window, offscreen, against the scripted HTTP server
// (which answers from its own threads while the start loop holds this one).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <unistd.h>

#include "loadtester/HttpAsy1.h"
#include "loadtester/HttpAsy1Engine.h"
#include "loadtester/RunText.h"
#include "loadtester/splash.h"
#include "platform/messaging/messaging.h"
#include "platform/qt/qtbridge.h"
#include "platform/qt/qtext.h"
#include "platform/ui/dialogs.h"
#include "tests/httpclient/http_fixture.h"
#include "tests/loadtester/allocation_cap.h"
#include "tests/support/private_home.h"

using httptest::Script;
using httptest::ScriptedHttpServer;

namespace {

// Creates the one QApplication on the first call and keeps it for the whole test binary. The
// static argc and argv have to outlive it, because QApplication keeps references to them.
QApplication* App() {
  static int argc = 1;
  static char arg0[] = "engine_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Takes the place of the platform's dialogs during a test, so that messages, beeps and error boxes
// are recorded in order instead of shown. ShellOpen reports failure and records nothing.
class Recorder : public plat::IUserDialogs {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void MessageBeep(unsigned type) override { beeps.push_back(type); }
  bool ShellOpen(const std::string&) override { return false; }
  void ErrorBox(const std::string& message) override { errors.push_back(message); }
  std::vector<std::string> messages, errors;
  std::vector<unsigned> beeps;
};

// Splits at LF with getline. A last line without LF is still returned, a trailing LF adds no empty
// line, and CR stays in the line: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const QString& text) {
  std::vector<std::string> out;
  std::istringstream in(plat::FromQ(text));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The extra text goes between Content-Type and the blank line, so it must be whole header lines
// that each end in CR LF. Http200("x") gives "HTTP/1.0 200 OK\r\nContent-Type:
// text/html\r\n\r\nx".
std::string Http200(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n" + extra + "\r\n" + body;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application must exist before any widget is made.
    App();
    plat::InstallQtBridge();
    // The dialogs in place before the test are kept so that TearDown can put them back.
    previousDialogs = plat::SetUserDialogs(&dialogs);
    plat::InstallErrorBoxHook();
    // The expected log and result titles below contain this version text.
    versionstr = "3.04";
    dir = home.MakeFolder("run");
    oldcwd = std::filesystem::current_path();
    // Runs with the private folder as the current directory, and the tests expect temp.htm and
    // cookies.txt to appear in it.
    std::filesystem::current_path(dir);
    // Ends in a slash, matching the paths the tests expect, such as dir + "/temp.htm".
    programfolderoverride = dir + "/";
    // This answers any connection that has no script queued by server.Add.
    server.SetDefault(Script::Respond(Http200("<html>ok</html>")));
    UseForm(new THttpAsyForm);
  }
  // A fresh window with the settings every case starts from.
  void UseForm(THttpAsyForm* f) {
    // Replaces the window. On the first call form is still nullptr, and deleting that does
    // nothing.
    delete form;
    form = f;
    form->Checkshowgraph->setChecked(false);
    // By the mapping in Settings this means one user, one run and no wait.
    form->SpinEdit1->SetValue(1);
    form->SpinEdit2->SetValue(1);
    form->SpinEdit3->SetValue(0);
    // Idle needs the button enabled, so a fresh window must start with it on.
    form->ExecButton->setEnabled(true);
    // The new window has its own URL field, so the server's address is set again each time.
    SetUrl(server.Url("/"));
  }
  void TearDown() override {
    // The window goes before the dialogs are restored, and the tick source is emptied so that the
    // next test reads the real clock again.
    delete form;
    plat::SetTickSourceForTests({});
    programfolderoverride.clear();
    std::filesystem::current_path(oldcwd);
    plat::SetUserDialogs(previousDialogs);
  }

  void SetUrl(const std::string& u) { form->URLEdit->setText(plat::ToQ(u)); }
  // SpinEdit1 is the number of users, SpinEdit2 the runs and SpinEdit3 the wait in seconds. The
  // wait timer's interval is the wait times 1000 plus 5, so 10 gives 10005 and 0 gives 5.
  void Settings(int users, int runs, int wait = 0) {
    form->SpinEdit1->SetValue(users);
    form->SpinEdit2->SetValue(runs);
    form->SpinEdit3->SetValue(wait);
  }

  bool Idle() const {
    // All three checks are needed: during the wait between runs no client is active and the button
    // is enabled, but Timer1 is still running.
    return form->activeclients.empty() && !form->Timer1->isActive() && form->ExecButton->isEnabled();
  }
  // Handles events for up to 20 ms at a time until done() holds, and returns false once timeoutMs
  // has passed. A condition that already holds returns true at once.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = testsupport::kPatienceMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > timeoutMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  void RunTest() {
    form->ExecButtonClick();
    // On a time-out the log is printed with the failure. A failing ASSERT here ends only this
    // helper, not the calling test.
    ASSERT_TRUE(PumpUntil([this] { return Idle(); })) << plat::FromQ(form->DisplayMemo->toPlainText());
  }

  // Log lines without their date stamps.
  std::vector<std::string> Log() const {
    // Pending lines reach the memo only when flushed, so the log is flushed first.
    form->FlushLog();
    std::vector<std::string> out;
    for (const std::string& l : Lines(form->DisplayMemo->toPlainText())) {
      std::size_t p = l.find(": ");
      // Cuts through the first ": " only, so "<stamp>: START RUN: 1" becomes "START RUN: 1" and a
      // stamp-only line becomes "". A line without ": " is kept whole.
      out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
  }
  std::vector<std::string> Results() const { return Lines(form->datamemo->toPlainText()); }
  bool ResultBold(const std::string& line) const {
    // Only the first block whose text equals the line is checked. It counts as bold if the block's
    // format or its first fragment is bold, and a line that is not found is not bold.
    for (QTextBlock b = form->datamemo->document()->begin(); b.isValid(); b = b.next())
      if (plat::FromQ(b.text()) == line) return b.charFormat().fontWeight() == QFont::Bold ||
                                               (b.begin() != b.end() && b.begin().fragment().charFormat().fontWeight() == QFont::Bold);
    return false;
  }
  int CountLog(const std::string& s) const {
    int n = 0;
    for (const std::string& l : Log()) n += l == s;
    return n;
  }
  bool LogHasPrefix(const std::string& s) const { return !LogStartingWith(s).empty(); }
  std::vector<std::string> LogStartingWith(const std::string& s) const {
    std::vector<std::string> out;
    for (const std::string& l : Log())
      if (l.rfind(s, 0) == 0) out.push_back(l);
    return out;
  }
  // The tests read footer 0 as the status counts, footer 1 as the settings and footer 2 as the
  // average time.
  std::string Foot(int i) const { return form->Chart1->Foot()->Strings(i); }

  Recorder dialogs;
  plat::IUserDialogs* previousDialogs = nullptr;
  testsupport::PrivateHome home;
  std::string dir;
  std::filesystem::path oldcwd;
  ScriptedHttpServer server;
  // Owned by the fixture and deleted in UseForm and TearDown, so a test that deletes it must set
  // it again.
  THttpAsyForm* form = nullptr;
};

TEST_F(EngineTest, SeveralRunsEndToEnd) {
  // 3 users over 2 runs make 6 requests, and the status footer, the connection count and both
  // series below all count to 6.
  Settings(3, 2, 0);
  form->useagent->setChecked(true);
  form->agent->setEditText("TestAgent/1.0");
  RunTest();
  // The log view gets its lines once the event loop has run.
  PumpUntil([this] { return form->logpending.empty(); });
  EXPECT_TRUE(form->logpending.empty());
  // In the raw text the line still has its stamp, so it is preceded by ": ".
  EXPECT_NE(plat::FromQ(form->DisplayMemo->toPlainText()).find(": RUN DONE\n"), std::string::npos);
  auto log = Log();
  ASSERT_GE(log.size(), 13u);
  const std::string url = server.Url("/");
  std::vector<std::string> head(log.begin(), log.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Server Load Test Logfile (by Brontavel Version 3.04)", "Tested URL: " + url, " ",
                      "Settings: 3 simultaneous users - 2 runs", "Settings: Proxy: :",
                      "Settings: User Agent: TestAgent/1.0", "Settings: User Agent: TestAgent/1.0", "Test is started",
                      std::string(52, '-')}));
  EXPECT_EQ(log[9], "START RUN: 1");
  EXPECT_EQ(CountLog("START RUN: 2"), 1);
  EXPECT_EQ(CountLog("RUN DONE"), 2);
  // The third request is started once in each of the two runs.
  EXPECT_EQ(CountLog("Starting Request 3"), 2);
  EXPECT_EQ(CountLog("Average Results of All Runs:"), 2);
  EXPECT_TRUE(LogHasPrefix("Request 1 Done: "));
  EXPECT_TRUE(LogHasPrefix("  Total Bytes: 45 Bytes (0 KB)"));
  EXPECT_TRUE(LogHasPrefix("Time to first byte of request "));
  EXPECT_TRUE(LogHasPrefix("Data is being saved to " + dir + "/temp.htm"));
  EXPECT_TRUE(LogHasPrefix("Received 17 Bytes (1st Request)"));

  auto res = Results();
  ASSERT_GE(res.size(), 8u);
  EXPECT_EQ(res[0], "Server Load Test Results (by Brontavel Version 3.04)");
  EXPECT_EQ(res[1], " ");
  EXPECT_EQ(res[2], "Tested URL: " + url);
  EXPECT_TRUE(ResultBold("Tested URL: " + url));
  EXPECT_EQ(res[4], "Settings: 3 simultaneous users - 2 runs");
  EXPECT_EQ(res[6].rfind("Test run on ", 0), 0u);
  EXPECT_FALSE(ResultBold(res[4]));

  // 200:6 is 3 users times 2 runs, all answered with 200.
  EXPECT_EQ(Foot(0), "Statuscodes: 200:6  ");
  EXPECT_EQ(Foot(1), "3 simultaneous users - 2 runs");
  EXPECT_EQ(Foot(2).rfind("  Average Request Time after 2 runs: ", 0), 0u) << Foot(2);
  EXPECT_TRUE(ResultBold(plat::Trim(Foot(2))));
  EXPECT_EQ(form->Chart1->Title()->Strings(0), "Load test: " + url);

  // Every request carried the agent; green bars and yellow points, no label.
  ASSERT_EQ(server.ConnectionCount(), 6);
  for (const std::string& r : server.Requests()) EXPECT_NE(r.find("User-Agent: TestAgent/1.0\r\n"), std::string::npos);
  // Each request adds one bar to Series1 and one point to Series2.
  ASSERT_EQ(form->Series1->Count(), 6);
  ASSERT_EQ(form->Series2->Count(), 6);
  EXPECT_EQ(form->Series1->ValueColor(0), QColor(0, 128, 0));
  EXPECT_EQ(form->Series2->ValueColor(0), QColor(255, 255, 0));
  EXPECT_EQ(form->Series1->Label(0), "");
  // The first response went to the source and header views and the browser.
  EXPECT_EQ(plat::FromQ(form->Memo1->toPlainText()),
            "HTML Source (17 Bytes)\n" + std::string(44, '-') + "\n<html>ok</html>\n");
  EXPECT_EQ(Lines(form->Memo2->toPlainText()).front(), "HTTP/1.0 200 OK");
  EXPECT_EQ(form->resultsurl, "file://" + dir + "/temp.htm");
  EXPECT_EQ(plat::FromQ(form->label3->text()), form->resultsurl);
  EXPECT_TRUE(form->Chart1->isVisibleTo(form->Panel3));
  EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(EngineTest, WaitZeroStartsTheNextRunFiveMillisecondsLater) {
  Settings(1, 2, 0);
  // The wait's timer runs for 5 ms only, too short to be seen by polling on
  // a busy machine: what it shows is taken when it fires.
  bool fired = false;
  // These are written inside the timer's handler, while the test thread pumps events.
  std::int64_t end1 = 0;
  int interval = 0;
  // Records only the first timeout. The connection is undone before the test ends because the
  // lambda refers to these locals while the window lives on until TearDown.
  QMetaObject::Connection seen = QObject::connect(form->Timer1, &QTimer::timeout, [&] {
    if (fired) return;
    fired = true;
    end1 = form->endstamp;  // the first run's end: the second's requests have not ended yet
    interval = form->Timer1->interval();
  });
  form->ExecButtonClick();
  ASSERT_TRUE(PumpUntil([&] { return fired; }));
  // With a wait of 0 the interval is 0 * 1000 + 5 = 5 ms.
  EXPECT_EQ(interval, 5);
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  QObject::disconnect(seen);
  // runstart is set when run 2 begins, so run 2 began at least 4 ms after run 1 ended.
  EXPECT_GE(runstart - end1, 4);
  EXPECT_EQ(CountLog("START RUN: 2"), 1);
  // The tick writes a stamp-only line before the run's announcement.
  form->FlushLog();
  auto log = Lines(form->DisplayMemo->toPlainText());
  // Finds the lines that end in "START RUN: 2", which is 12 characters, and requires the line
  // before to end in ": ", the stamp-only line.
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i].size() > 12 && log[i].substr(log[i].size() - 12) == "START RUN: 2") {
      EXPECT_EQ(log[i - 1].substr(log[i - 1].size() - 2), ": ");
    }
  }
}

TEST_F(EngineTest, SettingsTextTitlesAndProxyFooter) {
  // A path that makes the URL exactly 59, then 60 characters long.
  std::string base = server.Url("/");
  // Assumes the server's base URL is shorter than 59 characters. The 'a's fill it up to exactly
  // 59.
  std::string u59 = base + std::string(59 - base.size(), 'a');
  std::string u60 = u59 + "b";
  Settings(2, 1, 2);
  form->useusername->setChecked(true);
  form->username->setText("bob");
  SetUrl(u59);
  RunTest();
  // A 59-character URL is titled whole.
  EXPECT_EQ(form->Chart1->Title()->Strings(0), "Load test: " + u59);
  // The settings footer names the username and the 2 s wait and leaves out the run count.
  EXPECT_EQ(Foot(1), "2 simultaneous users Username=\"bob\"  - wait for 2s");
  ASSERT_EQ(server.ConnectionCount(), 2);
  // "bob:" in Base64.
  EXPECT_NE(server.Request(0).find("Authorization: Basic Ym9iOg==\r\n"), std::string::npos);

  form->Ramp->setChecked(true);
  form->useusername->setChecked(false);
  form->checkproxy->setChecked(true);
  form->proxy->setText("127.0.0.1");
  // The proxy is the test server itself, so the server sees what the client sends to a proxy.
  form->port->setText(plat::ToQ(std::to_string(server.Port())));
  Settings(2, 1, 1);
  SetUrl(u60);
  RunTest();
  EXPECT_EQ(form->Chart1->Title()->Count(), 1);
  // At 60 characters the title is cut to the first 60 and gets "...", which here keeps the whole
  // URL. The title keeps a single string.
  EXPECT_EQ(form->Chart1->Title()->Strings(0), "Ramp test: " + u60.substr(0, 60) + "...");
  EXPECT_EQ(form->Chart2->Title()->Strings(0), "Ramp test: " + u60.substr(0, 60) + "...");
  EXPECT_EQ(Foot(1), "ramp test with up to 2 simultaneous users - using proxy: 127.0.0.1:" +
                         std::to_string(server.Port()));
  // Through the proxy the request line names the whole URL.
  ASSERT_EQ(server.ConnectionCount(), 4);
  EXPECT_EQ(server.Request(2).rfind("GET " + u60 + " HTTP/1.0\r\n", 0), 0u) << server.Request(2);
  // A ramp test's footer gives the average per number of users instead of per number of runs.
  EXPECT_EQ(Foot(2).rfind("  Average Request Time for 2 simultaneous users: ", 0), 0u) << Foot(2);
}

TEST_F(EngineTest, KeyOffsetInTheUrlAndTheLog) {
  Settings(2, 1);
  // Each "@@" in the URL takes the key, which is the offset plus the request number: 100 + 1 = 101
  // and 100 + 2 = 102.
  SetUrl(server.Url("/?id=@@&copy=@@"));
  form->usekey->setChecked(true);
  form->offset->SetValue(100);
  RunTest();
  ASSERT_EQ(server.ConnectionCount(), 2);
  std::vector<std::string> lines;
  for (const std::string& r : server.Requests()) lines.push_back(r.substr(0, r.find("\r\n")));
  // The two users' requests reach the server in no fixed order, so only the sorted request lines
  // are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /?id=101&copy=101 HTTP/1.0", "GET /?id=102&copy=102 HTTP/1.0"}));
  EXPECT_EQ(CountLog("Starting Request 1, Key: 101"), 1);
  EXPECT_EQ(CountLog("Starting Request 2, Key: 102"), 1);

  form->usekey->setChecked(false);
  Settings(1, 1);
  RunTest();
  // With the key off, "@@" is sent as written. This is the third connection of the test.
  EXPECT_EQ(server.Request(2).rfind("GET /?id=@@&copy=@@ HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(CountLog("Starting Request 1"), 1);
}

TEST_F(EngineTest, CookiesOfTheFirstRunAreReplayedAndSurplusUsersSendNone) {
  // Both headers are taken even though the second one's name is in lower case.
  server.SetDefault(Script::Respond(Http200("x", "Set-Cookie: a=1; path=/\r\nset-cookie: b=2\r\n")));
  // Ramp over 2 runs: 2 users, then 4.
  form->Ramp->setChecked(true);
  form->Checkcookie->setChecked(true);
  // With ramp on, 4 users over 2 runs gives steps of 2 and 4 users, so 6 connections.
  Settings(4, 2);
  RunTest();
  std::ifstream f(dir + "/cookies.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // One CR LF line per request of the first run, each holding that answer's cookies joined by
  // "@@".
  EXPECT_EQ(text, "a=1; path=/@@b=2\r\na=1; path=/@@b=2\r\n");
  ASSERT_EQ(server.ConnectionCount(), 6);
  int withCookies = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string r = server.Request(i);
    bool has = r.find("Cookie: ") != std::string::npos;
    // The first run's 2 requests have nothing saved yet, so they send no cookies.
    if (i < 2) {
      EXPECT_FALSE(has) << r;
    } else if (has) {
      ++withCookies;
      // Each saved cookie is sent as its own Cookie header, with its path attribute kept.
      EXPECT_NE(r.find("\r\nCookie: a=1; path=/\r\nCookie: b=2\r\n"), std::string::npos) << r;
    }
  }
  // Only as many second-run users as there are saved lines, 2 of the 4, send cookies.
  EXPECT_EQ(withCookies, 2);
}

TEST_F(EngineTest, CookieFileThatCannotBeWrittenIsReportedAndTheRunStillEnds) {
  // A folder where the file should be: no one can create it, not even root.
  std::filesystem::create_directory(dir + "/cookies.txt");
  form->Checkcookie->setChecked(true);
  Settings(2, 2);
  RunTest();
  // The error is shown once for the whole test, though 2 runs took place.
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_EQ(dialogs.errors[0], "Cannot create file cookies.txt");
  EXPECT_EQ(CountLog("Cannot create file cookies.txt"), 1);
  EXPECT_EQ(CountLog("RUN DONE"), 2);
  EXPECT_EQ(server.ConnectionCount(), 4);
  // Since the file was never written, no request carries a cookie.
  for (const std::string& r : server.Requests()) EXPECT_EQ(r.find("Cookie: "), std::string::npos);
}

TEST_F(EngineTest, AbortDuringARun) {
  // The server reads each request and never answers, so every client stays active until aborted.
  server.SetDefault(Script().ReadRequest().Hold());
  Settings(3, 2);
  form->Checkshowgraph->setChecked(true);
  form->ExecButtonClick();
  // With "show graph" on, the chart stays hidden while the test runs.
  EXPECT_FALSE(form->Chart1->isVisibleTo(form->Panel3));
  EXPECT_FALSE(form->ExecButton->isEnabled());
  ASSERT_TRUE(PumpUntil([this] { return server.ConnectionCount() == 3; }));
  form->AbortButtonClick();
  // Abort returns before the clients complete, so all 3 are still listed.
  EXPECT_EQ(form->activeclients.size(), 3u);  // completions come later
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_EQ(CountLog("RUN DONE"), 0);
  EXPECT_EQ(CountLog("START RUN: 2"), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(LogHasPrefix("Request " + std::to_string(i) + " Done: "));
  for (const std::string& l : Log()) {
    if (l.rfind("Request ", 0) == 0 && l.find(" Done: ") != std::string::npos) {
      // Each aborted request is logged with status 404 and error 3.
      EXPECT_NE(l.find(", StatusCode = 404, Error = 3"), std::string::npos) << l;
    }
  }
  // The 200 count is listed even when it is 0.
  EXPECT_EQ(Foot(0), "Statuscodes: 200:0  404:3  ");
  EXPECT_EQ(form->Series1->Label(0), "E404");
  EXPECT_EQ(form->Series1->ValueColor(0), QColor(255, 0, 0));
  EXPECT_TRUE(form->Chart1->isVisibleTo(form->Panel3));
  EXPECT_TRUE(form->PageControl1->isVisibleTo(form->Panel2));
}

TEST_F(EngineTest, AbortDuringTheWait) {
  Settings(1, 3, 10);
  form->ExecButtonClick();
  // The wait begins once run 1 has ended. Between runs the button is enabled again.
  ASSERT_TRUE(PumpUntil([this] { return form->Timer1->isActive(); }));
  // 10 s gives 10 * 1000 + 5 = 10005 ms.
  EXPECT_EQ(form->Timer1->interval(), 10005);
  EXPECT_TRUE(form->ExecButton->isEnabled());
  form->AbortButtonClick();
  // Abort stops the wait's timer at once.
  EXPECT_FALSE(form->Timer1->isActive());
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // what is queued would start a run here
  EXPECT_EQ(CountLog("START RUN: 2"), 0);
  // Only run 1's single request ever reached the server.
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_TRUE(form->Chart1->isVisibleTo(form->Panel3));
}

TEST_F(EngineTest, StartTestDuringAnEarlierTestsWaitStopsItsTimer) {
  Settings(1, 2, 10);
  // The first test goes on into its 10 s wait before the second one is started.
  form->ExecButtonClick();
  ASSERT_TRUE(PumpUntil([this] { return form->Timer1->isActive(); }));
  Settings(1, 1, 0);
  RunTest();
  // Starting the new test stopped the old test's wait, so its second run never comes.
  EXPECT_EQ(CountLog("START RUN: 2"), 0);
  EXPECT_EQ(CountLog("RUN DONE"), 1);
  // No beep, because no clients were active when the new test was started.
  EXPECT_TRUE(dialogs.beeps.empty());
}

TEST_F(EngineTest, EmptyUrlShowsTheErrorAndAbortEndsIt) {
  SetUrl("");
  Settings(2, 1);
  // As the button's click runs it: an exception ends in the error box.
  plat::Safely([this] { form->ExecButtonClick(); });
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_EQ(dialogs.errors[0], "DNS lookup: invalid host name.");
  // The failed first client is still listed, and request 2 is never started.
  EXPECT_EQ(form->activeclients.size(), 1u);
  EXPECT_EQ(CountLog("Starting Request 2"), 0);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // The button stays disabled until Abort ends the test.
  EXPECT_FALSE(form->ExecButton->isEnabled());
  form->AbortButtonClick();
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_TRUE(LogHasPrefix("Request 1 Done: "));
  EXPECT_EQ(CountLog("RUN DONE"), 0);
}

TEST_F(EngineTest, ColoursLabelsAndStatusFooterPerStatus) {
  // Queued scripts answer connections in order. With 1 user over 5 runs each run makes one
  // request, so script i belongs to request i.
  server.Add(Script::Respond(Http200("a")));
  server.Add(Script::Respond("HTTP/1.0 404 Not Found\r\n\r\nnope"));
  server.Add(Script::Respond("HTTP/1.0 500 Oops\r\n\r\nbad"));
  // A status line the server never ended is no answer: a time-out.
  server.Add(Script::Respond("HTTP/1.0 204 No Content"));
  server.Add(Script::Respond("HTTP/1.0 404 Not Found\r\n\r\nnope"));
  Settings(1, 5);
  RunTest();
  // A status line with no blank line after it counts as status 0, and the two 404s are counted
  // together as 404:2.
  EXPECT_EQ(Foot(0), "Statuscodes: 200:1  404:2  500:1  0:1  ");
  ASSERT_EQ(form->Series1->Count(), 5);
  struct Want {
    QColor bar, point;
    std::string label;
  } want[] = {{QColor(0, 128, 0), QColor(255, 255, 0), ""},
              {QColor(255, 0, 0), QColor(255, 0, 0), "E404"},
              {QColor(255, 0, 0), QColor(255, 0, 0), "E500"},
              {QColor(255, 255, 255), QColor(255, 255, 255), "TimeOut"},
              {QColor(255, 0, 0), QColor(255, 0, 0), "E404"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(form->Series1->ValueColor(i), want[i].bar) << i;
    EXPECT_EQ(form->Series2->ValueColor(i), want[i].point) << i;
    EXPECT_EQ(form->Series1->Label(i), want[i].label) << i;
    EXPECT_EQ(form->Series2->Label(i), want[i].label) << i;
  }
  // Later points lie later on the time axis.
  EXPECT_LT(form->Series2->XValue(0), form->Series2->XValue(4));
  EXPECT_EQ(Foot(2).rfind("  Average Request Time after 5 runs: ", 0), 0u);
}

TEST_F(EngineTest, BarsOnlyBelowAThousandConfiguredRequests) {
  for (int runs : {49, 50}) {
    // 20 users times 49 runs is 980 configured requests, and times 50 it is 1000. The 100 s wait
    // keeps Timer1 active after run 1, so the series are checked during the wait.
    Settings(20, runs, 100);
    form->ExecButtonClick();
    ASSERT_TRUE(PumpUntil([this] { return form->Timer1->isActive(); }));
    // Bars are drawn only below 1000 configured requests, while the points are drawn in both
    // cases.
    EXPECT_EQ(form->Series1->Count(), runs == 49 ? 20 : 0) << runs;
    EXPECT_EQ(form->Series2->Count(), 20);
    // Twenty bars are thin but drawn with the gradient.
    if (runs == 49) {
      EXPECT_EQ(form->Series1->CustomBarWidth(), 0);
    }
    // Aborting during the wait ends the test before the next round of the loop.
    form->AbortButtonClick();
  }
  // Many bars in a narrow chart: plain, thin rectangles.
  form->Chart1->resize(150, 100);
  // The resize handler is called directly, so the bar style is worked out at once for the new
  // width.
  form->Chart1Resize(form->Chart1);
  EXPECT_EQ(form->Series1->BarStyle(), plat::bsRectangle);
  EXPECT_FALSE(form->Series1->Dark3D());
  // No warning, since 20 users is not more than 100.
  EXPECT_EQ(dialogs.messages.size(), 0u);
}

TEST_F(EngineTest, MoreThanAHundredUsersBringsTheTimingWarning) {
  Settings(101, 1);
  // Settings has already set 101 users.
  form->SpinEdit1->SetValue(101);
  server.SetDefault(Script::Respond(Http200("")));
  RunTest();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  // The warning is shown once, before the run.
  EXPECT_EQ(dialogs.messages[0].rfind("Please remember: With more than 100 concurrent users", 0), 0u);
  EXPECT_EQ(CountLog("Starting Request 101"), 1);
  EXPECT_EQ(Foot(0), "Statuscodes: 200:101  ");
  // 101 bars in a chart narrower than 301 pixels are plain and thin.
  EXPECT_EQ(form->Series1->CustomBarWidth(), 2);
}

TEST_F(EngineTest, SourceViewOfALongFirstResponse) {
  // 63999 'x' plus CR LF is 64001 bytes.
  std::string body = std::string(63999, 'x') + "\r\n";
  server.SetDefault(Script::Respond(Http200(body)));
  form->Checkshowgraph->setChecked(true);  // shown at the end of the run
  RunTest();
  const std::string memo = plat::FromQ(form->Memo1->toPlainText());
  // The view shows only the first 60000 characters, and the truncation is noted before the
  // separator and after the text.
  EXPECT_EQ(memo, "HTML Source (64001 Bytes) truncated to 60kb by Brontavel\n" + std::string(44, '-') + "\n" +
                      std::string(60000, 'x') + "\ntruncated by Brontavel");
  EXPECT_EQ(CountLog("Received 64001 Bytes (1st Request)"), 1);
  auto res = Results();
  EXPECT_NE(std::find(res.begin(), res.end(), "Number of Bytes in Result: 64001 Bytes (1st Request)"), res.end());
  // KB is the byte count divided by 1000 with the fraction dropped: 64001 / 1000 = 64.
  EXPECT_TRUE(LogHasPrefix("  Total Bytes: 64001 Bytes (64 KB)"));
}

TEST_F(EngineTest, RunFiguresWithAnInjectedClock) {
  std::atomic<std::int64_t> now{5000000};
  std::atomic<bool> step{true};
  // While step is true each read moves the clock on by 1, so stamps differ. After the start the
  // clock is set to start + 2000 and frozen there.
  plat::SetTickSourceForTests([&] { return step ? ++now : now.load(); });
  Settings(10, 1);
  form->ExecButtonClick();
  // runstart is read right after the click, before any event runs.
  const std::int64_t start = runstart;
  now = start + 2000;
  step = false;
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_EQ(CountLog("  Overall Time: 2000 msec"), 1);
  // 2000 ms over 10 requests is 200 ms each, and 3600000 / 200 = 18000 requests per hour.
  EXPECT_EQ(CountLog("  Average Request Time: 200 msec (equals ~18000 Requests/h)"), 1);
  EXPECT_EQ(Foot(2), "  Average Request Time after 1 runs: 200 msec (equals ~18000 Requests/h)");
  auto res = Results();
  EXPECT_NE(std::find(res.begin(), res.end(), "Average Request Time after 1 runs: 200 msec (equals ~18000 Requests/h)"),
            res.end());
  // The time to the first byte is counted from the start of the run.
  EXPECT_NE(std::find(res.begin(), res.end(), "Time to first byte: ~2000 msec"), res.end());
}

TEST_F(EngineTest, RampErrorPercentages) {
  auto ok = Script::Respond(Http200("y"));
  auto bad = Script::Respond("HTTP/1.0 500 Oops\r\n\r\n");
  // Step 1: 5 users, 2 of them fail; step 2: 10 users, 3 fail.
  for (int i = 0; i < 3; ++i) server.Add(ok);
  for (int i = 0; i < 2; ++i) server.Add(bad);
  for (int i = 0; i < 7; ++i) server.Add(ok);
  for (int i = 0; i < 3; ++i) server.Add(bad);
  form->Ramp->setChecked(true);
  Settings(10, 2);
  RunTest();
  ASSERT_EQ(form->ramps2->Count(), 2);
  // ramps2 pairs the step's number of users with its error percentage: 2 of 5 is 40, and 3 of 10
  // is 30.
  EXPECT_EQ(form->ramps2->XValue(0), 5);
  EXPECT_EQ(form->ramps2->YValue(0), 40);
  EXPECT_EQ(form->ramps2->XValue(1), 10);
  EXPECT_EQ(form->ramps2->YValue(1), 30);
  ASSERT_EQ(form->ramps->Count(), 2);
  EXPECT_EQ(form->ramps->XValue(1), 10);
  // A ramp test writes no average over all runs.
  EXPECT_EQ(CountLog("Average Results of All Runs:"), 0);
  EXPECT_EQ(CountLog("Starting Request 10"), 1);
}

TEST_F(EngineTest, RedirectAndHeaderLoggingWithWriteOnErrorOnly) {
  // The 302 points to /next, and the following queued answer serves it.
  server.Add(Script::Respond("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\nmoved"));
  server.Add(Script::Respond(Http200("final body")));
  form->HeaderCheckBox->setChecked(true);
  form->DataCheckBox->setChecked(true);
  form->onerroronlyCheckBox->setChecked(true);
  RunTest();
  // With "on error only" the 302's headers are logged, but the 200's headers and body are not.
  EXPECT_EQ(CountLog("Headers: HTTP/1.0 302 Found"), 1);
  EXPECT_EQ(CountLog("Headers: Location: /next"), 1);
  EXPECT_EQ(CountLog("Headers: HTTP/1.0 200 OK"), 0);
  EXPECT_EQ(CountLog("final body"), 0);
  EXPECT_TRUE(LogHasPrefix("Request 1 Redirect: "));
  const auto redirects = LogStartingWith("Request 1 Redirect: ");
  ASSERT_EQ(redirects.size(), 1u);
  // The redirect target is logged as host and path, without scheme or port.
  EXPECT_NE(redirects[0].find(" ms, StatusCode = 302: redirected to 127.0.0.1/next"), std::string::npos)
      << redirects[0];
  auto res = Results();
  EXPECT_NE(std::find(res.begin(), res.end(), "Redirected to: 127.0.0.1/next"), res.end());

  // Without "Write On Error Only" the 200 response is logged too.
  form->onerroronlyCheckBox->setChecked(false);
  // The queued scripts are used up, so this start gets the default "<html>ok</html>".
  RunTest();
  EXPECT_EQ(CountLog("Headers: HTTP/1.0 200 OK"), 1);
  EXPECT_EQ(CountLog("<html>ok</html>"), 1);
  EXPECT_EQ(CountLog(std::string(42, '-')), 2);
  form->HeaderCheckBox->setChecked(false);
  RunTest();
  // The earlier starts logged "Headers:" lines and none is found now, so each start begins with a
  // cleared log.
  EXPECT_FALSE(LogHasPrefix("Headers: "));
}

TEST_F(EngineTest, BodyBytesCountUpToTheFirstNulOfAChunk) {
  server.SetDefault(Script::Respond(Http200(std::string("ab\0cd", 5))));
  form->DataCheckBox->setChecked(true);
  Settings(2, 1);
  RunTest();
  // Each request counts only the 2 bytes before the NUL, so 2 users give 4 bytes.
  EXPECT_TRUE(LogHasPrefix("  Total Bytes: 4 Bytes (0 KB)"));
  // Each request's data is logged as "ab" only.
  EXPECT_EQ(CountLog("ab"), 2);
  EXPECT_EQ(CountLog("abcd"), 0);
}

TEST_F(EngineTest, TempFileFallsBackToTheDataFolder) {
  // Nothing can be created under /dev/null, so temp.htm goes to the data folder.
  programfolderoverride = "/dev/null/";
  RunTest();
  const std::string fallback = EngineDataFolder() + "temp.htm";
  EXPECT_EQ(CountLog("Data is being saved to " + fallback), 1);
  EXPECT_EQ(form->resultsurl, "file://" + fallback);
  // The file in the data folder outlives the private home, so it is removed here.
  std::remove(fallback.c_str());
}

TEST_F(EngineTest, MissingTempFileSkipsTheDisplayButNotTheSummary) {
  programfolderoverride = "/dev/null/";
  // The data folder is made impossible too, so the response is saved nowhere.
  testsupport::ScopedEnv data("XDG_DATA_HOME", "/dev/null/data");
  form->Checkshowgraph->setChecked(true);
  RunTest();
  EXPECT_TRUE(LogHasPrefix("Could not save data to /dev/null/data/brontavel2/temp.htm"));
  EXPECT_TRUE(LogHasPrefix("No first response to show: "));
  EXPECT_EQ(CountLog("RUN DONE"), 1);
  // Neither failure raises an error box, and the run still ends.
  EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(EngineTest, ClosingTheWindowDuringATestFreesTheClients) {
  server.SetDefault(Script().ReadRequest().Hold());
  Settings(4, 1);
  form->ExecButtonClick();
  ASSERT_TRUE(PumpUntil([this] { return server.ConnectionCount() == 4; }));
  // Deleting the window while 4 requests are held must release the clients.
  delete form;
  form = nullptr;
  // Whatever is still queued for the clients finds no one.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // The fixture needs a window for TearDown, and a fresh one starts with no clients.
  form = new THttpAsyForm;
  EXPECT_TRUE(form->activeclients.empty());
}

TEST_F(EngineTest, StartingWhileClientsAreActiveOnlyBeeps) {
  server.SetDefault(Script().ReadRequest().Hold());
  form->ExecButtonClick();
  // A second start while a client is active gives a beep of type 0 and starts nothing.
  form->startsimultrun();
  ASSERT_EQ(dialogs.beeps.size(), 1u);
  EXPECT_EQ(dialogs.beeps[0], 0u);
  EXPECT_EQ(form->activeclients.size(), 1u);
  // Ends the held request so that the test leaves with no active client.
  form->AbortButtonClick();
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
}

// What the graph page shows where a chart draws a value, or `lift` pixels
// above (the plot's bottom line cuts a mark at 0 in half).
QColor Shown(const QImage& shot, QWidget* window, plat::TChart* chart, double x, double y,
             plat::TVertAxis axis = plat::aLeftAxis, int lift = 0) {
  // Maps the data point through the chart's own layout on the given axis, moves it up by lift
  // pixels, and reads that pixel from the shot in window coordinates.
  const QPointF at = chart->Layout(chart->rect()).Map(x, y, axis);
  const QPoint p = chart->mapTo(window, QPoint(static_cast<int>(at.x()), static_cast<int>(at.y()) - lift));
  return QColor::fromRgb(shot.pixel(p));
}

TEST_F(EngineTest, AFinishedRampTestShowsBothChartsInTheColoursOfItsAnswers) {
  // Steps of 2, 4 and 6 users; the second step meets a 404 and an answer
  // without a header, so the error line rises and falls again.
  for (int i = 0; i < 2; ++i) server.Add(Script::Respond(Http200("ok")));
  server.Add(Script::Respond("HTTP/1.0 404 Not Found\r\n\r\nnope"));
  server.Add(Script::Respond("<HTML>no header</HTML>"));
  // Every reading of the clock moves it on, so that the requests' start
  // stamps lie apart on the time axis and no bar covers another's middle.
  std::atomic<std::int64_t> now{5000000};
  // += returns the new value, so each read gives a later stamp.
  plat::SetTickSourceForTests([&] { return now += 1; });
  // Showing reads the settings file, so the settings come after it.
  form->resize(731, 826);
  form->show();
  // Shows the graph page so that the charts can be seen in the grab.
  form->PageControl2->setCurrentWidget(form->TabSheet6);
  SetUrl(server.Url("/"));
  form->Checkshowgraph->setChecked(true);  // hidden while it runs
  form->Ramp->setChecked(true);
  Settings(6, 3);
  RunTest();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(form->PageControl1->isVisible());
  ASSERT_TRUE(form->Chart1->isVisible());
  ASSERT_TRUE(form->Chart2->isVisible());
  EXPECT_LE(form->Chart1->geometry().bottom(), form->Chart2->geometry().top());
  // One screenshot of the whole window, read at every point below.
  const QImage shot = form->grab().toImage();

  ASSERT_EQ(form->Series2->Count(), 12);
  std::map<std::string, int> seen;
  for (int i = 0; i < 12; ++i) {
    const std::string label = form->Series2->Label(i);
    ++seen[label];
    const double x = form->Series2->XValue(i), y = form->Series2->YValue(i);
    SCOPED_TRACE("request " + std::to_string(i) + " " + label);
    // Each request's mark on its bar (yellow for a success, else red or
    // white) and the bar's middle (green, red or white).
    const QColor mark = Shown(shot, form, form->Chart1, x, y);
    // Half the value on the Y axis lies inside the bar.
    const QColor bar = Shown(shot, form, form->Chart1, x, y / 2);
    if (label.empty()) {
      EXPECT_EQ(mark, QColor(255, 255, 0));
      // A colour fill is allowed, so green only has to lead red and blue by 60 rather than match
      // exactly.
      EXPECT_GT(bar.green(), bar.red() + 60);
      EXPECT_GT(bar.green(), bar.blue() + 60);
    } else if (label == "E404") {
      EXPECT_EQ(mark, QColor(255, 0, 0));
      EXPECT_GT(bar.red(), bar.green() + 150);
    } else {
      EXPECT_EQ(label, "TimeOut");
      EXPECT_EQ(mark, QColor(255, 255, 255));
      // A white bar, with every channel above 245.
      EXPECT_GT(std::min({bar.red(), bar.green(), bar.blue()}), 245);
    }
  }
  // The headerless answer counts as a time-out, not as an error code.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"", 10}, {"E404", 1}, {"TimeOut", 1}}));

  // The ramp chart: the error line (red, right axis) at 0, 50 and 0 per
  // cent, the average time line (blue) beside it.
  ASSERT_EQ(form->ramps2->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    // In step 2, 2 of 4 requests failed, which is 50 per cent; steps 1 and 3 had none.
    EXPECT_EQ(form->ramps2->YValue(i), i == 1 ? 50 : 0);
    EXPECT_EQ(Shown(shot, form, form->Chart2, form->ramps2->XValue(i), form->ramps2->YValue(i), plat::aRightAxis, 1),
              QColor(255, 0, 0));
  }
  const QRect plot = form->Chart2->Layout(form->Chart2->rect()).plot;
  // Copies only the plot area of the ramp chart.
  const QImage ramp = shot.copy(QRect(form->Chart2->mapTo(form, plot.topLeft()), plot.size()));
  int blue = 0;
  for (int y = 0; y < ramp.height(); ++y)
    for (int x = 0; x < ramp.width(); ++x) blue += QColor::fromRgb(ramp.pixel(x, y)) == QColor(0, 0, 255);
  // The average line has to cover more than half the plot's width in pure blue.
  EXPECT_GT(blue, ramp.width() / 2);
}

// ---- large answers -------------------------------------------------------------------

// The text views' form of a text: CR LF and a lone CR become one line break.
std::string AsShown(const std::string& t) {
  // "a\r\nb\rc\n" becomes "a\nb\nc\n".
  std::string r;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\r') {
      r += t[i];
    } else {
      r += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    }
  }
  return r;
}

// A first response of a few hundred MB under a memory limit far below its
// size: it is saved, counted and shown with its figures, and nothing asks
// for anything near the whole of it at once.
TEST_F(EngineTest, LargeFirstResponseIsShownWithinBoundedMemory) {
  // Lines ended by CR LF, LF and a lone CR; of odd length, so that line ends
  // meet every edge of the pieces the file is read in.
  const std::string pattern = "<p>a line of the first response</p>\r\n<p>two</p>\n<p>three</p>\r";
  const std::string asLines = "<p>a line of the first response</p>\r\n<p>two</p>\r\n<p>three</p>\r\n";
  // The pattern is 61 bytes, so 4400000 copies send 268400000 bytes. Written with CR LF ends it is
  // 63 bytes, giving 277200000.
  const std::uint64_t copies = 4400000;
  const std::uint64_t total = copies * pattern.size();
  const std::int64_t length = static_cast<std::int64_t>(copies * asLines.size());
  server.SetDefault(Script()
                        .ReadRequest()
                        .Send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(total) + "\r\n\r\n")
                        .Stream(pattern, total)
                        .Close());
  {
    // The 16 MiB cap covers only the run. The checks after this block build large strings of their
    // own.
    testsupport::AllocationCap cap(16 << 20);
    RunTest();
    EXPECT_EQ(testsupport::AllocationCap::Refused(), 0)
        << "largest request: " << testsupport::AllocationCap::Largest() << " bytes";
  }
  EXPECT_TRUE(dialogs.errors.empty());
  // The saved file holds exactly the bytes sent.
  EXPECT_EQ(std::filesystem::file_size(dir + "/temp.htm"), total);
  std::string head;
  while (head.size() < runtext::kSourceShown) head += asLines;
  head.resize(runtext::kSourceShown);
  const std::string memo = plat::FromQ(form->Memo1->toPlainText());
  EXPECT_TRUE(memo == "HTML Source (" + std::to_string(length) + " Bytes) truncated to 60kb by Brontavel\n" +
                          std::string(44, '-') + "\n" + AsShown(head) + "\ntruncated by Brontavel")
      << memo.substr(0, 200);
  // The bytes reported for the first response count every line end as CR LF, 63 per copy rather
  // than the 61 sent.
  EXPECT_EQ(CountLog("Received " + std::to_string(length) + " Bytes (1st Request)"), 1);
  auto res = Results();
  EXPECT_NE(std::find(res.begin(), res.end(),
                      "Number of Bytes in Result: " + std::to_string(length) + " Bytes (1st Request)"),
            res.end());
  // The total counts the bytes received, with KB = 268400000 / 1000 = 268400.
  EXPECT_TRUE(LogHasPrefix("  Total Bytes: " + std::to_string(total) + " Bytes (" + std::to_string(total / 1000) +
                           " KB)"));
  std::filesystem::remove(dir + "/temp.htm");
}

// Showing the first response fails as it does when memory runs out.
class FailingSourceForm : public THttpAsyForm {
 public:
  // Throws the same exception as a failed allocation.
  void showsource(const std::string&) override { throw std::bad_alloc(); }
};

// The failure is logged, and the completion (or the end of the first run,
// with "Exact Timing") goes on: the client is freed, the run's figures are
// written and the next runs start.
TEST_F(EngineTest, AFailureWhileShowingTheFirstResponseIsLoggedAndTheTestGoesOn) {
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "shown at the end of the first run" : "shown at the first completion");
    // Each round gets a fresh failing window, and UseForm deletes the one before.
    UseForm(new FailingSourceForm);
    // The graph setting selects when the response is shown: at the end of the first run or at its
    // first completion.
    form->Checkshowgraph->setChecked(exact);
    // 2 users over 3 runs make the 6 answers counted in the footer.
    Settings(2, 3);
    RunTest();
    EXPECT_EQ(CountLog("Could not show the first response: out of memory"), 1);
    EXPECT_EQ(CountLog("START RUN: 3"), 1);
    EXPECT_EQ(CountLog("RUN DONE"), 3);
    EXPECT_EQ(CountLog("Average Results of this Run:"), 3);
    EXPECT_EQ(Foot(0), "Statuscodes: 200:6  ");
    ASSERT_NE(form->clientowner, nullptr);
    // Every client was freed, even the one whose display failed.
    EXPECT_EQ(form->clientowner->ComponentCount(), 0);
    EXPECT_TRUE(dialogs.errors.empty());
    const auto header = Lines(form->Memo2->toPlainText());
    ASSERT_FALSE(header.empty());
    // Only the source view fails, so the header view is still filled.
    EXPECT_EQ(header.front(), "HTTP/1.0 200 OK");
  }
}

// A body past 4 GiB, its length announced: the request ends when the server
// closes, without error, and the run counts every byte. ("temp.htm" cannot
// be made here, so nothing of it goes to the disk.)
TEST_F(EngineTest, BodyPastFourGiBIsReadToTheCloseAndCountedWhole) {
  programfolderoverride = "/dev/null/";
  testsupport::ScopedEnv data("XDG_DATA_HOME", "/dev/null/data");
  // 4 GiB plus 123 is 4294967419 bytes, a count past 32 bits.
  const std::uint64_t total = (std::uint64_t{4} << 30) + 123;
  server.SetDefault(Script()
                        .ReadRequest()
                        .Send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(total) + "\r\n\r\n")
                        .Stream("0123456789abcdef", total)
                        .Close());
  RunTest();
  const auto done = LogStartingWith("Request 1 Done: ");
  ASSERT_EQ(done.size(), 1u);
  // Status 200 and error 0: the close after the announced length ends the request normally.
  EXPECT_NE(done[0].find(" ms, StatusCode = 200, Error = 0"), std::string::npos) << done[0];
  EXPECT_EQ(Foot(0), "Statuscodes: 200:1  ");
  // The total is the full 64-bit count, with KB = 4294967419 / 1000 = 4294967.
  EXPECT_TRUE(LogHasPrefix("  Total Bytes: " + std::to_string(total) + " Bytes (" + std::to_string(total / 1000) +
                           " KB) (Throughput ~"));
  // An empty label marks a successful request.
  EXPECT_EQ(form->Series2->Label(0), "");
}

}  // namespace
