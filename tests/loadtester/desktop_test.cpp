// Brontavel2 used as a person uses it: the built program started on a
// desktop of the test's own, read through what a screen reader reads,
// worked with real pointer and keyboard events. Its pages come from a
// small server of the test's own, which also tells what was requested.
// Every case ends by closing the window as a desktop does: the program must
// still be running by then and end cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/desktop/desktop.h"
#include "tests/support/files.h"
#include "tests/support/page_server.h"
#include "tests/support/private_home.h"
#include "tests/support/wait.h"

namespace {

using desktop::Node;
using desktop::Query;
using desktop::State;

// "Time: " + whole milliseconds + " msec " and whatever follows.
bool IsTimeLine(const std::string& s) {
  const std::string head = "Time: ";
  if (s.compare(0, head.size(), head) != 0) return false;
  std::size_t i = head.size();
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > digits && s.compare(i, 6, " msec ") == 0;
}

// A page that is one link.
std::string LinkPage(const std::string& href, const std::string& title) {
  return "<html><head><title>" + title +
         "</title></head><body><h1><a href=\"" + href + "\">" + title + "</a></h1></body></html>";
}

class BrontavelOnADesktop : public ::testing::Test {
 protected:
  // What a case needs in place before the program starts.
  virtual void BeforeStart() {}

  void SetUp() override {
    BeforeStart();
    std::string why;
    ASSERT_TRUE(Desk.Start(why)) << why;
    StartProgram();
  }

  // A program start of its own, the splash gone and the main window shown.
  void StartProgram() {
    // The web engine's own library deletes some of its objects under another
    // size than it made them; the sanitizer cannot be told to pass over one
    // library for that check, so the check is off for this program. Leaks
    // are checked, against the tests' list of system libraries
    // (LSAN_OPTIONS comes with the environment). Qt Quick draws the pages
    // in software, and the window system's link to OpenGL is not loaded at
    // all: the system's software OpenGL driver leaves blocks behind and is
    // unloaded before the leak check, so its leaks would show under no
    // library's name, and no suppression could tell them from ours (the
    // window system's probe for OpenGL loads it even for software pages).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "new_delete_type_mismatch=0";
    std::vector<std::string> env{"QT_QUICK_BACKEND=software", "QT_XCB_GL_INTEGRATION=none"};
    // With OpenGL, as on a person's display, the leak check is off: it
    // could not tell the driver's blocks from ours (above).
    if (WithOpenGL) {
      env.clear();
      options += ":detect_leaks=0";
    }
    // The sanitizer keeps freed blocks aside for a while, which a case that
    // weighs the program's memory must not count.
    if (FreedAtOnce) options += ":quarantine_size_mb=0";
    env.push_back("ASAN_OPTIONS=" + options);
    App = std::make_unique<desktop::Program>(Desk, BRONTAVEL_PATH, std::vector<std::string>{}, Home.Path("program"),
                                             env);
    // The splash goes by itself; then the main window.
    std::optional<Node> main = Desk.Find({"frame", "Brontavel V3.04"});
    ASSERT_TRUE(main.has_value()) << "no main window";
    Main = *main;
  }

  // Whatever the case did, the program is still there, and it ends cleanly
  // when its window is closed.
  void CloseAndExpectCleanEnd() {
    ASSERT_TRUE(App->Running()) << "the program ended by itself: " << App->WaitExit(desktop::Ms(0)).value_or(-1);
    std::optional<unsigned long> w = Desk.WaitForWindow("Brontavel V3.04");
    ASSERT_TRUE(w.has_value());
    Desk.AskToClose(*w);
    std::optional<int> rc = App->WaitExit();
    ASSERT_TRUE(rc.has_value()) << "still running after the close";
    EXPECT_EQ(*rc, 0);
  }

  // The program draws through OpenGL where the display has it.
  bool WithOpenGL = false;
  bool FreedAtOnce = false;

