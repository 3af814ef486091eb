// The Qt message boxes and file dialogs behind the dialog interface, answered
// by a timer while they run modally.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <vector>

#include "platform/qt/logindialog.h"
#include "platform/qt/qtdialogs.h"
#include "platform/qt/qtext.h"
#include "tests/support/private_home.h"
#include "tests/support/qt_app.h"

namespace {

// Arms a 10 ms timer that polls until the active modal widget is a visible Dialog. It then stops,
// schedules its own deletion and runs step once. Call it before the blocking call that shows the
// dialog: that call returns only after step closes the dialog, and step runs inside the dialog's
// own event loop.
template <class Dialog>
void WhenUp(std::function<void(Dialog&)> step) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    step(*d);
  });
  timer->start();
}

TEST(QtDialogs, FileFilters) {
  // Description and pattern pairs split on '|' become "Description (patterns)" joined by ";;".
  // "*.*" becomes "*", ';' between patterns becomes a blank, and an empty filter stays empty.
  EXPECT_EQ(plat::FromQ(plat::QtFileFilter("Zentavo Projects|*.zvp|All Files|*.*")),
            "Zentavo Projects (*.zvp);;All Files (*)");
  EXPECT_EQ(plat::FromQ(plat::QtFileFilter("Pages|*.htm;*.html")), "Pages (*.htm *.html)");
  EXPECT_EQ(plat::FromQ(plat::QtFileFilter("")), "");
}

TEST(QtDialogs, MessageBoxButtonsAndTheirAnswers) {
  testsupport::QtApp();
  plat::QtUserDialogs dialogs;
  struct Case {
    unsigned Buttons;
    QMessageBox::StandardButton Press;  // NoButton: Esc
    int Result;
  } cases[] = {
      {plat::mbYes | plat::mbNo | plat::mbCancel, QMessageBox::Yes, plat::mrYes},
      {plat::mbYes | plat::mbNo | plat::mbCancel, QMessageBox::No, plat::mrNo},
      {plat::mbYes | plat::mbNo | plat::mbCancel, QMessageBox::NoButton, plat::mrCancel},
      {plat::mbOK | plat::mbCancel, QMessageBox::Ok, plat::mrOk},
      {plat::mbOK | plat::mbCancel, QMessageBox::NoButton, plat::mrCancel},
      {plat::mbOK, QMessageBox::NoButton, plat::mrOk},
  };
  // Esc gives mrCancel on a box with Cancel and mrOk on a lone OK. The box must show exactly the
  // buttons asked for, counted as the set bits of Buttons.
  for (const Case& c : cases) {
    std::string text;
    int buttons = 0;
    WhenUp<QMessageBox>([&](QMessageBox& box) {
      text = plat::FromQ(box.text());
      buttons = static_cast<int>(box.buttons().size());
      if (c.Press == QMessageBox::NoButton) {
        box.reject();  // what Esc or the close box does
      } else {
        box.button(c.Press)->click();
      }
    });
    EXPECT_EQ(dialogs.MessageDlg("Web Server error\r\nPath not found", plat::mtConfirmation, c.Buttons), c.Result);
    // The CRLF in the message reaches the box as a single LF.
    EXPECT_EQ(text, "Web Server error\nPath not found");
    EXPECT_EQ(buttons, __builtin_popcount(c.Buttons));
  }
}

TEST(QtDialogs, SaveDialogAddsTheDefaultExtension) {
  testsupport::QtApp();
  plat::QtUserDialogs dialogs;
  testsupport::TempFolder dir("qtdialogs");
  plat::TSaveDialog save;
  save.Filter = "Zentavo Projects|*.zvp|All Files|*.*";
  save.DefaultExt = "zvp";
  save.InitialDir = dir.Top();
  QStringList filters;
  // The name field is found by its object name and given a name with no extension. After accept
  // the dialog adds DefaultExt and places the file in InitialDir. The '|' filter must arrive in Qt
  // form.
  WhenUp<QFileDialog>([&](QFileDialog& d) {
    filters = d.nameFilters();
    d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("mysite"));
    static_cast<QDialog&>(d).accept();  // what OK does
  });
  ASSERT_TRUE(dialogs.ExecuteSaveDialog(save));
  EXPECT_EQ(save.FileName, dir.Path("mysite.zvp"));
  EXPECT_EQ(filters, (QStringList{QStringLiteral("Zentavo Projects (*.zvp)"), QStringLiteral("All Files (*)")}));

  plat::TOpenDialog open;
  open.InitialDir = dir.Top();
  // Cancelling the open dialog makes ExecuteOpenDialog return false.
  WhenUp<QFileDialog>([](QFileDialog& d) { d.reject(); });
  EXPECT_FALSE(dialogs.ExecuteOpenDialog(open));
}

