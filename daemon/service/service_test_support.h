#pragma once

// Shared fixture of the service client's tests: a temporary system root that trusts the
// stand-in's test authority, the stand-in itself, a manual clock for every timing rule of the
// daemon, fixed system facts and a log capture. Every test ends with the stand-in's request
// checks empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/rorezov_client.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/log/log.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/temp_root.h"

namespace service_test {

using Endpoint = testing_support::RorezovStandin::Endpoint;
using Answer = testing_support::RorezovStandin::Answer;
using Json = platform::json::Json;

class FixedSystem : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return {}; }
  std::string computerName() const override { return name; }
  std::optional<platform::system::OSVersion> osVersion() const override { return version; }
  std::string name = "Test Mac";
  std::optional<platform::system::OSVersion> version = platform::system::OSVersion{14, 2, 0};
};

class RecordingHints : public zuzudaz::AssetHints {
 public:
  struct Hint {
    std::optional<std::string> language, branding;
    bool operator==(const Hint&) const = default;
  };
  void hint(const std::optional<std::string>& language,
            const std::optional<std::string>& branding) override {
    std::lock_guard<std::mutex> lock(mutex);
    hints.push_back({language, branding});
  }
  std::vector<Hint> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return hints;
  }
  std::mutex mutex;
  std::vector<Hint> hints;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Override to change the stand-in before it starts.
  virtual void adjust(testing_support::RorezovStandin::Options&) {}

  void SetUp() override {
    testing_support::RorezovStandin::Options options;
    options.clock = &clock;
    adjust(options);
    standin = std::make_unique<testing_support::RorezovStandin>(options);
    standin->trustUnder(root.root());
    context.assets = &hints;
    context.appVersion = options.appVersion;
    config.AccountURL = standin->accountURL();
    config.AppId = options.appId;
    config.AppKey = options.appKey;
    config.TenantId = options.tenantId;
    alice.name = "alice@example.com";
    alice.userId = "U-ALICE";
    alice.password = "correct horse";
    alice.formattedUserName = "alice";
    alice.profileValues = {{"FirstName", "Alice"}, {"LastName", "Liddell"}};
    alice.lastPasswordChange = "2024-05-01T10:00:00Z";
    alice.devicePolicy =
        Json{{"PolicyDefId", "P-1"}, {"LocalAccount", {{"AllowCreate", true}, {"Admin", true}}}};
    standin->addUser(alice);
  }

  void TearDown() override {
    if (standin) {
      EXPECT_THAT(standin->violations(), ::testing::IsEmpty());
      standin->stop();
    }
  }

  zuzudaz::RorezovClient client() const {
    auto c = zuzudaz::RorezovClient::make(config, context);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // A device of alice known to the service, as a registration would have left it.
  testing_support::RorezovStandin::Device aliceDevice() {
    testing_support::RorezovStandin::Device d;
    d.userDeviceId = "9F1C2D3E-0000-4000-8000-00000000ABCD";
    d.serverDeviceId = "SRV-DEV-9";
    d.deviceSecret = "device-secret-0123456789-ABCDEFGHIJ";
    d.offlineSecret = "JBSWY3DPEHPK3PXP";
    d.sessionId = "SES-ALICE-1";
    d.userId = alice.userId;
    standin->putDevice(d);
    d.sessionId = "ses-alice-1";  // as the daemon keeps it
    return d;
  }

  // Every log line's text, for checks that a value never reached the log.
  bool logged(const std::string& fragment) const { return logs.contains(fragment); }
  size_t errorLines() const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.level == platform::log::Level::Error;
    return n;
  }

  testing_support::TempRoot root;
  platform::ManualClock clock;
  FixedSystem system;
  RecordingHints hints;
  platform::SystemRandom serviceRandom;
  zuzudaz::ResponseVerifier::ReplayCache replays;
  zuzudaz::ServiceContext context{clock, system, serviceRandom, replays};
  zuzudaz::AppConfig config;
  testing_support::RorezovStandin::User alice;
  std::unique_ptr<testing_support::RorezovStandin> standin;
  platform::log::Capture logs;
};

}  // namespace service_test