  Node Button(const std::string& name) { return Desk.Need({"push button", name}, Main); }
  void ClickButton(const std::string& name) { Desk.Click(Desk.Extents(Button(name))); }
  void ClickTab(const std::string& name) { Desk.Click(Desk.Extents(Desk.Need({"page tab", name}, Main))); }
  // The link of a LinkPage shown in the browser of that name, clicked
  // where the page shows it, its heading's first letters, once the page is
  // drawn there. The engine's pages do not reach the reader here: the page
  // is there when the top left of its view, where the link goes, shows more
  // than an empty area (the view's edges may lie under its tab's frame).
  void ClickLink(const std::string& browser) {
    desktop::Rect view = Desk.Extents(Desk.Need({"", browser}, Main));
    ASSERT_FALSE(view.Empty()) << browser;
    const desktop::Rect corner{view.x + 4, view.y + 4, view.w / 2, view.h / 2};
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Desk.ShowsContent(corner); },
                                       static_cast<int>(desktop::kPatience.count())))
        << "no page shows in " << browser;
    Desk.ClickAt(view.x + 20, view.y + 30);
  }
  // The URL edit of the tab on the screen (the three are named alike).
  Node UrlEdit() { return Desk.Need({"text", "URL to test:"}, Main); }

  std::string WaitForText(const Node& n, const std::string& want) {
    return Desk.WaitForReading(
        n, [this](const Node& x) { return Desk.Text(x); }, [&](const std::string& s) { return s == want; });
  }
  // A label whose text begins with `start`, once it shows.
  std::string WaitForLabel(const std::string& start, const std::function<bool(const std::string&)>& ok) {
    std::string last;
    testsupport::WaitUntil(
        [&] {
          std::optional<Node> n = Desk.Find({"label", start, true}, desktop::Ms(0), Main);
          last = n ? n->name : std::string();
          return n && ok(last);
        },
        static_cast<int>(desktop::kPatience.count()));
    return last;
  }

  testsupport::PrivateHome Home{"brontavel-desktop"};
  testsupport::PageServer Server;
  desktop::Desktop Desk;
  std::unique_ptr<desktop::Program> App;
  Node Main;
};

// The browse tab: an address typed and gone to, a link in the page
// followed by a click (the page gets the focus), Back, and Stop while a
// page is still loading.
TEST_F(BrontavelOnADesktop, BrowsesFollowsALinkGoesBackAndStops) {
  Server.Page("/start.htm", "text/html", LinkPage("/next.htm", "start"));
  Server.Page("/next.htm", "text/html", "<html><body><p>the next page</p></body></html>");
  Server.Page("/held.htm", "text/html", "<html><body>held</body></html>");
  Server.Hold("/held.htm");

  Desk.TypeInto(UrlEdit(), Server.Url("/start.htm"));
  ClickButton("Go to URL");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/start.htm") == 1; }));
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");

  // A click into the page: the view takes the focus and follows the link.
  ClickLink("WebBrowser2");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/next.htm") == 1; }));
  EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/next.htm")), Server.Url("/next.htm"));
  ASSERT_TRUE(App->Running());

  ClickButton("Back");
  EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/start.htm")), Server.Url("/start.htm"));

  // Stop while the server holds the page: the load is given up and the
  // status says so; the page's late answer brings no "Done".
  Desk.TypeInto(UrlEdit(), Server.Url("/held.htm"));
  ClickButton("Go to URL");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/held.htm") == 1; }));
  const std::string loading = "Status: Loading " + Server.Url("/held.htm");
  EXPECT_EQ(WaitForLabel("Status: ", [&](const std::string& s) { return s == loading; }), loading);
  ClickButton("Stop");
  auto canceled = [](const std::string& s) { return s == "Status: Canceled"; };
  EXPECT_EQ(WaitForLabel("Status: ", canceled), "Status: Canceled");
  Server.Release("/held.htm");
  testsupport::PumpFor(2000);
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string&) { return true; }), "Status: Canceled");

  CloseAndExpectCleanEnd();
}

