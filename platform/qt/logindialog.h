// The dialog behind IUserDialogs::AskLogin: who asks and for what, a user
// name, a password (masked), OK and Cancel.
#pragma once

#include <QDialog>

#include "platform/ui/dialogs.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace plat {

class TLoginDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TLoginDialog(const TLoginRequest& request, QWidget* parent = nullptr);

  QLabel* lblPrompt = nullptr;
  QLineEdit* edUserName = nullptr;
  QLineEdit* edPassword = nullptr;
  QDialogButtonBox* Buttons = nullptr;
};

}  // namespace plat
