/*
 * Checks how configuration values are read from keyed forms parsed out of JSON text, how they are
 * held, and how they are written back, then how network reachability is judged from a routing
 * table. Most tests run a table of inputs through one call and stream the input or a case name
 * into the failure message, since the line number alone would not tell which row failed. The
 * reachability test builds its own file tree, so the host's network plays no part. The one link
 * between tests is the process-wide shared configuration, whose tenant has to be still empty when
 * it is looked at.
 */
#include "plugin/frame/legacy/app_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/temp_root.h"

namespace varovuruz {
namespace {

KeyedForm parse(const char* text) { return KeyedForm::parse(text); }

// The two ways of construction differ in one default: without a form the algorithm is "sha-1",
// while a form lacking the key gives an empty text. Digits and period fall back to 6 and 30 either
// way. Each field falls back alone, so a form with digits 7.5 and period 45 yields 6 and 45. A
// number written as text, such as "8", counts as another type and is not converted.
TEST(TOTPConfig, FieldsFallBackWhenMissingOrOfAnotherType) {
  const TOTPConfig plain;
  EXPECT_EQ(plain.digits, 6);
  EXPECT_EQ(plain.encryptedSharedSecret, "");
  EXPECT_EQ(plain.hashAlgorithm, "sha-1");
  EXPECT_EQ(plain.periodInSeconds, 30);

  const struct {
    const char* info;
    int64_t digits;
    const char* secret;
    const char* algorithm;
    int64_t period;
  } cases[] = {
      {"{}", 6, "", "", 30},
      {R"({"digits":8,"encryptedSharedSecret":"c2Vj","hashAlgorithm":"sha-256",
           "periodInSeconds":60})",
       8, "c2Vj", "sha-256", 60},
      {R"({"digits":"8","periodInSeconds":"60"})", 6, "", "", 30},
      {R"({"digits":true,"hashAlgorithm":1,"encryptedSharedSecret":null})", 6, "", "", 30},
      {R"({"digits":7.5,"periodInSeconds":45})", 6, "", "", 45},
      {"[]", 6, "", "", 30},
  };
  for (const auto& c : cases) {
    const TOTPConfig config(parse(c.info));
    EXPECT_EQ(config.digits, c.digits) << c.info;
    EXPECT_EQ(config.encryptedSharedSecret, c.secret) << c.info;
    EXPECT_EQ(config.hashAlgorithm, c.algorithm) << c.info;
    EXPECT_EQ(config.periodInSeconds, c.period) << c.info;
  }
}

// One model is used throughout, because the point is what a later call leaves behind from an
// earlier one.
TEST(AppConfigurationModel, EveryCallWritesEveryTextFieldAndOnlyNestedCodeSettings) {
  AppConfigurationModel model;
  model.setAppConfiguration(parse(R"({
      "catalogId":"cat","appId":"app","name":"Desk","iconUrl":"https://i","appType":"WEB",
      "encryptedSecureKey":"k",
      "desktopLoginAppConfiguration":{"totpConfig":{"digits":8,"hashAlgorithm":"sha-512"}}})"));
  EXPECT_EQ(model.catalogId(), "cat");
  EXPECT_EQ(model.appId(), "app");
  EXPECT_EQ(model.name(), "Desk");
  EXPECT_EQ(model.iconUrl(), "https://i");
  EXPECT_EQ(model.appType(), "WEB");
  EXPECT_EQ(model.encryptedSecureKey(), "k");
  // The first call's form names no period, so the expected 30 is the fallback. The digits and
  // algorithm differ from every default, which makes an unwanted reset in the later calls visible.
  TOTPConfig expected;
  expected.digits = 8;
  expected.hashAlgorithm = "sha-512";
  expected.periodInSeconds = 30;
  EXPECT_EQ(model.totpConfig(), expected);

  // A second call without the keys clears the texts; the application type falls back; code
  // settings outside "desktopLoginAppConfiguration", or not objects, change nothing.
  const char* laterCalls[] = {
      "{}",
      R"({"appType":7,"totpConfig":{"digits":7}})",
      R"({"desktopLoginAppConfiguration":{"totpConfig":"digits=7"}})",
      R"({"desktopLoginAppConfiguration":[{"totpConfig":{"digits":7}}]})",
  };
  // No call here may touch the code settings, so the comparison with the first call's values holds
  // after each row. The digits 7 in the last three rows would show up if a misplaced or mistyped
  // setting were read.
  for (const char* info : laterCalls) {
    model.setAppConfiguration(parse(info));
    EXPECT_EQ(model.catalogId(), "") << info;
    EXPECT_EQ(model.appId(), "") << info;
    EXPECT_EQ(model.name(), "") << info;
    EXPECT_EQ(model.iconUrl(), "") << info;
    EXPECT_EQ(model.encryptedSecureKey(), "") << info;
    EXPECT_EQ(model.appType(), "DESKTOP_LOGIN") << info;
    EXPECT_EQ(model.totpConfig(), expected) << info;
  }

  // An empty object still counts as code settings and replaces the old ones whole: digits go from
  // 8 back to 6 and the algorithm from "sha-512" to the empty text, not to "sha-1".
  model.setAppConfiguration(parse(R"({"desktopLoginAppConfiguration":{"totpConfig":{}}})"));
  EXPECT_EQ(model.totpConfig(), TOTPConfig(KeyedForm::object()));
  EXPECT_EQ(model.totpConfig().hashAlgorithm, "");
}