// The load test tab: a short test against the server, the chart copied
// from its right-click menu, the results view with "Show HTML-Results in
// Browser" on (a click on a link of the first response follows it), the
// view gone with it off (what its page then goes to is refused) and back
// with it on, and the settings written when the window closes.
TEST_F(BrontavelOnADesktop, RunsALoadTestCopiesTheGraphUsesTheResultsViewAndKeepsTheSettings) {
  // The results view shows the first response from a local file: its link
  // names the server.
  Server.Page("/load.htm", "text/html", LinkPage(Server.Url("/first.htm"), "load"));
  // Once the server lets its image through (the view hidden by then), the
  // page fetches another image and then goes to another page by itself.
  const std::string go = "new Image().src='" + Server.Url("/after.png") + "';location.href='" +
                         Server.Url("/refused.htm") + "';";
  std::string first = LinkPage(Server.Url("/second.htm"), "first");
  first.insert(first.find("</body>"), "<img src=\"" + Server.Url("/gate.png") + "\" onload=\"" + go +
                                          "\" onerror=\"" + go + "\">");
  Server.Page("/first.htm", "text/html", first);
  Server.Page("/gate.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8));
  Server.Page("/after.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8));
  Server.Page("/refused.htm", "text/html", "<html><body>refused</body></html>");
  Server.Hold("/gate.png");
  Server.Page("/second.htm", "text/html", "<html><body>second</body></html>");

  ClickTab("2nd: Load Test The Server!");
  Desk.TypeInto(UrlEdit(), Server.Url("/load.htm"));
  Desk.TypeInto(Desk.Need({"spin box", "Number of Users:"}, Main), "3");
  ClickButton("Start Test");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/load.htm") == 3; }));
  Node start = Button("Start Test");
  EXPECT_EQ(Desk.WaitForReading(
                start, [this](const Node& n) { return Desk.Has(n, State::Enabled) ? "enabled" : "disabled"; },
                [](const std::string& s) { return s == "enabled"; }),
            "enabled")
      << "the test did not end";
  Node results = Desk.Need({"text", "Results", false, true}, Main);
  const std::string text = Desk.Text(results);
  EXPECT_NE(text.find(Server.Url("/load.htm")), std::string::npos) << text;

  // Right-click on the timing chart, Copy Graph: the clipboard holds an image.
  Desk.Click(Desk.Extents(Desk.Need({"", "Chart1"}, Main)), 3);
  std::optional<Node> copy = Desk.Find({"menu item", "Copy Graph"});
  ASSERT_TRUE(copy.has_value()) << "no menu";
  Desk.Click(Desk.Extents(*copy));
  std::string png;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    png = Desk.ClipboardData("image/png");
    return !png.empty();
  })) << "clipboard: " << ::testing::PrintToString(Desk.ClipboardTargets());
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The results view loads the first response when it first shows; a
  // click on its link gives the page the focus and follows the link: the
  // box is on.
  ClickTab("Browserview (1st Req.)");
  std::optional<Node> view = Desk.Find({"", "WebBrowser_V11"}, desktop::kPatience, Main);
  ASSERT_TRUE(view.has_value());
  const desktop::Rect place = Desk.Extents(*view);
  ClickLink("WebBrowser_V11");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/first.htm") == 1; }))
      << ::testing::PrintToString(Server.Paths());
  ASSERT_TRUE(App->Running());

  // The box off: the view goes, and with no test running the page's own
  // navigation is refused. The image it fetches first shows that it got
  // there; the refused page gets its time to come.
  Node box = Desk.Need({"check box", "Show HTML-Results in Browser"}, Main);
  Desk.Click(Desk.Extents(box));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return !Desk.Find({"", "WebBrowser_V11"}, desktop::Ms(0), Main).has_value(); }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/gate.png") == 1; }));
  Server.Release("/gate.png");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/after.png") == 1; }))
      << ::testing::PrintToString(Server.Paths());
  EXPECT_FALSE(testsupport::WaitUntil([&] { return Server.CountOf("/refused.htm") > 0; }, 5000))
      << ::testing::PrintToString(Server.Paths());
  // On again: the view is back where it was, with the page it went to, and
  // its link is followed again.
  Desk.Click(Desk.Extents(box));
  view = Desk.Find({"", "WebBrowser_V11"}, desktop::kPatience, Main);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(Desk.Extents(*view).y, place.y);
  ClickLink("WebBrowser_V11");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/second.htm") == 1; }))
      << ::testing::PrintToString(Server.Paths());

  CloseAndExpectCleanEnd();
  const std::string ini = testsupport::ReadFile(Home.ConfigDir() + "/brontavel2.ini");
  EXPECT_NE(ini.find("URLEdit=" + Server.Url("/load.htm") + "\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("requests=3\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("showbrowser=1\n"), std::string::npos) << ini;
}

