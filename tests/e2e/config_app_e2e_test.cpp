// The configuration window, offscreen, against the real daemon, the authorization engine (authd,
// whose agent host answers the administrator prompt from a script) and the identity-service
// stand-in. The window runs in this test program, which the code-identity table lists as the
// configuration application; its timers run on a manual clock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config-app/literal_text_check.h"
#include "config-app/view_controller.h"
#include "config-app/widgets.h"
#include "daemon/core/app_config.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/gate.h"
#include "tests/e2e/config_window.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace zuzudaz {
// The stored settings as a failed comparison shows them; only whether a key is stored.
void PrintTo(const AppConfig& config, std::ostream* os) {
  AppConfig shown = config;
  shown.AppKey = config.AppKey.empty() ? "" : "(a key)";
  *os << shown.encode();
}
}  // namespace zuzudaz

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using diruzivaz::ViewController;

constexpr char kModule[] = "/usr/local/lib/pam/pam_ziruvod.so.2";
constexpr char kSudoLine[] = "auth       sufficient     ";
constexpr char kIdentities[] = "/etc/ziruvod/code-identities.json";
constexpr char kNeedsAdmin[] = "An administrator must approve this change.";

std::string answers(const std::vector<std::string>& each) {
  std::string list;
  for (const std::string& answer : each) list += (list.empty() ? "" : ", ") + answer;
  return R"({"answers": [)" + list + "]}";
}
const std::string kAdministrator = R"({"action": "ok", "user": "admin1", "password": "admin1 pw"})";
const std::string kStaff = R"({"action": "ok", "user": "staff1", "password": "staff1 pw"})";
const std::string kCancel = R"({"action": "cancel"})";

// Lists this program as the configuration application (and the daemon as itself).
void listSelfAsTheApplication(const TempRoot& root) {
  root.writeFile(
      kIdentities,
      testing_support::identityTable(
          {testing_support::daemonIdentity(ZUZUDAZ_PATH),
           {testing_support::selfPath(), "com.ziruvod.diruzivaz", "D8AV2IZU4D", "developer"}}));
}

// The window, with the clock moved on a status poll at a time and pictures saved for people to
// look at.
struct Window : ConfigWindow {
  Window() : ConfigWindow(60s) {}
  void tick() { main.advance(10s); }
  void screenshot(const QString& name) {
    QDir().mkpath(SCREENSHOT_DIR);
    EXPECT_TRUE(save(QString(SCREENSHOT_DIR) + "/" + name + ".png"));
  }
};

class ConfigAppE2E : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Administrator prompts stay the engine's own, which the agent host's script answers.
    configure({"mode=default"});
    if (HasFatalFailure()) return;
    root.writeFile(kModule, "module", 0444);
    serviceUser("alice");
    macAccount("alice", 501, "mac-alice");
    linkByQR("alice", "mac-alice");
    dir::LocalDirectoryNode node;
    testing_support::addUser(node, "admin1", 701, 20, "admin1 pw", /*admin=*/true);
    testing_support::addUser(node, "staff1", 702, 20, "staff1 pw", /*admin=*/false);
    // From here on this program is the configuration application.
    programsBefore = root.readFile(kIdentities);
    listSelfAsTheApplication(root);
  }
  // Links one more account, with its display name, through this program as the sign-in window.
  void linkAnotherAccount(const std::string& name, uint32_t uid, const std::string& realName) {
    dir::LocalDirectoryNode node;
    testing_support::addUser(node, name, uid, 20, "mac-" + name, /*admin=*/false, realName);
    if (HasFatalFailure()) return;
    serviceUser(name);
    root.writeFile(kIdentities, programsBefore);
    linkByQR(name, "mac-" + name);
    listSelfAsTheApplication(root);
  }
  void TearDown() override {
    window.view.reset();
    if (authd) {
      EXPECT_EQ(authd->stop(), 0);
    }
    authd.reset();
    DaemonE2E::TearDown();
  }
  void startAuthd(const std::string& answersJson) {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, answersJson);
    ASSERT_TRUE(authd->ready()) << "authd did not start";
  }
  std::optional<zuzudaz::AppConfig> storedConfig() const {
    auto data = keychainItem("configData");
    return data ? zuzudaz::AppConfig::decode(*data) : std::nullopt;
  }
  bool sudoLocalHasTheModule() const {
    const std::string path = root.path("/etc/pam.d/sudo_local");
    if (access(path.c_str(), F_OK) != 0) return false;
    return root.readFile("/etc/pam.d/sudo_local").find(kSudoLine + root.path(kModule)) !=
           std::string::npos;
  }
  // Opens the window and waits for its first configuration and status.
  void openWindow() {
    window.open();
    ASSERT_TRUE(window.until([&] {
      return window.view->form.txtAccountURL->text() ==
                 QString::fromStdString(standin->accountURL()) &&
             window.service() == "Connected";
    })) << window.message();
  }
  void choosePromptsApproval(QRadioButton* radio) {
    window.choose(ViewController::Tab::signIn, radio);
    ASSERT_TRUE(radio->isChecked());
  }

  Window window;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::string programsBefore;
};

