/*
 * Implements the recorder. Each dialog call first appends what it was shown to a public log, then
 * pops the front of the matching answer queue. An empty queue gives a cancel or escape result.
 * Construction installs the recorder as the dialog handler and installs the error box hook;
 * destruction puts back the earlier handler and clears the application error hook.
 */
#include "tests/support/dialog_recorder.h"

#include "platform/classes/classes.h"

namespace testsupport {

namespace {

// Used by both open and save dialogs. The request is logged even when no answer is queued, and a
// queued nullopt is used up as a cancel that leaves FileName untouched.
bool Answer(std::deque<std::optional<std::string>>& answers, std::vector<DialogRecorder::FileRequest>& requests,
            plat::TOpenDialog& d) {
  requests.push_back({d.Title, d.FileName, d.Filter, d.DefaultExt});
  if (answers.empty()) return false;
  // Copied rather than referenced, because pop_front destroys the front element.
  std::optional<std::string> a = answers.front();
  answers.pop_front();
  if (!a) return false;
  d.FileName = *a;
  return true;
}

}  // namespace

DialogRecorder::DialogRecorder() {
  // Previous_ keeps the handler replaced here so the destructor can put it back.
  Previous_ = plat::SetUserDialogs(this);
  plat::InstallErrorBoxHook();
}

DialogRecorder::~DialogRecorder() {
  plat::SetUserDialogs(Previous_);
  plat::SetApplicationErrorHook(nullptr);
}

bool DialogRecorder::ShellOpen(const std::string& document) {
  Opened.push_back(document);
  return ShellOpenResult;
}

int DialogRecorder::MessageDlg(const std::string& text, plat::TMsgDlgType type, unsigned buttons) {
  Questions.push_back({text, type, buttons});
  // MessageDlgEscapeResult works the result out from the buttons offered, as closing the box
  // would.
  if (Answers.empty()) return plat::MessageDlgEscapeResult(buttons);
  int a = Answers.front();
  Answers.pop_front();
  return a;
}

bool DialogRecorder::ExecuteOpenDialog(plat::TOpenDialog& dialog) { return Answer(OpenAnswers, OpenRequests, dialog); }

bool DialogRecorder::ExecuteSaveDialog(plat::TSaveDialog& dialog) { return Answer(SaveAnswers, SaveRequests, dialog); }

bool DialogRecorder::AskLogin(plat::TLoginRequest& request) {
  LoginRequests.push_back(request);
  if (LoginAnswers.empty()) return false;
  const std::optional<std::pair<std::string, std::string>> a = LoginAnswers.front();
  LoginAnswers.pop_front();
  if (!a) return false;
  request.UserName = a->first;
  request.Password = a->second;
  return true;
}

std::vector<std::string> DialogRecorder::QuestionTexts() const {
  std::vector<std::string> t;
  for (const Question& q : Questions) t.push_back(q.Text);
  return t;
}

}  // namespace testsupport
