// The run engine of the load tester window: "Start Test", the runs and their
// clients, each request's completion with its statistics and chart points,
// the header, data and redirect logging, and the abort.
#include "loadtester/HttpAsy1Engine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "loadtester/BrowserText.h"
#include "loadtester/HttpAsy1.h"
#include "loadtester/RunText.h"
#include "loadtester/splash.h"
#include "platform/fs/fs.h"
#include "platform/messaging/messaging.h"
#include "platform/qt/qtext.h"
#include "platform/sysutils/sysutils.h"
#include "platform/ui/dialogs.h"

using plat::FromQ;
using plat::ToQ;

// Tick taken at Start Test. Chart x values are each request's start stamp minus this, so every run
// of one test shares one time axis: a request stamped 1500 ms after the start plots at x=1500.
std::int64_t teststartms = 0;
// Tick at which the current run began. EndRun measures the run as endstamp minus this, and the
// first run's time-to-first-byte results line is measured from it.
std::int64_t runstart = 0;
// Body bytes counted in the current run, reset at each run's start; while it is zero, the next
// data chunk also logs a time-to-first-byte line.
std::int64_t runbytes = 0;
// File that the first client of the first run writes its body into. It is freed at that client's
// completion or by DetachClients, so non-null means the first response is still arriving.
plat::TFileStream* tempstream = nullptr;
// When non-empty, ProgramFolder returns this in place of the executable's folder.
std::string programfolderoverride;

namespace {

// Truncated at Start Test, given one line per first-run response in completion order, then read
// back a line per user in later runs.
const char* const kCookieFile = "cookies.txt";

std::string Str(std::int64_t v) { return std::to_string(v); }

// The program's folder with its trailing separator (empty when unknown).
std::string ProgramFolder() {
  if (!programfolderoverride.empty()) return programfolderoverride;
  std::string exe = plat::ExeName();
  // Only '/' is searched: "/opt/lt/app" gives "/opt/lt/", and a path without '/' gives an empty
  // folder, which the temp.htm search skips.
  std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

// The text views show lines; CR LF and lone CR become their line breaks.
QString ViewText(const std::string& s) {
  // Trace: "a\r\nb\rc" becomes "a\nb\nc"; a lone LF passes unchanged.
  std::string t;
  t.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      t += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      t += s[i];
    }
  }
  return ToQ(t);
}

// Null for any sender that is not a client; each handler then ignores the event.
mythttpcli* AsClient(plat::TObject* sender) { return dynamic_cast<mythttpcli*>(sender); }

// What went wrong, in a few words for the log.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    // Rethrown only to pick the matching catch; every branch returns text, so nothing escapes.
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The per-user data folder with its trailing separator, the second place tried for temp.htm.
std::string EngineDataFolder() {
  std::string dir = plat::DataFolder() + "/brontavel2/";
  // A folder that cannot be made shows as the file that cannot be saved.
  plat::ForceDirectories(dir);
  return dir;
}

std::string THttpAsyForm::replacestr(const std::string& source, const std::string& pattern,
                                     const std::string& replacement) {
  // Lets the engine call the substitution through the window; the work is done in runtext.
  return runtext::replacestr(source, pattern, replacement);
}

// ---- log and results --------------------------------------------------------------

// Lines reach the view in batches, once control is back in the event loop:
// the view lays itself out again for every append, which would cost as much
// as the rest of the engine's work together. The stamp is taken at once.
void THttpAsyForm::log(const std::string& text) {
  // Only the first line of a batch queues a flush: an empty buffer means none is queued, so a
  // burst of log calls costs one append.
  if (logpending.empty()) QTimer::singleShot(0, this, [this] { FlushLog(); });
  logpending += runtext::NowText();
  logpending += ": ";
  logpending += text;
  logpending += '\n';
}

void THttpAsyForm::FlushLog() {
  if (logpending.empty()) return;
  // The final '\n' is dropped because appendPlainText starts its own paragraph; keeping it would
  // leave a blank line after every batch.
  logpending.pop_back();
  DisplayMemo->appendPlainText(ViewText(logpending));
  logpending.clear();
}