// The download tab: a page's complete reload timed, and a load aborted
// while the server still holds the page.
TEST_F(BrontavelOnADesktop, TimesADownloadAndAbortsOne) {
  Server.Page("/dl.htm", "text/html", "<html><body><img src=\"/dot.png\">timed</body></html>");
  Server.Page("/dot.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8));
  Server.Page("/slow.htm", "text/html", "<html><body>slow</body></html>");
  Server.Hold("/slow.htm");

  ClickTab("3rd: Measure Client's Download Time!");
  Desk.TypeInto(UrlEdit(), Server.Url("/dl.htm"));
  ClickButton("Start Test");
  // The first load, then the complete reload from the server.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/dl.htm") == 2; }));
  const std::string time = WaitForLabel("Time: ", IsTimeLine);
  EXPECT_TRUE(IsTimeLine(time)) << time;

  Desk.TypeInto(UrlEdit(), Server.Url("/slow.htm"));
  ClickButton("Start Test");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/slow.htm") == 1; }));
  ClickButton("Abort Test");
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Canceled"; }),
            "Status: Canceled");
  // The time line is emptied: no "Time: " label shows any more.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return !Desk.Find({"label", "Time: ", true}, desktop::Ms(0), Main).has_value(); }));
  Server.Release("/slow.htm");

  CloseAndExpectCleanEnd();
}