// Compares addresses, so two equal but separate instances would fail.
TEST(AppConfigurationModel, SharedInstanceIsOne) {
  EXPECT_EQ(&AppConfigurationModel::shared(), &AppConfigurationModel::shared());
}

// Empty texts are accepted as values; a key that is missing, null or of another type is not. The
// rows that fail keep every other key in place, so the reported path can only come from the one
// defect.
TEST(Configuration, ReadsOnlyCompleteSettingsUnderTheCapitalKey) {
  const struct {
    const char* name;
    const char* json;
    const char* errorPath;  // empty when the form reads
  } cases[] = {
      {"complete",
       R"({"Settings":{"tenantURL":"https://t","appID":"a","clientID":"c","clientSecret":"s",
                       "encSharedSecret":"e","masterkey":"m"},"other":1})",
       ""},
      {"lower-case settings key",
       R"({"settings":{"tenantURL":"","appID":"","clientID":"","clientSecret":"",
                       "encSharedSecret":"","masterkey":""}})",
       "Settings"},
      {"no master key",
       R"({"Settings":{"tenantURL":"","appID":"","clientID":"","clientSecret":"",
                       "encSharedSecret":""}})",
       "Settings.masterkey"},
      {"null client id",
       R"({"Settings":{"tenantURL":"","appID":"","clientID":null,"clientSecret":"",
                       "encSharedSecret":"","masterkey":""}})",
       "Settings.clientID"},
      {"numeric app id",
       R"({"Settings":{"tenantURL":"","appID":5,"clientID":"","clientSecret":"",
                       "encSharedSecret":"","masterkey":""}})",
       "Settings.appID"},
      {"settings not an object", R"({"Settings":"x"})", "Settings"},
  };
  for (const auto& c : cases) {
    Decoded<Configuration> decoded = Configuration::decode(parse(c.json));
    // The expected path also selects the branch: an empty one means the form must read.
    if (std::string(c.errorPath).empty()) {
      // ASSERT rather than EXPECT, as the next lines dereference the value and must not run
      // without one.
      ASSERT_TRUE(decoded.value) << c.name << ": " << decoded.error;
      EXPECT_EQ(decoded.value->Settings.tenantURL, "https://t");
      EXPECT_EQ(decoded.value->Settings.masterkey, "m");
    } else {
      EXPECT_FALSE(decoded.value) << c.name;
      // The colon is part of the match. Without it the expected path "Settings" would also accept
      // an error about "Settings.masterkey".
      EXPECT_TRUE(decoded.error.starts_with(std::string(c.errorPath) + ":"))
          << c.name << ": " << decoded.error;
    }
  }
}