void THttpAsyForm::logdata(const std::string& text) { logdata(text, false); }

void THttpAsyForm::logdata(const std::string& text, bool bold) {
  QTextDocument* doc = datamemo->document();
  QTextCursor c(doc);
  c.movePosition(QTextCursor::End);
  QTextCharFormat f;
  f.setFontWeight(bold ? QFont::Bold : QFont::Normal);
  QTextCharFormat plain;
  plain.setFontWeight(QFont::Normal);
  // An empty document takes the text in its existing first block; otherwise a new block is opened
  // so entries never share a line.
  if (!doc->isEmpty()) c.insertBlock();
  c.insertText(ViewText(text), f);
  // Each entry is followed by a line holding one normal-weight space, which spaces the entries
  // apart.
  c.insertBlock();
  c.insertText(QStringLiteral(" "), plain);
}

// ---- errors that must not interrupt a handler half-way -------------------------------

// "cookies.txt" trouble is logged at once and shown when the handler that met
// it has finished, so that the message box's own event loop never runs inside
// the start loop or half-way through a completion.
void THttpAsyForm::ReportEngineError(const std::string& message) {
  log(message);
  // Only the first message waits for the box; later ones are logged but not shown again before the
  // next flush.
  if (pendingerror.empty()) pendingerror = message;
}

void THttpAsyForm::FlushEngineErrors() {
  if (pendingerror.empty()) return;
  std::string m;
  // pendingerror is emptied before the box opens, so a report made while the box's event loop runs
  // is kept for the next flush.
  m.swap(pendingerror);
  plat::ShowApplicationError(m);
}

void THttpAsyForm::DetachClients() {
  // Stopped first so that no wait tick can start a new run while the clients are being freed.
  if (Timer1) Timer1->stop();
  std::vector<mythttpcli*> clients;
  // The list is emptied before any client is freed, so nothing reading activeclients meets a freed
  // pointer.
  clients.swap(activeclients);
  for (mythttpcli* c : clients) {
    // Handlers and the received stream are cleared before Free, so any event raised while a client
    // is destroyed reaches neither the window nor the file stream freed below.
    c->OnRequestDone = nullptr;
    c->OnHeaderData = nullptr;
    c->OnDocData = nullptr;
    c->OnLocationChange = nullptr;
    c->RcvdStream = nullptr;
    plat::Free(c);
  }
  if (tempstream) plat::FreeAndNil(tempstream);
  // Both are nulled, so a later Start Test creates a fresh owner and temp file.
  if (clientowner) plat::FreeAndNil(clientowner);
}

// ---- Start Test ----------------------------------------------------------------------

