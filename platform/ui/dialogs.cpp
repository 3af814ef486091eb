/*
 * Sends every user dialog the programs raise through one installable IUserDialogs, falling back to
 * a built-in one that prints to stderr while none is installed. The free functions and the dialog
 * components' Execute all go through UserDialogs(), so installing a new set redirects them at
 * once. The base class's defaults answer as if the user cancelled. The application title is kept
 * under a mutex.
 */
#include "platform/ui/dialogs.h"

#include <cstdio>
#include <mutex>

#include "platform/classes/classes.h"

namespace plat {

namespace {

// The fallback prints messages and errors, makes no sound and opens nothing. MessageDlg prints the
// text and then gives the base class's cancel answer.
class StderrDialogs : public IUserDialogs {
 public:
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void MessageBeep(unsigned) override {}
  bool ShellOpen(const std::string&) override { return false; }
  void ErrorBox(const std::string& message) override { std::fprintf(stderr, "%s\n", message.c_str()); }
  int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    return IUserDialogs::MessageDlg(text, type, buttons);
  }
};

StderrDialogs g_fallback;
IUserDialogs* g_dialogs = nullptr;
std::mutex g_titleMutex;
std::string g_title;

}  // namespace

int MessageDlgEscapeResult(unsigned buttons) {
  // Checked in the order Cancel, No, OK: mbYes|mbNo gives mrNo, and mbYes alone gives mrCancel.
  if (buttons & mbCancel) return mrCancel;
  if (buttons & mbNo) return mrNo;
  if (buttons & mbOK) return mrOk;
  return mrCancel;
}

int IUserDialogs::MessageDlg(const std::string&, TMsgDlgType, unsigned buttons) {
  return MessageDlgEscapeResult(buttons);
}
bool IUserDialogs::ExecuteOpenDialog(TOpenDialog&) { return false; }
bool IUserDialogs::ExecuteSaveDialog(TSaveDialog&) { return false; }
bool IUserDialogs::AskLogin(TLoginRequest&) { return false; }

std::string LoginPromptText(const TLoginRequest& request) {
  // A proxy request for site "host" with realm "R" gives: The proxy host asks for a user name and
  // password for "R".
  std::string text = (request.Proxy ? "The proxy " : "The site ") + request.Site + " asks for a user name and password";
  if (!request.Realm.empty()) text += " for \"" + request.Realm + "\"";
  return text + ".";
}

bool TOpenDialog::Execute() { return UserDialogs().ExecuteOpenDialog(*this); }
bool TSaveDialog::Execute() { return UserDialogs().ExecuteSaveDialog(*this); }

IUserDialogs& UserDialogs() { return g_dialogs ? *g_dialogs : g_fallback; }

// Returns what was installed before, which is null when the fallback was in use.
IUserDialogs* SetUserDialogs(IUserDialogs* d) {
  IUserDialogs* old = g_dialogs;
  g_dialogs = d;
  return old;
}

void ShowMessage(const std::string& text) { UserDialogs().ShowMessage(text); }
int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons) {
  return UserDialogs().MessageDlg(text, type, buttons);
}
void MessageBeep(unsigned type) { UserDialogs().MessageBeep(type); }
bool ShellOpen(const std::string& document) { return UserDialogs().ShellOpen(document); }
bool AskLogin(TLoginRequest& request) { return UserDialogs().AskLogin(request); }

void InstallErrorBoxHook() {
  SetApplicationErrorHook([](const std::string& message) { UserDialogs().ErrorBox(message); });
}

// A std::exception is shown through ShowApplicationException; anything else thrown is shown as
// "Unknown error".
void Safely(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowApplicationException(e);
  } catch (...) {
    ShowApplicationError("Unknown error");
  }
}

void SetApplicationTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(g_titleMutex);
  g_title = title;
}

std::string ApplicationTitle() {
  std::lock_guard<std::mutex> lock(g_titleMutex);
  return g_title;
}

}  // namespace plat
