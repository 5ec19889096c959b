/*
 * Builds the settings controls and their panes, fills them from settings and reads them back,
 * without overwriting what a person has edited. Edits and clicks go through markChanged(), which
 * stamps the control with a rising count. load() and stored() both fill through show(), each with
 * its own test on those stamps to decide which controls may be overwritten. The enabling rules run
 * after a fill and after a click, and read the controls themselves. The panes belong before
 * load(), because building the connection pane resets the placeholder that tells whether a secret
 * is saved.
 */
#include "config-app/settings_form.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "config-app/style.h"

namespace diruzivaz {

namespace {

// A check box or radio button here carries its own padding: this spacing gives the options the
// pitch of a compact list.
constexpr int kOptionSpacing = 2;

}  // namespace

SettingsForm::SettingsForm()
    : txtAccountURL(new QLineEdit),
      txtAppId(new QLineEdit),
      txtAppKey(new SecretField),
      txtTenantId(new QLineEdit),
      radioZiruvod(new QRadioButton("Ziruvod approval (QR code, push or offline code)")),
      radioMacOS(new QRadioButton("macOS password")),
      chkSudoFallback(new QCheckBox("If a sudo approval is cancelled, ask for the macOS password")),
      chkPromptFallback(
          new QCheckBox("Offer the macOS password to accounts not linked on this Mac yet")),
      radioLoginZiruvod(new QRadioButton("Ziruvod sign-in screen")),
      radioLoginMacOS(new QRadioButton("macOS sign-in screen (password, Touch ID unlock)")),
      chkPasswordLogin(new QCheckBox("Allow sign-in with the macOS password")),
      chkPasswordScreen(new QCheckBox("Use the macOS sign-in screen for password sign-in")),
      chkTouchId(new QCheckBox("Allow Touch ID (checked with Rorezov each time)")),
      chkBranding(new QCheckBox("Show the company logo on the sign-in screen")),
      approvalGroup_(new QButtonGroup(this)),
      loginGroup_(new QButtonGroup(this)) {
  // Each pair excludes only its own partner.
  approvalGroup_->addButton(radioZiruvod);
  approvalGroup_->addButton(radioMacOS);
  loginGroup_->addButton(radioLoginZiruvod);
  loginGroup_->addButton(radioLoginMacOS);
  // Fills every control, as nothing carries a stamp yet, and sets the first enabled states too.
  show(Settings(), [](const QObject*) { return true; });
  trackChanges();
}

void SettingsForm::trackChanges() {
  // A load never fills the secret; a save that stores empties it unless it was typed again since.
  for (QLineEdit* field :
       std::initializer_list<QLineEdit*>{txtAccountURL, txtAppId, txtAppKey, txtTenantId}) {
    // textEdited stays silent on setText(), whereas textChanged would also fire when show() fills
    // a field and would mark it as the person's own.
    connect(field, &QLineEdit::textEdited, this, [this, field] { markChanged({field}); });
  }
  // A pair is one setting: a click on either radio is the administrator's choice of both.
  for (auto [a, b] : {std::pair{radioZiruvod, radioMacOS}, {radioLoginZiruvod, radioLoginMacOS}}) {
    for (QRadioButton* radio : {a, b}) {
      connect(radio, &QRadioButton::clicked, this, [this, a, b] { markChanged({a, b}); });
    }
  }
  for (QCheckBox* option : {chkSudoFallback, chkPromptFallback, chkPasswordLogin, chkPasswordScreen,
                            chkTouchId, chkBranding}) {
    connect(option, &QCheckBox::clicked, this, [this, option] { markChanged({option}); });
  }
}

// Controls passed together share one count: with changes_ at 3, a click on a radio stamps both
// radios of its pair with 4. That makes show() treat the pair alike, never filling just one half.
void SettingsForm::markChanged(std::initializer_list<const QObject*> controls) {
  ++changes_;
  for (const QObject* control : controls) changedAt_[control] = changes_;
}

QWidget* SettingsForm::field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                             bool monospace) {
  // This replaces any placeholder already there, including the "Saved" that SecretField sets.
  edit->setPlaceholderText(placeholder);
  if (monospace) {
    QFont mono = pointFont(12);
    mono.setFamily("DejaVu Sans Mono");
    // The style hint lets Qt pick another fixed-width font where the named family is not
    // installed.
    mono.setStyleHint(QFont::Monospace);
    edit->setFont(mono);
  } else {
    edit->setFont(pointFont(13));
  }
  auto* holder = new QWidget;
  auto* layout = stack(4);
  holder->setLayout(layout);
  // Clears the alignment of the layout, so that it fills the whole holder and the edit can take
  // the full width.
  layout->setAlignment(Qt::Alignment());
  layout->addWidget(label(caption, 11, QFont::Normal, Colors::muted));
  layout->addWidget(edit);
  return holder;
}