void THttpAsyForm::ExecButtonClick() {
  // A tick left over from an earlier test's wait would start a run of its own.
  Timer1->stop();

  SetStatusText(0, "Starting...");
  Memo1->clear();
  Memo2->clear();
  ramps->Clear();
  preverrors = 0;
  ramps2->Clear();

  // Read once for this setup; startsimultrun and EndRun read the spin edits again for each run.
  const std::int64_t users = SpinEdit1->Value();
  const std::int64_t runs = SpinEdit2->Value();
  const std::int64_t wait = SpinEdit3->Value();
  if (users > 100)
    plat::ShowMessage(
        "Please remember: With more than 100 concurrent users the time measurement may not be exact "
        "(depending on the client machine performance), select fewer users for exact timing!");

  runbytes = 0;
  // Checked means the graph is hidden during the test; EndRun of the last run or the abort shows
  // it again.
  const bool hide = Checkshowgraph->isChecked();
  Chart1->setVisible(!hide);
  PageControl1->setVisible(!hide);
  Panel3->repaint();

  userabort = false;
  avgsum = 0;
  runsaveraged = 0;
  // Run 0 is the first run: writing cookies.txt, temp.htm and the first-byte results line all
  // depend on it.
  runindex = 0;

  Chart1->Title()->Clear();
  Chart2->Title()->Clear();
  Chart1->LeftAxis()->SetAutomatic(true);
  Chart1->LeftAxis()->SetMinimum(0);
  Chart1->LeftAxis()->SetAutomaticMaximum(true);
  Chart1->BottomAxis()->SetTitle("start time |ms|");

  const std::string url = FromQ(URLEdit->text());
  const std::string u = runtext::TitleUrl(url);
  Chart1->Title()->Add("Load test: " + u);
  // In ramp mode both titles are replaced; Chart2 is titled only in this mode.
  if (Ramp->isChecked()) {
    Chart1->Title()->Clear();
    Chart2->Title()->Clear();
    Chart1->Title()->Add("Ramp test: " + u);
    Chart2->Title()->Add("Ramp test: " + u);
  }

  runtext::TestSettings ts;
  ts.users = users;
  ts.runs = runs;
  ts.wait = wait;
  ts.ramp = Ramp->isChecked();
  ts.useusername = useusername->isChecked();
  ts.username = FromQ(username->text());
  const std::string s = runtext::SettingsText(ts);
  const std::string proxytext = FromQ(proxy->text()) + ":" + FromQ(port->text());
  const std::string agenttext = FromQ(agent->currentText());

  Chart1->Foot()->Clear();
  Chart1->Foot()->Add("green=ok, red=error, white=timeout");
  Chart1->Foot()->Add(checkproxy->isChecked() ? s + " - using proxy: " + proxytext : s);
  Chart1->Foot()->Add("Average times:");

  // Log lines of an earlier test that were queued but not yet flushed are dropped with the view.
  logpending.clear();
  DisplayMemo->clear();
  datamemo->clear();

  log("Server Load Test Logfile (by Brontavel Version " + versionstr + ")");
  logdata("Server Load Test Results (by Brontavel Version " + versionstr + ")");
  log("Tested URL: " + url);
  logdata("Tested URL: " + url, true);
  log(" ");
  log("Settings: " + s);
  log("Settings: Proxy: " + proxytext);
  log("Settings: User Agent: " + agenttext);
  logdata("Settings: " + s);
  log("Settings: User Agent: " + agenttext);
  log("Test is started");
  logdata("Test run on " + runtext::NowText());
  log(std::string(52, '-'));

  teststartms = plat::TickMs();

  Series1->Clear();
  Series2->Clear();
  statuscodes.Reset();

  cookiefailed = false;
  if (tempstream) plat::FreeAndNil(tempstream);
  temppath.clear();
  // A failure here sets cookiefailed, so no run of this test reads or writes the file again.
  if (Checkcookie->isChecked()) {
    std::ofstream f(kCookieFile, std::ios::binary | std::ios::trunc);
    if (!f) {
      cookiefailed = true;
      ReportEngineError("Cannot create file cookies.txt");
    }
  }

  // Disabled until EndRun, so a second Start Test cannot overlap running clients.
  ExecButton->setEnabled(false);
  NavigateResults("about:blank");
  // Events run once here, so the cleared views and the blank results page can paint before the
  // busy start loop.
  plat::ProcessMessages();

  log("START RUN: " + Str(runindex + 1));
  runstart = plat::TickMs();
  StartRun();
}

// ---- one run -------------------------------------------------------------------------

// Trouble with "cookies.txt" met while the clients start is shown once the
// start loop is over, also when a StartGet raised and ended it.
void THttpAsyForm::StartRun() {
  try {
    startsimultrun();
  } catch (...) {
    FlushEngineErrors();
    // Passed on after the box, so the caller's error handling still sees the StartGet failure.
    throw;
  }
  FlushEngineErrors();
}