TEST_F(ConfigAppE2E, LoadsTheConfigurationAndShowsOnlyThatASecretIsStored) {
  openWindow();
  const auto& o = standin->options();
  ViewController& v = *window.view;
  EXPECT_EQ(v.form.txtAppId->text().toStdString(), o.appId);
  EXPECT_EQ(v.form.txtTenantId->text().toStdString(), o.tenantId);
  EXPECT_EQ(v.form.txtAppKey->text(), "");
  EXPECT_EQ(v.form.txtAppKey->placeholderText(), "Saved");
  EXPECT_TRUE(v.form.txtAppKey->appKeySet);
  EXPECT_TRUE(v.form.radioMacOS->isChecked());
  EXPECT_TRUE(v.form.radioLoginZiruvod->isChecked());
  EXPECT_EQ(v.rail->loginValue->text(), "Ziruvod \u00b7 1 linked account");
  EXPECT_EQ(window.sudo(), "Off (macOS password)");
  EXPECT_EQ(v.rail->sudoDot->color(), diruzivaz::Colors::pale);
  EXPECT_EQ(v.rail->rorezovDot->color(), diruzivaz::Colors::green);
  EXPECT_FALSE(v.rail->fdaLink->isVisible());
  window.screenshot("e2e-connected-off");

  // Every ten seconds: the service gone, then back.
  standin->stop();
  window.tick();
  ASSERT_TRUE(window.until([&] { return window.service() == "Cannot be reached"; }));
  EXPECT_EQ(v.rail->rorezovDot->color(), diruzivaz::Colors::amber);
  window.screenshot("e2e-unreachable");
}

TEST_F(ConfigAppE2E, AnApprovedSaveTurnsTheSudoApprovalOnAndTheRailFollows) {
  startAuthd(answers({kAdministrator}));
  openWindow();
  choosePromptsApproval(window.view->form.radioZiruvod);
  QTest::keyClick(window.view->form.radioZiruvod, Qt::Key_Return);
  ASSERT_TRUE(window.until([&] { return window.message() == "Saved."; })) << window.message();
  auto stored = storedConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AuthMode, "ziruvod");
  EXPECT_EQ(stored->AppKey, standin->options().appKey) << "an empty secret keeps the stored one";
  EXPECT_TRUE(sudoLocalHasTheModule()) << root.readFile("/etc/pam.d/sudo_local");
  // The refresh after the save shows it.
  ASSERT_TRUE(window.until([&] { return window.sudo() == "On"; }));
  EXPECT_EQ(window.view->rail->sudoDot->color(), diruzivaz::Colors::green);
  window.screenshot("e2e-sudo-on");

  // Turned off by the root command line: the next refresh shows it.
  configure({"mode=default"});
  window.tick();
  ASSERT_TRUE(window.until([&] { return window.sudo() == "Off (macOS password)"; }));
  EXPECT_FALSE(sudoLocalHasTheModule());
}