// Pages behind a login: the program asks in a dialog of its own, naming
// the site and the realm, with the password masked. On the browse tab the
// typed login opens the page; on the download tab Cancel ends the load as
// a failed one. The server never gets a login with empty credentials,
// and gets the typed one as typed.
TEST_F(BrontavelOnADesktop, AsksForALoginAndSendsOnlyWhatWasTyped) {
  const std::string kUserSecret = "Basic dXNlcjpzZWNyZXQ=";  // "user:secret"
  Server.Page("/members/index.htm", "text/html", "<html><body>members</body></html>");
  Server.RequireLogin("/members/index.htm", "Members", kUserSecret);
  Server.Page("/staff/index.htm", "text/html", "<html><body>staff</body></html>");
  Server.RequireLogin("/staff/index.htm", "Staff", kUserSecret);
  const std::string site = Server.Url("");

  Desk.TypeInto(UrlEdit(), Server.Url("/members/index.htm"));
  ClickButton("Go to URL");
  std::optional<Node> asked = Desk.Find({"dialog", "Login"});
  ASSERT_TRUE(asked.has_value()) << "no login asked for; the server got "
                                 << ::testing::PrintToString(Server.Authorizations("/members/index.htm"));
  Node login = *asked;
  Desk.Need({"label", "The site " + site + " asks for a user name and password for \"Members\"."}, login);
  Node user = Desk.Need({"text", "User name:"}, login);
  Node password = Desk.Need({"text", "Password:"}, login);
  Desk.TypeInto(user, "user");
  Desk.TypeInto(password, "secret");
  // The name reads as typed, the password not at all.
  EXPECT_EQ(Desk.Text(user), "user");
  EXPECT_EQ(Desk.Text(password).find("secret"), std::string::npos) << Desk.Text(password);
  Desk.Click(Desk.Extents(Desk.Need({"push button", "OK"}, login)));
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");
  EXPECT_EQ(Server.Authorizations("/members/index.htm"), (std::vector<std::string>{"", kUserSecret}));

  ClickTab("3rd: Measure Client's Download Time!");
  const std::string staff = Server.Url("/staff/index.htm");
  Desk.TypeInto(UrlEdit(), staff);
  ClickButton("Start Test");
  login = Desk.Need({"dialog", "Login"});
  Desk.Need({"label", "The site " + site + " asks for a user name and password for \"Staff\"."}, login);
  Desk.Click(Desk.Extents(Desk.Need({"push button", "Cancel"}, login)));
  const std::string failed = "Status: Could not load " + staff + ": The login was canceled";
  EXPECT_EQ(WaitForLabel("Status: ", [&](const std::string& s) { return s == failed; }), failed);
  // Nothing was timed: no page came.
  EXPECT_EQ(WaitForLabel("Time: ", [](const std::string& s) { return s == "Time: 0ms"; }), "Time: 0ms");
  EXPECT_EQ(Server.Authorizations("/staff/index.htm"), std::vector<std::string>{""});
  EXPECT_FALSE(Desk.Find({"dialog", "Login"}, desktop::Ms(0)).has_value());

  CloseAndExpectCleanEnd();
}

// An address the server answers as a download, on the browse tab and on
// the download tab: the load ends, the status line says the address is a
// download that was not shown, and nothing is saved.
TEST_F(BrontavelOnADesktop, SaysADownloadWasNotShownAndSavesNothing) {
  Server.Page("/files/report.csv", "text/csv", "a,b\r\n1,2\r\n", "200 OK",
              "Content-Disposition: attachment; filename=\"report.csv\"\r\n");
  const std::string url = Server.Url("/files/report.csv");
  const std::string said = "Status: " + url + " is a download and was not shown";

  Desk.TypeInto(UrlEdit(), url);
  ClickButton("Go to URL");
  EXPECT_EQ(WaitForLabel("Status: ", [&](const std::string& s) { return s == said; }), said);

  ClickTab("3rd: Measure Client's Download Time!");
  Desk.TypeInto(UrlEdit(), url);
  ClickButton("Start Test");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/files/report.csv") == 2; }));
  EXPECT_EQ(WaitForLabel("Status: ", [&](const std::string& s) { return s == said; }), said);
  EXPECT_EQ(WaitForLabel("Time: ", [](const std::string& s) { return s == "Time: 0ms"; }), "Time: 0ms");

  CloseAndExpectCleanEnd();
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Home.Top())) {
    if (e.path().filename().string().find("report") != std::string::npos) saved.push_back(e.path().string());
  }
  EXPECT_TRUE(saved.empty()) << ::testing::PrintToString(saved);
}

// Closed under a file-size limit smaller than its settings file: saving
// the settings fails as on a full disk, which the program says, and it
// ends by itself, not by the limit's signal; the old settings stay whole.
class BrontavelUnderAFileSizeLimit : public BrontavelOnADesktop {
 protected:
  void BeforeStart() override {
    std::string ini = "[Data]\nURLEdit=http://127.0.0.1/old.htm\nusername=\nagent=\nProxy=\nPort=\n";
    for (int i = 0; ini.size() < 2000; ++i) ini += "kept" + std::to_string(i) + "=an older setting\n";
    testsupport::WriteFile(IniPath, ini);
    Old = ini;
  }
  const std::string IniPath = Home.ConfigDir() + "/brontavel2.ini";
  std::string Old;
};