QWidget* SettingsForm::buildConnection() {
  auto* connection = new QWidget;
  auto* c = stack(10);
  c->setAlignment(Qt::AlignTop);
  connection->setLayout(c);
  c->addWidget(field("Account URL", txtAccountURL, "https://example.rorezov.com", false));
  c->addWidget(field("Key", txtAppId, "", true));
  c->addWidget(field("Secret", txtAppKey, "", true));
  c->addWidget(field("Tenant ID", txtTenantId, "", true));
  c->addWidget(wrapping("The secret is never shown again. Leave it empty to keep the saved one."));
  return connection;
}

QWidget* SettingsForm::buildSignIn() {
  // Its options are taller than the room the fixed window leaves, on some desktops: the pane
  // scrolls rather than squeezing them.
  auto* content = new QWidget;
  auto* s = stack(18);
  content->setLayout(s);
  // The scroll area takes ownership of the content widget, which needs its layout before
  // setWidget() to be shown. Being resizable, the content follows the width of the viewport, as
  // there is no horizontal bar to reach anything cut off.
  auto* signIn = new QScrollArea;
  signIn->setObjectName("signInScroll");
  signIn->setFrameShape(QFrame::NoFrame);
  signIn->setWidgetResizable(true);
  signIn->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  signIn->setWidget(content);
  auto sectionTitle = [](const QString& text) {
    return label(text, 13, QFont::DemiBold, Colors::navy);
  };
  for (QWidget* option : std::initializer_list<QWidget*>{
           radioZiruvod, radioMacOS, chkSudoFallback, chkPromptFallback, radioLoginZiruvod,
           radioLoginMacOS, chkPasswordLogin, chkPasswordScreen, chkTouchId, chkBranding}) {
    option->setFont(pointFont(13));
  }
  auto* group1 = stack(kOptionSpacing);
  group1->addWidget(sectionTitle("Login and lock screen"));
  group1->addWidget(radioLoginZiruvod);
  group1->addWidget(radioLoginMacOS);
  group1->addWidget(chkPasswordLogin);
  group1->addWidget(chkPasswordScreen);
  group1->addWidget(wrapping(
      "\"Go back to the default Sign-in window\" on the Ziruvod screen opens a password form, or "
      "the sign-in screen of macOS with a \"Passwordless Login\" button to come back. Without "
      "password sign-in, an account needs the Rorezov app or an offline code to sign in.",
      380));
  auto* group2 = stack(kOptionSpacing);
  group2->addWidget(sectionTitle("Admin prompts and sudo"));
  group2->addWidget(radioZiruvod);
  group2->addWidget(radioMacOS);
  auto* group3 = stack(kOptionSpacing);
  group3->addWidget(chkTouchId);
  group3->addWidget(chkSudoFallback);
  group3->addWidget(chkPromptFallback);
  group3->addWidget(wrapping(
      "An account is linked with its first approval (QR code with the Rorezov app). Without this "
      "option, admin prompts cannot be approved before that.",
      380));
  // Adding the groups here makes all four radios children of the same content widget. Qt would
  // then treat them as one exclusive set, were it not for the two button groups made in the
  // constructor.
  s->addLayout(group1);
  s->addLayout(group2);
  s->addLayout(group3);
  // These connections come on top of those of trackChanges(): one records the click, the other
  // updates which options are enabled.
  for (QRadioButton* radio : {radioZiruvod, radioMacOS}) {
    connect(radio, &QRadioButton::clicked, this, [this, radio] { modeChanged(radio); });
  }
  for (QRadioButton* radio : {radioLoginZiruvod, radioLoginMacOS}) {
    connect(radio, &QRadioButton::clicked, this, [this, radio] { loginChanged(radio); });
  }
  connect(chkPasswordLogin, &QCheckBox::clicked, this, [this] { passwordLoginChanged(); });
  return signIn;
}

QWidget* SettingsForm::buildLook() {
  auto* look = new QWidget;
  auto* l = stack(6);
  look->setLayout(l);
  l->addWidget(chkBranding);
  l->addWidget(wrapping("The logo is downloaded from your Rorezov tenant."));
  return look;
}

void SettingsForm::load(const LoadedConfig& loaded) {
  // Any stamp at all protects a control here, however old, since the loaded settings know nothing
  // of the person's edits.
  show(loaded.settings, [this](const QObject* control) { return !administrators(control); });
  txtAppKey->showLoaded(loaded.appKeySet);
}

