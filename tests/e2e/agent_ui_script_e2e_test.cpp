// The UI script root arms when it starts authd, acting in the windows of the real agent host: at
// the login window the host runs as the agent account and its stock login is typed into, seen and
// saved by the script; each host authd starts takes its own part of the script.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <memory>
#include <string>

#include "platform/authorization/authorization.h"
#include "platform/authorization/rights_db.h"
#include "platform/directory/directory_node.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"
#include "testing/ui_script/ui_script.h"

namespace {

using testing_support::ChildProcess;
using testing_support::waitUntil;

constexpr uint32_t kAgentUid = 92;

class AgentUiScriptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "authd runs as root";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
    testing_support::addUser(directory, "_securityagent", kAgentUid, kAgentUid, "unused pw", false);
    testing_support::writeRule(rights, "system.login.console",
                               testing_support::mechanismsRule(
                                   {"loginwindow:login", "builtin:authenticate,privileged"}, 1));
  }

  int ask() {
    ChildProcess client({TEST_CLIENT_PATH, "copy", "system.login.console", "3"});
    auto status = client.readValue("status", std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << "no answer";
    client.closeInput();
    client.wait();
    return status ? std::stoi(*status) : -1;
  }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode directory;
  platform::authorization::RightsDatabase rights;
};

TEST_F(AgentUiScriptE2E, TheScriptSignsInAtTheStockLoginAsAPersonWouldAndSavesWhatItSaw) {
  std::string seen = testing_support::agentDirectory("/var/tmp/ui", kAgentUid);
  testing_support::UiScript script;
  script.wait("ok")
      .set("userName", "alice")
      .set("password", "alice pw")
      .dump(seen + "/first.txt")
      .save(seen)
      .click("ok")
      .nextHost()
      .wait("ok")
      .set("userName", "alice")
      .set("password", "not hers")
      .dump(seen + "/second.txt")
      .click("ok");
  testing_support::AuthdProcess authd(AUTHD_PATH, "", script.write());
  ASSERT_TRUE(authd.ready());

  EXPECT_EQ(ask(), errAuthorizationSuccess);
  auto objects = testing_support::readUiDump(seen + "/first.txt");
  auto user = testing_support::findUiObject(objects, "userName");
  ASSERT_TRUE(user) << "the dump shows the prompt";
  EXPECT_EQ(user->text, "alice");
  EXPECT_TRUE(user->visible && user->enabled);
  auto password = testing_support::findUiObject(objects, "password");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->text.find("alice pw"), std::string::npos) << "the mask, not the password";
  EXPECT_EQ(testing_support::findUiObject(objects, "cancel"), std::nullopt)
      << "the stock login has no Cancel";
  // Saved by the host itself, which runs as the agent account.
  std::string shot = seen + "/QDialog.png";
  struct stat st {};
  ASSERT_EQ(stat(shot.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAgentUid);
  QImage image(QString::fromStdString(testing_support::keepScreenshot(
      shot, std::string(SCREENSHOT_DIR) + "/stock-login-by-script.png")));
  EXPECT_GT(image.width(), 200);

  // The next evaluation starts a new host, which takes the second part.
  EXPECT_EQ(ask(), errAuthorizationDenied);
  auto second = testing_support::readUiDump(seen + "/second.txt");
  ASSERT_TRUE(testing_support::findUiObject(second, "userName"));
}

TEST_F(AgentUiScriptE2E, AScriptOthersCouldWriteIsNotArmedAndAuthdDoesNotStart) {
  testing_support::UiScript script;
  std::string path = script.wait("ok").write();
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  testing_support::AuthdProcess authd(AUTHD_PATH, "", path);
  EXPECT_FALSE(authd.ready());
}

}  // namespace