TEST_F(BrontavelUnderAFileSizeLimit, SavingTheSettingsFailsAndTheOldOnesStay) {
  Server.Page("/new.htm", "text/html", "<html><body>new</body></html>");
  Desk.TypeInto(UrlEdit(), Server.Url("/new.htm"));
  ClickButton("Go to URL");
  ASSERT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");
  rlimit small{100, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(App->Pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  std::optional<unsigned long> w = Desk.WaitForWindow("Brontavel V3.04");
  ASSERT_TRUE(w.has_value());
  Desk.AskToClose(*w);
  std::optional<Node> said = Desk.Find({"label", "Unable to write to " + IniPath});
  EXPECT_TRUE(said.has_value()) << "no error shown";
  if (said) Desk.Click(Desk.Extents(Desk.Need({"push button", "OK"})));
  std::optional<int> rc = App->WaitExit();
  ASSERT_TRUE(rc.has_value()) << "still running after the close";
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(testsupport::ReadFile(IniPath) == Old) << testsupport::ReadFile(IniPath);
}

// Pages the server answers with an error status and a page of its own:
// the browse tab shows one as done, and the download tab times the
// complete reload of the other, which the server sees come.
TEST_F(BrontavelOnADesktop, TimesAndShowsAPageAnsweredWithAnErrorStatus) {
  Server.Page("/missing.htm", "text/html", "<html><body><img src=\"/dot.png\">missing</body></html>",
              "404 Not Found");
  Server.Page("/broken.htm", "text/html", "<html><body><img src=\"/dot.png\">broken</body></html>",
              "500 Internal Server Error");
  Server.Page("/dot.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8));

  Desk.TypeInto(UrlEdit(), Server.Url("/missing.htm"));
  ClickButton("Go to URL");
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/dot.png") == 1; }));

  ClickTab("3rd: Measure Client's Download Time!");
  Desk.TypeInto(UrlEdit(), Server.Url("/broken.htm"));
  ClickButton("Start Test");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf("/broken.htm") == 2; }))
      << ::testing::PrintToString(Server.Paths());
  const std::string time = WaitForLabel("Time: ", IsTimeLine);
  EXPECT_TRUE(IsTimeLine(time)) << time;
  EXPECT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");

  CloseAndExpectCleanEnd();
}

// A figure of the program's memory from /proc ("VmRSS", "VmHWM"), in kB.
long MemoryFigure(pid_t pid, const std::string& name) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

// A first response of 200 MiB: the run ends, the results give its size, and
// the program's memory at its peak grows by far less than the response (it
// is read in pieces for the source view, never whole); Start Test runs again.
class BrontavelWeighed : public BrontavelOnADesktop {
 protected:
  void BeforeStart() override { FreedAtOnce = true; }
};

TEST_F(BrontavelWeighed, RunsALoadTestOnAFirstResponseOfHundredsOfMegabytes) {
  const std::string line = "<p>one line of a large page</p>\r\n";
  std::string body;
  body.reserve((200u << 20) + line.size());
  while (body.size() < (200u << 20)) body += line;
  Server.Page("/large.htm", "text/html", body);
  Server.Page("/small.htm", "text/html", "<html><body>small</body></html>");
  const std::string size = std::to_string(body.size());
  body = std::string();

  ClickTab("2nd: Load Test The Server!");
  Node start = Button("Start Test");
  auto runTest = [&](const std::string& path, int count) {
    ClickButton("Start Test");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Server.CountOf(path) == count; }))
        << ::testing::PrintToString(Server.Paths());
    EXPECT_EQ(Desk.WaitForReading(
                  start, [this](const Node& n) { return Desk.Has(n, State::Enabled) ? "enabled" : "disabled"; },
                  [](const std::string& s) { return s == "enabled"; }),
              "enabled")
        << "the test did not end";
    return Desk.Text(Desk.Need({"text", "Results", false, true}, Main));
  };
  // A first test starts what every test uses (the results browser among it).
  Desk.TypeInto(Desk.Need({"spin box", "Number of Users:"}, Main), "1");
  Desk.TypeInto(UrlEdit(), Server.Url("/small.htm"));
  runTest("/small.htm", 1);

  Desk.TypeInto(UrlEdit(), Server.Url("/large.htm"));
  // The peak so far forgotten, so that the large test sets the next one.
  const pid_t pid = App->Pid();
  ASSERT_EQ(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm"), "Brontavel2\n");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long before = MemoryFigure(pid, "VmRSS");
  ASSERT_GT(before, 0);
  for (int test = 1; test <= 2; ++test) {
    SCOPED_TRACE("test " + std::to_string(test));
    const std::string results = runTest("/large.htm", test);
    EXPECT_NE(results.find("Number of Bytes in Result: " + size + " Bytes (1st Request)"), std::string::npos)
        << results;
    const long peak = MemoryFigure(pid, "VmHWM");
    EXPECT_LT(peak - before, 100L << 10) << "peak " << peak << " kB from " << before << " kB";
  }
  CloseAndExpectCleanEnd();
}