bool SettingsForm::changedAfter(const QObject* control, uint64_t changes) const {
  auto found = changedAt_.find(control);
  // Strictly greater, because a save reads the controls at the count it notes. With a save sent at
  // 5, a field last edited at 5 is part of it and may be overwritten; one edited at 6 is newer and
  // stays.
  return found != changedAt_.end() && found->second > changes;
}

void SettingsForm::stored(const Settings& sent, uint64_t changesWhenSent) {
  show(sent, [&](const QObject* control) { return !changedAfter(control, changesWhenSent); });
  txtAppKey->showStored(changedAfter(txtAppKey, changesWhenSent));
}

void SettingsForm::show(const Settings& s, const std::function<bool(const QObject*)>& shows) {
  for (auto [field, value] : {std::pair{txtAccountURL, &s.accountURL},
                              {txtAppId, &s.appId},
                              {txtTenantId, &s.tenantId}}) {
    // Setting the same text again would still move the cursor to the end and drop the selection
    // and undo history, so an equal value is skipped.
    if (shows(field) && field->text() != q(*value)) field->setText(q(*value));
  }
  // Both radios of a pair are listed because an exclusive group ignores unticking its ticked
  // button. Going from Ziruvod to macOS approval, the false for radioZiruvod does nothing; the
  // true for radioMacOS then ticks it and the group unticks the other.
  const std::pair<QAbstractButton*, bool> states[] = {
      {radioZiruvod, s.ziruvodApproval},
      {radioMacOS, !s.ziruvodApproval},
      {chkSudoFallback, s.sudoFallback},
      {chkPromptFallback, s.promptFallback},
      {chkTouchId, s.touchId},
      {chkBranding, s.branding},
      {radioLoginZiruvod, !s.loginMacOS},
      {radioLoginMacOS, s.loginMacOS},
      {chkPasswordLogin, s.passwordLogin},
      {chkPasswordScreen, s.passwordScreen},
  };
  for (auto [control, on] : states) {
    if (shows(control)) control->setChecked(on);
  }
  // setChecked() does not emit clicked, so the handlers of the options have not run. The rules use
  // the controls rather than `s`, as some may have kept their own state.
  promptOptionsFollowApproval();
  updatePasswordOptions();
}

// Disabled options are read like the others, so a tick survives while its option does not apply.
// The secret is whatever is typed now, and empty if nothing is.
Settings SettingsForm::read() const {
  Settings s;
  s.accountURL = txtAccountURL->text().toStdString();
  s.appId = txtAppId->text().toStdString();
  s.appKey = txtAppKey->text().toStdString();
  s.tenantId = txtTenantId->text().toStdString();
  s.ziruvodApproval = radioZiruvod->isChecked();
  s.sudoFallback = chkSudoFallback->isChecked();
  s.promptFallback = chkPromptFallback->isChecked();
  s.touchId = chkTouchId->isChecked();
  s.branding = chkBranding->isChecked();
  s.loginMacOS = radioLoginMacOS->isChecked();
  s.passwordLogin = chkPasswordLogin->isChecked();
  s.passwordScreen = chkPasswordScreen->isChecked();
  return s;
}

void SettingsForm::promptOptionsFollowApproval() {
  const bool ziruvod = radioZiruvod->isChecked();
  for (QCheckBox* option : {chkSudoFallback, chkPromptFallback, chkTouchId}) {
    option->setEnabled(ziruvod);
  }
}

void SettingsForm::modeChanged(QRadioButton* clicked) {
  // Ticking both explicitly gives the same result whether a click or a direct call leads here, and
  // it cannot loop, as setChecked() does not emit clicked.
  radioZiruvod->setChecked(clicked == radioZiruvod);
  radioMacOS->setChecked(clicked == radioMacOS);
  promptOptionsFollowApproval();
}

void SettingsForm::loginChanged(QRadioButton* clicked) {
  radioLoginZiruvod->setChecked(clicked == radioLoginZiruvod);
  radioLoginMacOS->setChecked(clicked == radioLoginMacOS);
  updatePasswordOptions();
}

void SettingsForm::passwordLoginChanged() { updatePasswordOptions(); }

void SettingsForm::updatePasswordOptions() {
  const bool ziruvodScreen = radioLoginZiruvod->isChecked();
  chkPasswordLogin->setEnabled(ziruvodScreen);
  // Needs both conditions: with the Ziruvod screen chosen but password sign-in unticked, only
  // chkPasswordLogin is enabled; with the macOS screen chosen, neither is, whatever their ticks.
  chkPasswordScreen->setEnabled(ziruvodScreen && chkPasswordLogin->isChecked());
}

}  // namespace diruzivaz