// The login dialog names who asks and for what, as plain text whatever the
// server's realm holds, masks the password, names every control for a
// screen reader, and gives what was typed only on OK.
TEST(QtDialogs, LoginDialogAsksAndAnswersOnlyOnOk) {
  testsupport::QtApp();
  plat::QtUserDialogs dialogs;
  struct Case {
    plat::TLoginRequest Request;
    const char* Prompt;
    bool Ok;
  } cases[] = {
      {{"http://127.0.0.1:8080", "Members", false, "", ""},
       "The site http://127.0.0.1:8080 asks for a user name and password for \"Members\".", true},
      {{"proxy.example", "Staff <b>only</b>", true, "", ""},
       "The proxy proxy.example asks for a user name and password for \"Staff <b>only</b>\".", true},
      {{"http://127.0.0.1:8080", "", false, "", ""},
       "The site http://127.0.0.1:8080 asks for a user name and password.", false},
  };
  // A proxy request says "The proxy", any other "The site", and an empty realm drops the quoted
  // part. The realm is shown as plain text, so markup appears literally. On Cancel both fields of
  // the request stay empty although text was typed.
  for (Case& c : cases) {
    SCOPED_TRACE(c.Prompt);
    std::string prompt;
    Qt::TextFormat format = Qt::AutoText;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QStringList names;
    WhenUp<plat::TLoginDialog>([&](plat::TLoginDialog& d) {
      prompt = plat::FromQ(d.lblPrompt->text());
      format = d.lblPrompt->textFormat();
      echo = d.edPassword->echoMode();
      // Every line edit and push button must carry an accessible name. Sorting before comparing
      // makes the order of children irrelevant.
      for (QWidget* w : d.findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPushButton*>(w)) names << w->accessibleName();
      }
      d.edUserName->setText(QStringLiteral("anna"));
      d.edPassword->setText(QString::fromUtf8("s\xc3\xa9" "cret"));
      d.Buttons->button(c.Ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    plat::TLoginRequest r = c.Request;
    EXPECT_EQ(dialogs.AskLogin(r), c.Ok);
    EXPECT_EQ(prompt, c.Prompt);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(echo, QLineEdit::Password);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Cancel"), QStringLiteral("OK"), QStringLiteral("Password:"),
                                  QStringLiteral("User name:")}));
    EXPECT_EQ(r.UserName, c.Ok ? "anna" : "");
    EXPECT_EQ(r.Password, c.Ok ? "s\xc3\xa9" "cret" : "");
  }
  // Without a user to ask, a login is cancelled.
  plat::TLoginRequest r{"http://127.0.0.1:8080", "Members", false, "", ""};
  EXPECT_FALSE(plat::UserDialogs().AskLogin(r));
}

// What "open" hands to the desktop: an absolute path is that local file or
// folder, whatever its name looks like (blanks at its end included); the
// rest is read as the user would type it.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Every URL handed to the handler, in order of arrival.
  std::vector<QUrl> Urls;
 public slots:
  // Registered by slot name for file, http and https, so ShellOpen's request lands here instead of
  // opening anything.
  void Open(const QUrl& url) { Urls.push_back(url); }
};

TEST(QtDialogs, ShellOpenTakesAbsolutePathsAsLocalFiles) {
  testsupport::QtApp();
  plat::QtUserDialogs dialogs;
  UrlCatcher catcher;
  for (const char* scheme : {"file", "http", "https"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "Open");
  struct Case {
    std::string Document;
    QUrl Url;
  } cases[] = {
      {"/srv/example.com", QUrl::fromLocalFile(QStringLiteral("/srv/example.com"))},
      {"/home/me/my site #2", QUrl::fromLocalFile(QStringLiteral("/home/me/my site #2"))},
      {"/home/me/site ", QUrl::fromLocalFile(QStringLiteral("/home/me/site "))},
      {"/home/me/caf\xc3\xa9", QUrl::fromLocalFile(QString::fromUtf8("/home/me/caf\xc3\xa9"))},
      {"https://zentavox.example.org/", QUrl(QStringLiteral("https://zentavox.example.org/"))},
      {"http://localhost:8000", QUrl(QStringLiteral("http://localhost:8000"))},
  };
  // Each case must yield exactly one URL. In an absolute path, '#' stays part of the file name
  // rather than starting a fragment, and a trailing blank and non-ASCII letters are kept. A string
  // with a scheme is passed on as that URL.
  for (const Case& c : cases) {
    catcher.Urls.clear();
    EXPECT_TRUE(dialogs.ShellOpen(c.Document)) << c.Document;
    EXPECT_EQ(catcher.Urls, std::vector<QUrl>{c.Url}) << c.Document;
  }
  for (const char* scheme : {"file", "http", "https"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

}  // namespace

#include "qtdialogs_test.moc"
