#pragma once

// The settings the window edits, on its Connection, Sign-in and Look panes: their controls, the
// rules by which some options follow others, how the daemon's settings fill the controls and how
// the controls become settings again. The rules only enable and disable: they never change what an
// option holds.

#include <QObject>
#include <QString>

#include "config-app/config_model.h"
#include "config-app/secret_field.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace diruzivaz {

class SettingsForm : public QObject {
 public:
  // The controls start with the daemon's own defaults, so a save after a failed load sends what
  // the daemon would assume anyway.
  SettingsForm();

  // The panes, each built once.
  QWidget* buildConnection();
  QWidget* buildSignIn();
  QWidget* buildLook();

  void load(const LoadedConfig& loaded);
  Settings read() const;

  // Actions of the options.
  void modeChanged(QRadioButton* clicked);
  void loginChanged(QRadioButton* clicked);
  void passwordLoginChanged();

  QLineEdit* txtAccountURL;
  QLineEdit* txtAppId;
  SecretField* txtAppKey;
  QLineEdit* txtTenantId;
  QRadioButton* radioZiruvod;
  QRadioButton* radioMacOS;
  QCheckBox* chkSudoFallback;
  QCheckBox* chkPromptFallback;
  QRadioButton* radioLoginZiruvod;
  QRadioButton* radioLoginMacOS;
  QCheckBox* chkPasswordLogin;
  QCheckBox* chkPasswordScreen;
  QCheckBox* chkTouchId;
  QCheckBox* chkBranding;

 private:
  void showOptions(const Settings& s);
  QWidget* field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                 bool monospace);
  void updatePasswordOptions();
  void promptOptionsFollowApproval();

  QButtonGroup* approvalGroup_;
  QButtonGroup* loginGroup_;
};

}  // namespace diruzivaz