// Input into a page, then the window's close: the first close ends the
// program and writes the settings, whatever was done in the page. Each way
// is tried in several program starts of its own.
class FirstClose : public BrontavelOnADesktop {
 protected:
  void SetUp() override {
    BrontavelOnADesktop::SetUp();
    Server.Page("/start.htm", "text/html", LinkPage("/next.htm", "start"));
    Server.Page("/next.htm", "text/html", LinkPage("/start.htm", "next"));
  }

  // `input` in each start, then the close; the settings then keep `url` as
  // the URL to test.
  void EndsTheProgramAfter(const std::function<void()>& input, const std::string& url) {
    const std::string ini = Home.ConfigDir() + "/brontavel2.ini";
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      if (start > 1) StartProgram();
      input();
      ASSERT_TRUE(App->Running()) << "the program ended by itself";
      std::filesystem::remove(ini);
      std::optional<unsigned long> w = Desk.WaitForWindow("Brontavel V3.04");
      ASSERT_TRUE(w.has_value());
      Desk.AskToClose(*w);
      std::optional<int> rc = App->WaitExit();
      if (!rc) Desk.Screenshot(::testing::TempDir() + "/brontavel-first-close.png");
      ASSERT_TRUE(rc.has_value()) << "still running after the first close";
      EXPECT_EQ(*rc, 0);
      const std::string written = testsupport::ReadFile(ini);
      EXPECT_NE(written.find("URLEdit=" + url + "\n"), std::string::npos) << written;
    }
  }

  // The browse tab on the start page, its link followed.
  void BrowseToNext() {
    Desk.TypeInto(UrlEdit(), Server.Url("/start.htm"));
    ClickButton("Go to URL");
    WaitForLabel("Status: ", Done);
    ClickLink("WebBrowser2");
    EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/next.htm")), Server.Url("/next.htm"));
    WaitForLabel("Status: ", Done);
  }
  // The page's right-click menu, opened at the pointer, and a click on its
  // item in that row (Back, Forward, Reload...).
  void ClickMenuItem(int row) {
    const desktop::Rect view = Desk.Extents(Desk.Need({"", "WebBrowser2"}, Main));
    const int x = view.x + 100, y = view.y + 100;
    Desk.ClickAt(x, y, 3);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Desk.ShowsContent({x + 2, y + 2, 60, 40}); }));
    Desk.ClickAt(x + 40, y + 10 + 22 * row);
  }
  static bool Done(const std::string& s) { return s == "Status: Done"; }

  static constexpr int kStarts = 3;
};

TEST_F(FirstClose, AfterBackInThePagesMenuAndEscape) {
  EndsTheProgramAfter(
      [&] {
        BrowseToNext();
        ClickMenuItem(0);
        EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/start.htm")), Server.Url("/start.htm"));
        Desk.Key("Escape");
      },
      Server.Url("/start.htm"));
}

