#pragma once

// The settings the window edits, on its Connection, Sign-in and Look panes: their controls, the
// rules by which some options follow others, how the daemon's settings fill the controls and how
// the controls become settings again. The rules only enable and disable: they never change what an
// option holds.

#include <QObject>
#include <QString>
#include <set>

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

  // The daemon's settings, which may come after the administrator began: a control they changed
  // keeps what they left in it, the others show the daemon's.
  void load(const LoadedConfig& loaded);
  Settings read() const;
  // Every control now holds the administrator's choice, as a save sends them all: settings asked
  // for before it and answered after it change none of them.
  void keepAll();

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
  // Controls are marked changed by a person's edit or click only, never by the window's own.
  void trackChanges();
  bool changed(const QObject* control) const { return keepAll_ || changed_.contains(control); }
  QWidget* field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                 bool monospace);
  void updatePasswordOptions();
  void promptOptionsFollowApproval();

  QButtonGroup* approvalGroup_;
  QButtonGroup* loginGroup_;
  std::set<const QObject*> changed_;
  bool keepAll_ = false;
};

}  // namespace diruzivaz
