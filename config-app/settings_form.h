#pragma once

// The settings the window edits, on its Connection, Sign-in and Look panes: their controls, the
// rules by which some options follow others, how the daemon's settings fill the controls and how
// the controls become settings again. The rules only enable and disable: they never change what an
// option holds.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>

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
  // The controls start with the daemon's own defaults; the window sends them only once the
  // daemon's settings filled the controls nobody changed.
  SettingsForm();

  // The panes, each built once.
  QWidget* buildConnection();
  QWidget* buildSignIn();
  QWidget* buildLook();

  // The daemon's settings, which may come after the administrator began: a control they changed
  // keeps what they left in it, the others show the daemon's. They come before any save is sent.
  void load(const LoadedConfig& loaded);
  Settings read() const;
  // How many changes the administrator has made so far; a save notes it when it leaves.
  uint64_t changesSoFar() const { return changes_; }
  // The daemon stored `sent`, read when `changesSoFar()` was `changesWhenSent`: the controls the
  // administrator has not changed since show it as it was sent. The secret field is emptied,
  // unless a secret was typed into it since: that one is still to be sent.
  void stored(const Settings& sent, uint64_t changesWhenSent);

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
  // Shows `s` in the controls for which `shows` is true; the secret is not touched.
  void show(const Settings& s, const std::function<bool(const QObject*)>& shows);
  // Controls are marked changed by a person's edit or click only, never by the window's own.
  void trackChanges();
  void markChanged(std::initializer_list<const QObject*> controls);
  bool administrators(const QObject* control) const { return changedAt_.contains(control); }
  bool changedAfter(const QObject* control, uint64_t changes) const;
  QWidget* field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                 bool monospace);
  void updatePasswordOptions();
  void promptOptionsFollowApproval();

  QButtonGroup* approvalGroup_;
  QButtonGroup* loginGroup_;
  // Each control the administrator changed, with the count of changes at its last one.
  std::map<const QObject*, uint64_t> changedAt_;
  uint64_t changes_ = 0;
};

}  // namespace diruzivaz