// The dump is compared as exact text, so the order of the keys is fixed here along with their
// names, and empty fields must be written rather than left out.
TEST(Configuration, WritesAllKeysNested) {
  Configuration empty;
  EXPECT_EQ(empty.encode().dump(),
            R"({"Settings":{"tenantURL":"","appID":"","clientID":"","clientSecret":"",)"
            R"("encSharedSecret":"","masterkey":""}})");
  // The initialiser is positional and follows the key order of the dump above. Six different
  // values make the round trip fail if writing and reading disagree about a key.
  Configuration full{settings{"https://t", "a", "c", "s", "e", "m"}};
  Decoded<Configuration> back = Configuration::decode(KeyedForm::parse(full.encode().dump()));
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(*back.value, full);
}

// The values go into a local instance, which leaves the shared one untouched. A test that fills
// the shared instance earlier in the same process would break the first check. The arguments have
// their own order, application id before tenant, unlike the settings above, so each getter is
// checked against a distinct text.
TEST(AppConfiguration, SigninDataFillsTheSixFieldsAndTheFreshSharedTenantIsEmpty) {
  EXPECT_EQ(AppConfiguration::shared()->tenantURL(), "");
  AppConfiguration config;
  config.signinData("app", "https://tenant", "shared", "client", "secret", "master");
  EXPECT_EQ(config.appId(), "app");
  EXPECT_EQ(config.tenantURL(), "https://tenant");
  EXPECT_EQ(config.encSharedSecret(), "shared");
  EXPECT_EQ(config.clientID(), "client");
  EXPECT_EQ(config.clientSecret(), "secret");
  EXPECT_EQ(config.masterkey(), "master");
}

// A row counts when destination and mask are both zero, its flags say up and do not reject, and
// the interface's operstate file allows it. One such row anywhere after the header is enough; rows
// that do not parse are passed over.
TEST(NetworkReachability, NeedsAnUpDefaultRouteThroughAnInterfaceThatIsUp) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // The destination is not zero, so this row covers only one network and never makes the host
  // reachable.
  const std::string lan = "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  // Flags are hexadecimal: 0003 includes the up bit 0001, whereas 0002 in a case below lacks it,
  // and 0201 has it together with the reject bit.
  const std::string defaultUp = "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const struct {
    const char* name;
    std::string table;
    bool reachable;
  } cases[] = {
      {"default route", header + lan + defaultUp, true},
      {"only the local network", header + lan, false},
      {"header only", header, false},
      {"empty file", "", false},
      {"default route not up",
       header + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"unreachable default", header + "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n",
       false},
      {"blackhole default on an interface",
       header + "lo\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"zero destination with a mask",
       header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", false},
      {"malformed rows before a default route",
       header + "eth0\tzz\n" + "eth0\tXYZ\t0\t0003\t0\t0\t0\tQ\t0\t0\t0\n" + defaultUp, true},
      {"default route as the first line, no header", defaultUp, false},
      {"default route on a link that is down",
       header + "eth1\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"a down link's default route, then an up one",
       header + "eth1\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" + defaultUp, true},
      {"default route through a tunnel",
       header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"default route through an interface the kernel does not show",
       header + "wlan9\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"an interface name that climbs out of the folder",
       header + "..\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false},
  };
  // Stands in for the system's own /proc and /sys.
  testing_support::TempRoot root;
  root.writeFile("/sys/class/net/eth0/operstate", "up\n");
  root.writeFile("/sys/class/net/eth1/operstate", "down\n");
  // A tunnel commonly reports "unknown" instead of "up", and the tunnel case expects that to count
  // as usable.
  root.writeFile("/sys/class/net/tun0/operstate", "unknown\n");
  // This is the file the interface name ".." would lead to from /sys/class/net. It says "up", so
  // the last case would turn reachable if the name were followed as a path.
  root.writeFile("/sys/class/operstate", "up\n");
  for (const auto& c : cases) {
    // Each case overwrites the same route file and builds a new object, so nothing carries over
    // from the row before.
    root.writeFile("/proc/net/route", c.table);
    EXPECT_EQ(NetworkReachability(root.path("/proc/net/route"), root.path("/sys/class/net"))
                  .isReachable(),
              c.reachable)
        << c.name;
  }
  // A routing table that cannot be opened reads as not reachable.
  EXPECT_FALSE(NetworkReachability(root.path("/proc/net/missing"), root.path("/sys/class/net"))
                   .isReachable());
}

}  // namespace
}  // namespace varovuruz