TEST_F(FirstClose, AfterForwardInThePagesMenuAndEscape) {
  EndsTheProgramAfter(
      [&] {
        BrowseToNext();
        ClickButton("Back");
        EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/start.htm")), Server.Url("/start.htm"));
        WaitForLabel("Status: ", Done);
        ClickMenuItem(1);
        EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/next.htm")), Server.Url("/next.htm"));
        Desk.Key("Escape");
      },
      Server.Url("/next.htm"));
}

// The close comes half a second after the keys, the page still busy.
TEST_F(FirstClose, AfterALinkClickAndEscape) {
  EndsTheProgramAfter(
      [&] {
        Desk.TypeInto(UrlEdit(), Server.Url("/start.htm"));
        ClickButton("Go to URL");
        WaitForLabel("Status: ", Done);
        ClickLink("WebBrowser2");
        Desk.Key("Escape");
        testsupport::PumpFor(500);
      },
      Server.Url("/next.htm"));
}

// The test waits for its second run when the window closes.
TEST_F(FirstClose, AfterAClickIntoTheResultsViewDuringATest) {
  EndsTheProgramAfter(
      [&] {
        ClickTab("2nd: Load Test The Server!");
        Desk.TypeInto(UrlEdit(), Server.Url("/start.htm"));
        Desk.TypeInto(Desk.Need({"spin box", "Number of Runs:"}, Main), "2");
        Desk.TypeInto(Desk.Need({"spin box", "Wait per Run (s):"}, Main), "600");
        // The results show while the test runs only with the graphs shown.
        Node exact = Desk.Need({"check box", "Exact Timing / Hide Graphs"}, Main);
        if (Desk.Has(exact, State::Checked)) Desk.Click(Desk.Extents(exact));
        ClickButton("Start Test");
        ClickTab("Browserview (1st Req.)");
        ClickLink("WebBrowser_V11");
      },
      Server.Url("/start.htm"));
}

// With OpenGL, as on a person's display, the engine draws pages through the
// window's OpenGL surface. A window made without one was destroyed and made
// again at its first page, and a close sent to the window as it was shown
// (by the desktop, or by anything that found it earlier) was lost: the first
// close did nothing and the settings were not written.
class BrontavelWithOpenGL : public BrontavelOnADesktop {
 protected:
  void BeforeStart() override { WithOpenGL = true; }
};

TEST_F(BrontavelWithOpenGL, TheWindowShownIsTheOneThatClosesAfterTheFirstPage) {
  Server.Page("/start.htm", "text/html", LinkPage("/next.htm", "start"));
  Server.Page("/next.htm", "text/html", LinkPage("/start.htm", "next"));
  std::optional<unsigned long> shown = Desk.WaitForWindow("Brontavel V3.04");
  ASSERT_TRUE(shown.has_value());
  Desk.TypeInto(UrlEdit(), Server.Url("/start.htm"));
  ClickButton("Go to URL");
  ASSERT_EQ(WaitForLabel("Status: ", [](const std::string& s) { return s == "Status: Done"; }), "Status: Done");
  ClickLink("WebBrowser2");
  EXPECT_EQ(WaitForText(UrlEdit(), Server.Url("/next.htm")), Server.Url("/next.htm"));
  EXPECT_EQ(Desk.WaitForWindow("Brontavel V3.04"), shown) << "the window was made again";

  const std::string ini = Home.ConfigDir() + "/brontavel2.ini";
  std::filesystem::remove(ini);
  Desk.AskToClose(*shown);
  std::optional<int> rc = App->WaitExit();
  if (!rc) Desk.Screenshot(::testing::TempDir() + "/brontavel-opengl-close.png");
  ASSERT_TRUE(rc.has_value()) << "still running after the first close";
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(testsupport::ReadFile(ini).find("URLEdit=" + Server.Url("/next.htm") + "\n"), std::string::npos)
      << testsupport::ReadFile(ini);
}

}  // namespace