void THttpAsyForm::startsimultrun() {
  // A run still has clients, for example when a tick arrives while one is running: beep and start
  // nothing, since each run must wait for the previous one to empty.
  if (!activeclients.empty()) {
    plat::MessageBeep(plat::MB_OK);
    return;
  }

  std::ifstream cookies;
  bool replay = false;
  // Cookies are replayed only from the second run on, after the first run has written them.
  if (runindex > 0 && Checkcookie->isChecked() && !cookiefailed) {
    cookies.open(kCookieFile, std::ios::binary);
    if (cookies) {
      replay = true;
    } else {
      cookiefailed = true;
      ReportEngineError("Cannot open file cookies.txt");
    }
  }

  const std::int64_t users = SpinEdit1->Value();
  const std::int64_t runs = SpinEdit2->Value();
  runusers = static_cast<std::int32_t>(users);
  // In a ramp test RampUsers sets how many users this run starts.
  if (Ramp->isChecked()) runusers = runtext::RampUsers(users, runs, runindex);

  // Created once and kept across runs until DetachClients.
  if (!clientowner) clientowner = new plat::TComponent(nullptr);

  std::int64_t last = plat::TickMs();
  for (std::int32_t i = 1; i <= runusers; ++i) {
    // Every request gets a start stamp of its own: wait for the clock's next
    // step, without handling any message meanwhile.
    while (plat::TickMs() == last) {
    }
    // Owned by clientowner, yet each client is freed by its own completion.
    auto* c = new mythttpcli(clientowner);
    SetStatusText(0, "Starting Request " + Str(i) + " of run " + Str(runindex + 1));

    const bool user = useusername->isChecked();
    c->Username = user ? FromQ(username->text()) : std::string();
    c->Agent = useagent->isChecked() ? FromQ(agent->currentText()) : std::string();
    c->Password = user ? FromQ(pw->text()) : std::string();
    const bool viaproxy = checkproxy->isChecked();
    c->Proxy = viaproxy ? FromQ(proxy->text()) : std::string();
    c->ProxyPort = viaproxy ? FromQ(port->text()) : std::string();

    if (replay) {
      std::string line;
      // With fewer lines than users, the extra users get the header of an empty line; the CR of
      // the CRLF written at completion is stripped.
      if (!std::getline(cookies, line)) line.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c->Cookie = runtext::CookieHeader(line);
    }

    activeclients.push_back(c);
    // Start stamp for duration, redirect time, first byte and chart x; last is updated so the next
    // user waits for a later tick.
    c->Tag = plat::TickMs();
    last = plat::TickMs();

    c->URL = FromQ(URLEdit->text());
    // Each handler runs through plat::Safely, so an exception in window code does not travel back
    // into the client.
    c->OnRequestDone = [this](plat::TObject* sender, THttpRequest rq, std::uint16_t error) {
      plat::Safely([&] { SimultRequestDone(sender, static_cast<std::uint8_t>(rq), error); });
    };
    c->OnHeaderData = [this](plat::TObject* sender) { plat::Safely([&] { HttpCli1HeaderData(sender); }); };
    c->OnDocData = [this](plat::TObject* sender, const void* buffer, int len) {
      plat::Safely([&] { HttpCli1DocData(sender, buffer, len); });
    };
    c->RequestNo = i;
    c->OnLocationChange = [this](plat::TObject* sender) { plat::Safely([&] { HttpCli1LocationChange(sender); }); };

    if (usekey->isChecked()) {
      // Offset 1000 and request 3 give key 1003 in place of "@@"; request numbers restart at 1 in
      // every run, so the keys repeat from run to run.
      const std::int64_t key = offset->Value() + c->RequestNo;
      c->URL = replacestr(c->URL, "@@", Str(key));
      log("Starting Request " + Str(i) + ", Key: " + Str(key));
    } else {
      log("Starting Request " + Str(i));
    }

    // Only the first user of the first run saves its body, so temp.htm holds one response.
    if (runindex == 0 && i == 1) {
      // The program's folder first; where that cannot take the file, the
      // user's data folder.
      std::string path;
      for (const std::string& folder : {ProgramFolder(), EngineDataFolder()}) {
        if (folder.empty()) continue;
        path = folder + "temp.htm";
        // An old file is removed first; if fmCreate still fails, EStreamError sends the search on
        // to the next folder.
        std::remove(path.c_str());
        try {
          tempstream = new plat::TFileStream(path, plat::fmCreate);
          break;
        } catch (const plat::EStreamError&) {
        }
      }
      if (tempstream) {
        temppath = path;
        c->RcvdStream = tempstream;
        log("Data is being saved to " + path);
      } else {
        // path holds the last folder tried, and is empty when no folder was known.
        log("Could not save data to " + (path.empty() ? std::string("temp.htm") : path));
      }
    }

    // An exception here leaves the loop; clients already started stay in activeclients and finish
    // as usual.
    c->StartGet();
  }
}

