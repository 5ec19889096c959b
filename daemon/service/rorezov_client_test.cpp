/*
 * Checks the client's offline parts: building a client from a configuration, reading the members
 * of an answer's envelope, and turning an answer's "Data" into a sign-in profile or a
 * local-account decision. Most tests walk a table of literal JSON bodies, parse each one and
 * compare the result with the expected value. SCOPED_TRACE prints the body, so a failing row can
 * be found. No request is sent, so the tests need neither a server nor the network.
 */
#include "daemon/service/rorezov_client.h"

#include <gtest/gtest.h>

namespace {

using platform::json::Json;
using zuzudaz::AppConfig;
using zuzudaz::HTTPResult;
using zuzudaz::LocalAccountDecision;
using zuzudaz::RorezovClient;
using zuzudaz::SigninProfile;

TEST(RorezovClientMake, NeedsUrlIdAndKeyButNotTenant) {
  // The context keeps references to the system information and the replay cache, so both are
  // declared before it and must outlive it and any client made from it.
  platform::system::LocalSystemInfo system;
  zuzudaz::ResponseVerifier::ReplayCache replays;
  const zuzudaz::ServiceContext context(platform::Clock::real(), system, platform::Random::system(),
                                        replays);
  AppConfig config;
  config.AccountURL = "tenant.example.com";
  config.AppId = "app";
  config.AppKey = "key";
  auto client = RorezovClient::make(config, context);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->baseURL(), "https://tenant.example.com/api");

  // Pointers to members let one loop spoil a single field at a time while the other two stay
  // valid.
  for (std::string AppConfig::*field :
       {&AppConfig::AccountURL, &AppConfig::AppId, &AppConfig::AppKey}) {
    AppConfig missing = config;
    missing.*field = "";
    EXPECT_FALSE(RorezovClient::make(missing, context));
    AppConfig blank = config;
    blank.*field = " ";  // blanks count as set; a blank URL still does not normalise
    // The comparison yields the expected outcome: true for a blank AppId or AppKey, false for a
    // blank AccountURL.
    EXPECT_EQ(RorezovClient::make(blank, context).has_value(), field != &AppConfig::AccountURL);
  }
  // A bare host is given https, but an explicit http address is refused rather than upgraded.
  AppConfig plain = config;
  plain.AccountURL = "http://tenant.example.com";
  EXPECT_FALSE(RorezovClient::make(plain, context));
}

// Success needs status 200 and a JSON true: 201 with true fails, and so do 1 and "true". A code
// may be written as a float if it is whole, so 499.0 reads as 499 and 499.5 as none. Data counts
// only as an object, so [1] gives a null pointer.
TEST(HTTPResultTest, EnvelopeMembers) {
  struct Case {
    int64_t status;
    const char* body;  // nullptr: no JSON object
    bool success;
    std::optional<std::string> message;
    std::optional<int64_t> code;
    bool hasData;
  } cases[] = {
      {200, R"({"Success":true,"Data":{"a":1}})", true, std::nullopt, std::nullopt, true},
      {201, R"({"Success":true})", false, std::nullopt, std::nullopt, false},
      {200, R"({"Success":1})", false, std::nullopt, std::nullopt, false},
      {200, R"({"Success":"true"})", false, std::nullopt, std::nullopt, false},
      {200, R"({"Success":false,"Message":"no","Code":499.0})", false, "no", 499, false},
      {400, R"({"Code":499.5,"Message":7,"Data":[1]})", false, std::nullopt, std::nullopt, false},
      {400, R"({"Code":true})", false, std::nullopt, std::nullopt, false},
      {204, nullptr, false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    HTTPResult r;
    r.status = c.status;
    if (c.body != nullptr) r.json = Json::parse(c.body);
    SCOPED_TRACE(c.body != nullptr ? c.body : "(none)");
    EXPECT_EQ(r.success(), c.success);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.data() != nullptr, c.hasData);
  }
}

// Name keys match in any letter case and with a "user." prefix, and blanks around a value are
// trimmed. Without a usable name the profile takes FormattedUserName, then the approved user name.
// A numeric date becomes text, with 1700000000.0 losing its fraction and 1.5 keeping it.
TEST(SigninProfileTest, DisplayNameAndPasswordChange) {
  struct Case {
    const char* data;
    SigninProfile expected;
  } cases[] = {
      {R"({"Profile":{"Values":{"FirstName":"Ada","lastName":"Lovelace"}},
           "LastPasswordChangeDate":"2024-01-02"})",
       {"Ada Lovelace", "2024-01-02"}},
      {R"({"Profile":{"Values":{"user.LASTNAME":"Lovelace"}},"LastPasswordChangeDate":1700000000})",
       {"Lovelace", "1700000000"}},
      {R"({"Profile":{"Values":{"firstname":" \tAda","lastname":3}},
           "LastPasswordChangeDate":1700000000.0})",
       {"Ada", "1700000000"}},
      {R"({"Profile":{"Values":{}},"FormattedUserName":"ada.l","LastPasswordChangeDate":1.5})",
       {"ada.l", "1.5"}},
      {R"({"Profile":"none","FormattedUserName":7})", {"ada@example.com", ""}},
      {"null", {"ada@example.com", ""}},
  };
  for (const auto& c : cases) {
    Json data = Json::parse(c.data);
    SCOPED_TRACE(c.data);
    EXPECT_EQ(RorezovClient::profile(data.is_null() ? nullptr : &data, "ada@example.com"),
              c.expected);
  }
}

// A DevicePolicy object is enough for a decision, and members of the wrong type fall back to an
// empty id or false. Thus 1 and "true" grant nothing.
TEST(LocalAccountDecisionTest, FromData) {
  struct Case {
    const char* data;
    std::optional<LocalAccountDecision> expected;
  } cases[] = {
      {R"({"DevicePolicy":{"PolicyDefId":"P","LocalAccount":{"AllowCreate":true,"Admin":true}}})",
       LocalAccountDecision{"P", true, true}},
      {R"({"DevicePolicy":{"PolicyDefId":5}})", LocalAccountDecision{"", false, false}},
      {R"({"DevicePolicy":{"LocalAccount":{"AllowCreate":1,"Admin":"true"}}})",
       LocalAccountDecision{"", false, false}},
      {R"({"DevicePolicy":[]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    Json data = Json::parse(c.data);
    SCOPED_TRACE(c.data);
    EXPECT_EQ(LocalAccountDecision::from(&data), c.expected);
  }
  EXPECT_EQ(LocalAccountDecision::from(nullptr), std::nullopt);
}

// The whole set is compared, so adding or dropping a code fails here.
TEST(RorezovCodeTest, TerminalSigninCodes) {
  EXPECT_EQ(zuzudaz::RorezovCode::signinTerminal(),
            (std::set<int64_t>{10102, 10103, 10105, 10111, 10289, 10302}));
}

}  // namespace
