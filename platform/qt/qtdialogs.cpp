/*
 * Puts the program's user dialogs on Qt: message and error boxes, the beep, opening documents,
 * open and save file dialogs, and the login prompt. Every box takes the active window as its
 * parent and the application title as its caption. InstallQtDialogs registers one static instance.
 * TApplication turns exceptions thrown from event handlers into error reports.
 */
#include "platform/qt/qtdialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "platform/classes/classes.h"
#include "platform/qt/browsedialog.h"
#include "platform/qt/logindialog.h"
#include "platform/qt/qtext.h"

namespace plat {

namespace {

// Null when no window of the program is active, so the dialog then opens top-level.
QWidget* ActiveParent() { return QApplication::activeWindow(); }

QString Caption() {
  std::string t = ApplicationTitle();
  // An empty program title falls back to Qt's application name.
  return t.empty() ? QCoreApplication::applicationName() : ToQ(t);
}

// The program's texts break lines with CR LF; Qt wants LF alone.
QString DialogText(const std::string& text) {
  QString s = ToQ(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

bool RunFileDialog(TOpenDialog& d, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(ActiveParent(), ToQ(d.Title), ToQ(d.InitialDir), QtFileFilter(d.Filter));
  dialog.setObjectName(mode == QFileDialog::AcceptSave ? QStringLiteral("SaveDialog") : QStringLiteral("OpenDialog"));
  dialog.setAcceptMode(mode);
  // A save dialog takes any name; an open dialog takes only an existing file.
  dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setDefaultSuffix(ToQ(d.DefaultExt));
  if (!d.FileName.empty()) dialog.selectFile(ToQ(d.FileName));
  // Cancelling leaves d.FileName as it was and returns false.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  d.FileName = FromQ(dialog.selectedFiles().first());
  return true;
}

}  // namespace

// Turns "Text|*.txt;*.log|All|*.*" into "Text (*.txt *.log);;All (*)". The parts are [Text,
// *.txt;*.log, All, *.*], read in pairs. A trailing name with no patterns after it is dropped.
QString QtFileFilter(const std::string& filter) {
  QStringList parts = ToQ(filter).split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : patterns) {
      p = p.trimmed();
      // A name without a dot does not match "*.*" in Qt, so this becomes "*", which matches every
      // file.
      if (p == QStringLiteral("*.*")) p = QStringLiteral("*");
    }
    out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out.join(QStringLiteral(";;"));
}

void QtUserDialogs::ShowMessage(const std::string& text) {
  QMessageBox::information(ActiveParent(), Caption(), ToQ(text));
}

void QtUserDialogs::MessageBeep(unsigned) {
  // The desktop has one alert sound; both beep types use it.
  QApplication::beep();
}

static QUrl ShellOpenUrl(const std::string& document) {
  // An absolute path is a local file or folder, whatever its name looks
  // like; guessing would make "/srv/example.com" a web address.
  if (!document.empty() && document[0] == '/') return QUrl::fromLocalFile(ToQ(document));
  // Other text is guessed at, so "example.com" becomes a web address.
  return QUrl::fromUserInput(ToQ(document));
}

bool QtUserDialogs::ShellOpen(const std::string& document) {
  QUrl url = ShellOpenUrl(document);
  // A URL that does not parse is refused before the desktop is asked.
  return url.isValid() && QDesktopServices::openUrl(url);
}

void QtUserDialogs::ErrorBox(const std::string& message) {
  QMessageBox::critical(ActiveParent(), Caption(), ToQ(message));
}

int QtUserDialogs::MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons) {
  // type indexes this table directly, so its values must follow this order.
  static const QMessageBox::Icon icons[] = {QMessageBox::Warning, QMessageBox::Critical, QMessageBox::Information,
                                           QMessageBox::Question};
  QMessageBox box(icons[type], Caption(), DialogText(text), QMessageBox::NoButton, ActiveParent());
  struct Choice {
    unsigned Button;
    QMessageBox::StandardButton Qt;
    int Result;
  };
  static const Choice choices[] = {{mbYes, QMessageBox::Yes, mrYes},
                                   {mbNo, QMessageBox::No, mrNo},
                                   {mbOK, QMessageBox::Ok, mrOk},
                                   {mbCancel, QMessageBox::Cancel, mrCancel}};
  // This result is returned when the box is closed without a listed button, and Escape picks this
  // button.
  const int escape = MessageDlgEscapeResult(buttons);
  for (const Choice& c : choices) {
    if (!(buttons & c.Button)) continue;
    QPushButton* b = box.addButton(c.Qt);
    // The first button added, in Yes, No, OK, Cancel order, becomes the default; for mbYes|mbNo
    // that is Yes.
    if (!box.defaultButton()) box.setDefaultButton(b);
    if (c.Result == escape) box.setEscapeButton(b);
  }
  box.exec();
  // Maps the clicked button back to its result. Closing the box any other way falls through to the
  // escape result.
  for (const Choice& c : choices) {
    if ((buttons & c.Button) && box.clickedButton() == box.button(c.Qt)) return c.Result;
  }
  return escape;
}

bool QtUserDialogs::ExecuteOpenDialog(TOpenDialog& dialog) { return RunFileDialog(dialog, QFileDialog::AcceptOpen); }

bool QtUserDialogs::ExecuteSaveDialog(TSaveDialog& dialog) { return RunFileDialog(dialog, QFileDialog::AcceptSave); }

bool QtUserDialogs::AskLogin(TLoginRequest& request) {
  TLoginDialog dialog(request, ActiveParent());
  if (dialog.exec() != QDialog::Accepted) return false;
  // The fields are read only after OK, so Cancel leaves the request unchanged.
  request.UserName = FromQ(dialog.edUserName->text());
  request.Password = FromQ(dialog.edPassword->text());
  return true;
}

void InstallQtDialogs() {
  // One instance lives for the whole program, so the registered pointer stays valid.
  static QtUserDialogs dialogs;
  SetUserDialogs(&dialogs);
  InstallErrorBoxHook();
  InstallQtBrowseForFolder();
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Reporting the exception and returning false keeps the event loop running instead of letting the
// exception leave it.
bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowApplicationException(e);
  } catch (...) {
    ShowApplicationError("Unknown error");
  }
  return false;
}

}  // namespace plat