void THttpAsyForm::Timer1Timer() {
  runbytes = 0;
  // Stopping at once makes each wait a single tick; runindex was already advanced by EndRun.
  Timer1->stop();
  runstart = plat::TickMs();
  ExecButton->setEnabled(false);
  log("");
  log("START RUN: " + Str(runindex + 1));
  StartRun();
}

void THttpAsyForm::AbortButtonClick() {
  Chart1->setVisible(true);
  PageControl1->setVisible(true);
  userabort = true;
  // With 5 runs runindex becomes 5, so EndRun's test 5 < 4 fails and no further run is scheduled
  // after the aborted clients complete.
  runindex = static_cast<std::int32_t>(SpinEdit2->Value());
  Timer1->stop();
  // No completion arrives inside Abort, but walk a copy all the same.
  const std::vector<mythttpcli*> clients = activeclients;
  for (mythttpcli* c : clients) c->Abort();
}

// ---- completion of one request ------------------------------------------------------

void THttpAsyForm::SimultRequestDone(plat::TObject* sender, std::uint8_t, std::uint16_t error) {
  mythttpcli* c = AsClient(sender);
  if (!c) return;
  const std::int64_t d = plat::TickMs() - c->Tag;
  const int status = c->StatusCode();
  log("Request " + Str(c->RequestNo) + " Done: " + Str(d) + " ms, StatusCode = " + Str(status) +
      ", Error = " + Str(error));
  // The status bar is updated only for every tenth request number.
  if (c->RequestNo % 10 == 0)
    SetStatusText(0, "Request " + Str(c->RequestNo) + " of run " + Str(runindex + 1) + " done.");

  const double x = static_cast<double>(c->Tag - teststartms);
  const double y = static_cast<double>(d);
  QColor barColour, pointColour;
  std::string label;
  // 200 gives a green bar and a yellow point; 0 gives white marks labelled "TimeOut"; any other
  // status, such as 404, gives red marks labelled "E404".
  if (status == 200) {
    barColour = QColor(0, 128, 0);
    pointColour = QColor(255, 255, 0);
  } else if (status == 0) {
    barColour = pointColour = QColor(255, 255, 255);
    label = "TimeOut";
  } else {
    barColour = pointColour = QColor(255, 0, 0);
    label = "E" + Str(status);
  }
  // Bars only while users times runs is under 1000: 50 users by 20 runs gives 1000, so only points
  // are drawn.
  if (SpinEdit1->Value() * SpinEdit2->Value() < 1000) Series1->AddXY(x, y, label, barColour);
  Series2->AddXY(x, y, label, pointColour);

  // Set at every completion, so when the run empties it holds the last completion time.
  endstamp = plat::TickMs();
  statusadd(status);
  // Called again as bars are added, so the bar style follows their count.
  Chart1Resize(Chart1);

  // Removed before Free and before the empty check that ends the run.
  auto it = std::find(activeclients.begin(), activeclients.end(), c);
  if (it != activeclients.end()) activeclients.erase(it);

  if (runindex == 0 && c->RcvdHeader() && c->RcvdHeader()->Count() > 0 && Checkcookie->isChecked() &&
      !cookiefailed) {
    std::ofstream f(kCookieFile, std::ios::binary | std::ios::app);
    f << runtext::CookieLine(*c->RcvdHeader()) << "\r\n";
    f.close();
    // Checked after close, so a failed buffered write is also caught.
    if (!f) {
      cookiefailed = true;
      ReportEngineError("Cannot write to file cookies.txt");
    }
  }

  // The stream is freed here so temp.htm is complete before it is shown; when the graph is hidden,
  // showing it waits for EndRun.
  if (tempstream && c->RcvdStream == tempstream) {
    c->RcvdStream = nullptr;
    plat::FreeAndNil(tempstream);
    if (!Checkshowgraph->isChecked()) ShowFirstResponse();
    // A failure here is only logged, so the client is still freed and the run can end.
    try {
      Memo2->clear();
      if (c->RcvdHeader())
        for (int i = 0; i < c->RcvdHeader()->Count(); ++i) Memo2->appendPlainText(ToQ((*c->RcvdHeader())[i]));
      Memo2->appendPlainText(QString());
    } catch (...) {
      log("Could not show the first response's header: " + FailureText(std::current_exception()));
    }
  }

  // c is not used after this line.
  plat::Free(c);

  if (activeclients.empty()) EndRun();
  // Flushed last, once the run's state is settled, so the box's event loop never runs half-way
  // through a completion.
  FlushEngineErrors();
}

