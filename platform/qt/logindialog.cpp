/*
 * Builds the login prompt for a TLoginRequest. It shows the request's prompt text as plain text, a
 * user name field prefilled from the request, a masked password field, and OK and Cancel buttons
 * that close the dialog through accept and reject. The edit fields are public so that the caller
 * can read them once exec returns.
 */
#include "platform/qt/logindialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/qt/qtext.h"

namespace plat {

TLoginDialog::TLoginDialog(const TLoginRequest& request, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("LoginDialog"));
  setWindowTitle(QStringLiteral("Login"));
  setAccessibleName(QStringLiteral("Login"));
  auto* layout = new QVBoxLayout(this);

  // The realm is the server's text: shown as it is, never as markup.
  lblPrompt = new QLabel(ToQ(LoginPromptText(request)), this);
  lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
  lblPrompt->setTextFormat(Qt::PlainText);
  lblPrompt->setWordWrap(true);
  // Screen readers announce the prompt by its own text, so it is read out in full.
  lblPrompt->setAccessibleName(lblPrompt->text());
  layout->addWidget(lblPrompt);

  auto* form = new QFormLayout;
  // Only the user name is prefilled; the password field always starts empty.
  edUserName = new QLineEdit(ToQ(request.UserName), this);
  edUserName->setObjectName(QStringLiteral("edUserName"));
  edUserName->setAccessibleName(QStringLiteral("User name:"));
  edPassword = new QLineEdit(this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setAccessibleName(QStringLiteral("Password:"));
  edPassword->setEchoMode(QLineEdit::Password);
  // The '&' gives each row an Alt shortcut that moves focus to its field.
  form->addRow(QStringLiteral("&User name:"), edUserName);
  form->addRow(QStringLiteral("&Password:"), edPassword);
  layout->addLayout(form);

  Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  Buttons->setObjectName(QStringLiteral("Buttons"));
  Buttons->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("OK"));
  Buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
  // The exec result tells the caller whether OK or Cancel closed the dialog.
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(Buttons);
  edUserName->setFocus();
}

}  // namespace plat