TEST_F(ConfigAppE2E, WithoutFullDiskAccessTheSaveSaysSoAndTheLinkShows) {
  startAuthd(answers({kAdministrator}));
  openWindow();
  // The daemon cannot write its PAM lines: /etc/pam.d is not a directory it can write into.
  fs::remove_all(root.path("/etc/pam.d"));
  root.writeFile("/etc/pam.d", "");
  choosePromptsApproval(window.view->form.radioZiruvod);
  QTest::mouseClick(window.view->saveButton, Qt::LeftButton);
  ASSERT_TRUE(window.until([&] {
    return window.message() == "Saved. sudo approval needs Full Disk Access for Zuzudaz.";
  })) << window.message();
  ASSERT_TRUE(window.until([&] { return window.sudo() == "Needs Full Disk Access"; }));
  EXPECT_TRUE(window.view->rail->fdaLink->isVisible());
  EXPECT_EQ(window.view->rail->sudoDot->color(), diruzivaz::Colors::amber);
  window.screenshot("e2e-sudo-blocked");
  QTest::mouseClick(window.view->rail->fdaLink, Qt::LeftButton);
  EXPECT_EQ(window.opener.opened,
            std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
}

TEST_F(ConfigAppE2E, ASaveWithoutAnAdministratorChangesNothing) {
  // A cancelled prompt, then three tries by someone who is no administrator.
  startAuthd(answers({kCancel, kStaff, kStaff, kStaff}));
  openWindow();
  const auto before = storedConfig();
  ASSERT_TRUE(before);
  for (int attempt = 0; attempt < 2; ++attempt) {
    window.view->messageLabel->clear();
    window.view->form.txtAppKey->setText("another-secret");
    window.view->form.chkBranding->setChecked(attempt == 0);
    window.view->save();
    ASSERT_TRUE(window.until([&] { return window.message() == kNeedsAdmin; })) << window.message();
    EXPECT_TRUE(window.view->saveButton->isEnabled());
    EXPECT_EQ(storedConfig(), before);
  }
  EXPECT_EQ(root.readFile("/daemon.log").find("another-secret"), std::string::npos);
}

TEST_F(ConfigAppE2E, AccountsAreListedAndUnlinkedAtTheService) {
  startAuthd(answers({kAdministrator}));
  const std::string udid = stateFile()["users"]["alice"]["userDeviceId"];
  openWindow();
  QTest::keyClick(window.view->form.txtAccountURL, Qt::Key_3, Qt::ControlModifier);
  ASSERT_TRUE(window.until([&] { return window.unlinkButtons().size() == 1; }));
  window.screenshot("e2e-accounts");
  QTest::mouseClick(window.unlinkButtons()[0], Qt::LeftButton);
  QMessageBox* confirm = window.sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Unlink alice?");
  ASSERT_TRUE(Window::press(confirm, "Unlink"));
  ASSERT_TRUE(window.until([&] {
    return window.message() == "alice unlinked and removed from Rorezov." &&
           window.view->findChild<QLabel*>("emptyAccounts") != nullptr;
  })) << window.message();
  EXPECT_FALSE(standin->device(udid).has_value());
  ASSERT_TRUE(window.until(
      [&] { return window.view->rail->loginValue->text() == "Ziruvod \u00b7 0 linked accounts"; }));
}

TEST_F(ConfigAppE2E, WhenTheServiceRefusesTheAccountIsUnlinkedOnThisMacOnly) {
  startAuthd(answers({kAdministrator, kAdministrator}));
  const std::string udid = stateFile()["users"]["alice"]["userDeviceId"];
  standin->script(Endpoint::RemoveDevice,
                  RorezovStandin::Answer::json(
                      409, Json{{"Success", false}, {"Message", "The device is in use."}}));
  openWindow();
  window.view->showTab(ViewController::Tab::accounts);
  ASSERT_TRUE(window.until([&] { return window.unlinkButtons().size() == 1; }));
  QTest::mouseClick(window.unlinkButtons()[0], Qt::LeftButton);
  QMessageBox* confirm = window.sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(Window::press(confirm, "Unlink"));
  QMessageBox* offer = window.sheet("unlinkOffer");
  ASSERT_NE(offer, nullptr);
  EXPECT_TRUE(offer->informativeText().startsWith("The device is in use.\n\nUnlink on this Mac"))
      << offer->informativeText().toStdString();
  EXPECT_TRUE(stateFile()["users"].contains("alice"));
  ASSERT_TRUE(Window::press(offer, "Unlink on this Mac"));
  ASSERT_TRUE(window.until([&] {
    return window.message() == "alice unlinked on this Mac." &&
           window.view->findChild<QLabel*>("emptyAccounts") != nullptr;
  })) << window.message();
  EXPECT_TRUE(standin->device(udid).has_value()) << "the service keeps the device";
  EXPECT_FALSE(stateFile()["users"].contains("alice"));
}

// The daemon's answer to "getConfig" held back, as a busy daemon's would be, until the test lets
// it through; every other request goes straight on.
class SlowConfigChannel final : public diruzivaz::AdminChannel {
 public:
  SlowConfigChannel() { gate.holdNext(); }
  diruzivaz::Reply call(const std::string& cmd, const diruzivaz::Args& args,
                        bool authorize) override {
    diruzivaz::Reply reply = diruzivaz::AdminClient::call(cmd, args, authorize);
    if (cmd == "getConfig") gate.pass();
    return reply;
  }
  testing_support::Gate gate;
};

// Opens the window with its first "getConfig" answer held back until the test lets it through.
std::shared_ptr<SlowConfigChannel> openWithTheSettingsHeld(Window& window) {
  auto channel = std::make_shared<SlowConfigChannel>();
  window.open(channel);
  channel->gate.awaitHeld();
  return channel;
}

TEST_F(ConfigAppE2E, TheDaemonsLateSettingsKeepWhatTheAdministratorTypedMeanwhile) {
  auto channel = openWithTheSettingsHeld(window);
  ViewController& v = *window.view;
  Window::type(v.form.txtTenantId, "typed-tenant");
  Window::type(v.form.txtAppKey, "typed secret");
  window.view->showTab(ViewController::Tab::signIn);
  QTest::mouseClick(v.form.chkPasswordLogin, Qt::LeftButton, {},
                    QPoint(8, v.form.chkPasswordLogin->height() / 2));
  ASSERT_FALSE(v.form.chkPasswordLogin->isChecked());

  channel->gate.release();
  const auto& o = standin->options();
  ASSERT_TRUE(window.until([&] { return v.form.txtAppId->text().toStdString() == o.appId; }));
  EXPECT_EQ(v.form.txtAccountURL->text().toStdString(), standin->accountURL());
  EXPECT_EQ(v.form.txtTenantId->text(), "typed-tenant");
  EXPECT_EQ(v.form.txtAppKey->text(), "typed secret");
  EXPECT_EQ(v.form.txtAppKey->placeholderText(), "Saved");
  EXPECT_TRUE(v.form.txtAppKey->appKeySet);
  EXPECT_FALSE(v.form.chkPasswordLogin->isChecked());
  EXPECT_FALSE(v.form.chkPasswordScreen->isEnabled()) << "it follows the password option shown";
  EXPECT_TRUE(v.form.radioMacOS->isChecked()) << "untouched: the daemon's approval mode";
  EXPECT_EQ(window.message(), "");
}

// The administrator types the address, the key and the secret, saves before the daemon's slow
// settings came, and changes an option meanwhile: the save waits for the settings and stores them
// as they were, but for what was changed. The daemon then calls the service with its tenant as
// before (the stand-in checks every call).
TEST_F(ConfigAppE2E, ASaveBeforeTheSlowSettingsCameStoresThemUnchangedButForWhatWasTyped) {
  configure({"password-login=false", "touch-id=false", "sudo-fallback=false"});
  if (HasFatalFailure()) return;
  startAuthd(answers({kAdministrator}));
  const auto before = storedConfig();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->TenantId.empty());
  ASSERT_EQ(before->Branding, "false");
  auto channel = openWithTheSettingsHeld(window);
  ViewController& v = *window.view;
  const auto& o = standin->options();
  Window::type(v.form.txtAccountURL, standin->accountURL());
  Window::type(v.form.txtAppId, o.appId);
  Window::type(v.form.txtAppKey, o.appKey);
  QTest::mouseClick(v.saveButton, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(v.saveButton->isEnabled());
  EXPECT_EQ(window.message(), "");
  window.screenshot("e2e-save-waits-for-the-settings");
  window.view->showTab(ViewController::Tab::look);
  QTest::mouseClick(v.form.chkBranding, Qt::LeftButton, {},
                    QPoint(8, v.form.chkBranding->height() / 2));
  ASSERT_TRUE(v.form.chkBranding->isChecked());
  EXPECT_EQ(storedConfig(), before) << "nothing is sent before the settings came";

  channel->gate.release();
  ASSERT_TRUE(window.until([&] { return window.message() == "Saved."; })) << window.message();
  auto expected = *before;
  expected.Branding = "true";
  EXPECT_EQ(storedConfig(), expected);
  EXPECT_EQ(v.form.txtTenantId->text().toStdString(), o.tenantId);
  EXPECT_FALSE(v.form.chkPasswordLogin->isChecked());
  EXPECT_FALSE(v.form.chkTouchId->isChecked());
  EXPECT_FALSE(v.form.chkSudoFallback->isChecked());
  EXPECT_EQ(v.form.txtAppKey->text(), "") << "stored: the window keeps it no longer";
  // The refresh after the save reaches the service with the stored credentials.
  ASSERT_TRUE(window.until([&] { return window.service() == "Connected"; }));
}

// The administrator types the address and the secret and saves before the daemon's settings came,
// and cancels the approval: the save waited for the settings, which fill every other control, and
// the next save, approved, stores them again with what was typed instead of the window's own
// defaults.
TEST_F(ConfigAppE2E, ACancelledSaveMadeBeforeTheSettingsCameLeavesThemForTheNextSave) {
  configure({"branding=true", "touch-id=false"});
  if (HasFatalFailure()) return;
  startAuthd(answers({kCancel, kAdministrator}));
  const auto before = storedConfig();
  ASSERT_TRUE(before);
  auto channel = openWithTheSettingsHeld(window);
  ViewController& v = *window.view;
  const auto& o = standin->options();
  Window::type(v.form.txtAccountURL, standin->accountURL());
  Window::type(v.form.txtAppKey, o.appKey);
  v.save();
  channel->gate.release();
  ASSERT_TRUE(window.until([&] { return window.message() == kNeedsAdmin; })) << window.message();
  EXPECT_EQ(storedConfig(), before);
  EXPECT_EQ(v.form.txtAppId->text().toStdString(), o.appId);
  EXPECT_EQ(v.form.txtTenantId->text().toStdString(), o.tenantId);
  EXPECT_TRUE(v.form.chkBranding->isChecked());
  EXPECT_FALSE(v.form.chkTouchId->isChecked());
  EXPECT_EQ(v.form.txtAppKey->text().toStdString(), o.appKey) << "typed: kept until stored";
  window.screenshot("e2e-cancelled-save-then-settings");

  v.save();
  ASSERT_TRUE(window.until([&] { return window.message() == "Saved."; })) << window.message();
  EXPECT_EQ(storedConfig(), before) << "the stored settings went back as they were";
}

// The identity service's refusal and an account's display name carry markup: both sheets show it
// as written, with no link and no image read from the file it names.
TEST_F(ConfigAppE2E, TheServicesMarkupAndAnAccountsNameShowAsWrittenInTheUnlinkSheets) {
  startAuthd(answers({kAdministrator}));
  root.writeFile("/etc/hostname", "probe-host\n");
  const QString markup =
      diruzivaz::literal::markup(QString::fromStdString(root.path("/etc/hostname")));
  const std::string m = markup.toStdString();
  linkAnotherAccount("bob", 502, m);
  if (HasFatalFailure()) return;
  standin->script(Endpoint::RemoveDevice,
                  RorezovStandin::Answer::json(409, Json{{"Success", false}, {"Message", m}}));
  openWindow();
  window.view->showTab(ViewController::Tab::accounts);
  ASSERT_TRUE(window.until([&] { return window.unlinkButtons().size() == 2; }));
  QPushButton* unlinkBob = nullptr;
  for (QWidget* row : window.view->findChildren<QWidget*>("accountRow")) {
    if (row->findChild<QLabel*>("accountTitle")->text() == markup) {
      unlinkBob = row->findChild<QPushButton*>();
    }
  }
  ASSERT_NE(unlinkBob, nullptr) << "bob's display name is his row's title, as written";
  EXPECT_EQ(diruzivaz::literal::richLabels(window.view.get()), std::vector<std::string>{});
  window.screenshot("e2e-outside-text-accounts");

  QTest::mouseClick(unlinkBob, Qt::LeftButton);
  QMessageBox* confirm = window.sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  diruzivaz::literal::Box seen = diruzivaz::literal::seen(confirm);
  EXPECT_EQ(seen.title, "Unlink " + m + "?");
  EXPECT_EQ(seen.text, "Unlink " + m + "?");
  EXPECT_EQ(seen.informative.rfind("This Mac is removed from bob's devices in Rorezov.", 0), 0u)
      << seen.informative;
  EXPECT_EQ(seen.rich, std::vector<std::string>{});
  ASSERT_TRUE(Window::press(confirm, "Unlink"));

  QMessageBox* offer = window.sheet("unlinkOffer");
  ASSERT_NE(offer, nullptr);
  seen = diruzivaz::literal::seen(offer);
  EXPECT_EQ(seen.text, "Rorezov did not remove the device");
  EXPECT_EQ(seen.informative, m + "\n\nUnlink on this Mac only? The device then stays in the "
                                  "user's devices in Rorezov and can be removed there.");
  EXPECT_EQ(seen.detailed, "");
  EXPECT_EQ(seen.rich, std::vector<std::string>{});
  QApplication::processEvents();
  EXPECT_TRUE(offer->grab().save(QString(SCREENSHOT_DIR) + "/e2e-outside-text-offer.png"));
  ASSERT_TRUE(Window::press(offer, "Cancel"));
  EXPECT_TRUE(stateFile()["users"].contains("bob")) << "Cancel unlinks nothing";
}

// No daemon when the window opens; the daemon starts later, not yet configured.
TEST(ConfigAppStartE2E, ADaemonThatStartsLaterIsPickedUpByTheNextRefresh) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  prepareSystem(root);
  listSelfAsTheApplication(root);
  Window window;
  window.open();
  ASSERT_TRUE(window.until([&] {
    return window.message() == "The Ziruvod Identity service is not running." &&
           window.service() == "Service not running";
  }));
  EXPECT_EQ(window.view->rail->loginValue->text(), "\u2026");
  EXPECT_EQ(window.sudo(), "\u2026");
  window.screenshot("e2e-not-running");

  testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(daemon.awaitServices(root.runDir())) << root.readFile("/daemon.log");
  window.tick();
  ASSERT_TRUE(window.until([&] { return window.service() == "Not configured"; }));
  EXPECT_EQ(window.view->rail->rorezovDot->color(), diruzivaz::Colors::pale);
  EXPECT_EQ(window.view->rail->loginValue->text(), "macOS");
  EXPECT_EQ(window.sudo(), "Off (macOS password)");
  window.screenshot("e2e-not-configured");

  // A save with an http:// address never reaches the daemon (once the settings asked for again,
  // now that it answers, came).
  Window::type(window.view->form.txtAccountURL, "http://tenant.example");
  Window::type(window.view->form.txtAppKey, "secret");
  window.view->save();
  EXPECT_TRUE(window.until([&] {
    return window.message() == "The account URL must start with https://.";
  })) << window.message();
  EXPECT_EQ(window.view->form.txtAccountURL->text(), "http://tenant.example");
  window.view.reset();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // As the program does, so the screenshots show what a person sees.
  QApplication::setApplicationVersion(DIRUZIVAZ_VERSION);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