// Whatever goes wrong while the first response is shown is logged: the
// completion or the end of the run around it must still free the client,
// write the run's figures and let the next run start.
void THttpAsyForm::ShowFirstResponse() {
  // The fallback path only names the file in the log, since an empty temppath returns at once.
  const std::string path = temppath.empty() ? ProgramFolder() + "temp.htm" : temppath;
  try {
    std::error_code ec;
    // The error_code form keeps a failing check from throwing.
    if (temppath.empty() || !std::filesystem::is_regular_file(path, ec)) {
      log("No first response to show: " + path + " is missing");
      return;
    }
    // The browser is given the file's own address; the hidden edit keeps the
    // text as the program has always shown it.
    NavigateResults(browsertext::FileAddress(path));
    label3->setText(ToQ("file://" + path));
    showsource(path);
  } catch (const plat::EStreamError&) {
    log("No first response to show: " + path + " is missing");
  } catch (...) {
    log("Could not show the first response: " + FailureText(std::current_exception()));
  }
}

void THttpAsyForm::showsource(const std::string& fileName) {
  // Read in pieces: only what the view shows is kept, whatever the size.
  const runtext::TextLines t = runtext::ReadTextLines(fileName, runtext::kSourceShown);
  Memo1->setPlainText(ViewText(runtext::SourceViewText(t)));
  // t.length counts the bytes read, not just those shown.
  log("Received " + Str(t.length) + " Bytes (1st Request)");
  logdata("Number of Bytes in Result: " + Str(t.length) + " Bytes (1st Request)");
}

void THttpAsyForm::statusadd(std::int32_t code) {
  statuscodes.Add(code);
  Chart1->Foot()->SetString(0, statuscodes.FooterLine());
}

void THttpAsyForm::Chart1Resize(plat::TChart*) {
  const int n = Series1->Count();
  // Chart 800 pixels wide with 650 bars: 650 > 600, so flat rectangles; more than 30 bars also
  // fixes the width at 2.
  if (n > Chart1->width() - 200) {
    Series1->SetBarStyle(plat::bsRectangle);
    Series1->SetDark3D(false);
  } else {
    Series1->SetBarStyle(plat::bsRectGradient);
    Series1->SetDark3D(true);
  }
  Series1->SetCustomBarWidth(n > 30 ? 2 : 0);
}

void THttpAsyForm::EndRun() {
  // Enabled at each run's end, also between runs; the next tick disables it again.
  ExecButton->setEnabled(true);
  SetStatusText(0, "");
  const bool ramp = Ramp->isChecked();
  if (!userabort) {
    // When the graph is hidden, the first response is shown only here, at the end of the first
    // run.
    if (runindex == 0 && Checkshowgraph->isChecked()) ShowFirstResponse();
    const long double ms = static_cast<long double>(endstamp - runstart);
    for (const std::string& line : runtext::RunSummaryLines(ms, runusers, runbytes)) log(line);
    // Each run adds its time per user: runs of 2000, 3000 and 1000 ms with 10 users add 200, 300
    // and 100, so a is 200.
    avgsum += runtext::SafeDiv(ms, runusers);
    runsaveraged += 1;
    const long double a = avgsum / runsaveraged;
    const std::string line2 = runtext::AverageLine(ramp, runusers, runsaveraged, a);
    Chart1->Foot()->SetString(2, line2);
    if (ramp) {
      // The error percentage counts only this run's errors, the total minus that after the
      // previous run.
      const std::int64_t errors = statuscodes.Errors();
      ramps->AddXY(runusers, static_cast<double>(a));
      ramps2->AddXY(runusers, static_cast<double>(runtext::RampErrorPercent(errors, preverrors, runusers)));
      preverrors = errors;
    }
    log("RUN DONE");
    log(std::string(51, '='));
    log("");
    if (!ramp) log("Average Results of All Runs:");
    log(line2);
    logdata(plat::Trim(line2), true);
    log(" ");
    if (ramp) {
      // A ramp average is reset each run, so each ramp point stands for its run alone.
      avgsum = 0;
      runsaveraged = 0;
    }
  }
  // The next run starts after the wait in seconds plus 5 ms: a 2-second wait gives 2005 ms.
  if (runindex < SpinEdit2->Value() - 1) {
    ++runindex;
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(static_cast<int>(SpinEdit3->Value() * 1000 + 5));
    Timer1->start();
  } else {
    // After the last run the hidden chart and results pages come back.
    Chart1->setVisible(true);
    PageControl1->setVisible(true);
  }
}

// ---- header lines, body data and redirects ----------------------------------------------

void THttpAsyForm::HttpCli1HeaderData(plat::TObject* sender) {
  mythttpcli* c = AsClient(sender);
  if (!c || !HeaderCheckBox->isChecked()) return;
  // With on-error-only checked, header lines of status 200 responses are skipped.
  if (c->StatusCode() == 200 && onerroronlyCheckBox->isChecked()) return;
  log("Headers: " + c->RcvdLine());
}

void THttpAsyForm::HttpCli1DocData(plat::TObject* sender, const void* buffer, int len) {
  mythttpcli* c = AsClient(sender);
  if (!c) return;
  const char* p = static_cast<const char*>(buffer);
  // Counting and logging stop at the first zero byte within the chunk.
  const std::size_t n = (p && len > 0) ? strnlen(p, static_cast<std::size_t>(len)) : 0;
  // runbytes is still zero before the run's first data, so this marks the first byte of the run.
  if (runbytes == 0) {
    const std::int64_t now = plat::TickMs();
    log("Time to first byte of request " + Str(c->RequestNo) + ": ~" + Str(now - c->Tag) + " msec");
    if (runindex == 0) logdata("Time to first byte: ~" + Str(now - runstart) + " msec");
  }
  runbytes += static_cast<std::int64_t>(n);
  if (DataCheckBox->isChecked() && !(c->StatusCode() == 200 && onerroronlyCheckBox->isChecked())) {
    log(std::string(42, '-'));
    log(std::string(p ? p : "", n));
    log(std::string(42, '-'));
  }
}

void THttpAsyForm::HttpCli1LocationChange(plat::TObject* sender) {
  mythttpcli* c = AsClient(sender);
  if (!c) return;
  const std::int64_t t = plat::TickMs() - c->Tag;
  // Host and path after the redirect, as the client now holds them.
  const std::string target = c->ConnectHost() + c->Path();
  log("Request " + Str(c->RequestNo) + " Redirect: " + Str(t) + " ms, StatusCode = " + Str(c->StatusCode()) +
      ": redirected to " + target);
  logdata("Redirected to: " + target);
}
