/*
 * Pins down the text of the cookies, the life of the shared instances and the exact form of the
 * profile records. Cookie and encoding checks compare whole strings, so a change in order,
 * separator or spelling shows up at once. Malformed profiles are run from a table that also states
 * which key path the error must name. The shared holders are process-wide, so a replacement made
 * in one test stays in place for those that run after it in the same process.
 */
#include "plugin/frame/legacy/signin_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varovuruz {
namespace {

KeyedForm parse(const char* text) { return KeyedForm::parse(text); }

TEST(SigninPolling, CookieJoinsBothPairsWithOneSemicolon) {
  // A poll nobody has filled still gives both names, each with an empty value.
  SigninPolling fresh;
  EXPECT_EQ(fresh.getCookie(), "DVMI_ID=;RorezovCPToken=");

  SigninPolling filled;
  // The space and the second "=" show that values are neither quoted nor escaped on their way into
  // the cookie.
  filled.setDVMI_ID("d 1");
  filled.setRorezovCPToken("tok=en");
  EXPECT_EQ(filled.getCookie(), "DVMI_ID=d 1;RorezovCPToken=tok=en");
}

TEST(Userportal, CookieTakesThePollPairsFromTheSharedPollOnly) {
  auto shared = std::make_shared<SigninPolling>();
  shared->setDVMI_ID("shared-id");
  shared->setRorezovCPToken("shared-token");
  SigninPolling::setShared(shared);
  // A second, filled poll that is never shared; none of its values may turn up in the portal's
  // cookie.
  SigninPolling other;
  other.setDVMI_ID("other-id");
  other.setRorezovCPToken("other-token");

  Userportal portal;
  // Set only to prove that it stays out of the cookie; the expected text has no "hidden" in it.
  portal.setHdnXRorezovCPCSRFToken("hidden");
  portal.setRorezovCP_CSRF("csrf");
  EXPECT_EQ(portal.getCookie(),
            "DVMI_ID=shared-id;RorezovCPToken=shared-token;RorezovCP-CSRF=csrf");

  // Puts an empty poll in place, so later tests don't inherit "shared-id", and shows that a portal
  // reads whichever poll is shared at the time of the call.
  SigninPolling::setShared(std::make_shared<SigninPolling>());
  EXPECT_EQ(Userportal().getCookie(), "DVMI_ID=;RorezovCPToken=;RorezovCP-CSRF=");
}

TEST(SharedHolders, MadeOnceOnFirstUseAndReplaceable) {
  auto first = TenantModel::shared();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TenantModel::shared(), first);
  // Writes through one pointer and reads through a newly fetched one, which works only if both
  // refer to the same object.
  first->setUrlString("https://tenant.example");
  EXPECT_EQ(TenantModel::shared()->urlString(), "https://tenant.example");

  // The weak pointer watches the instance without keeping it alive. `first` has to be dropped too;
  // otherwise this test would itself be an owner and `old` could not expire on replacement.
  std::weak_ptr<TenantModel> old = first;
  first.reset();
  auto replacement = std::make_shared<TenantModel>();
  TenantModel::setShared(replacement);
  EXPECT_TRUE(old.expired()) << "the replaced instance is released";
  EXPECT_EQ(TenantModel::shared(), replacement);
  EXPECT_EQ(TenantModel::shared()->urlString(), "");

  // A null must leave the replacement in place instead of emptying the slot.
  TenantModel::setShared(nullptr);
  EXPECT_EQ(TenantModel::shared(), replacement);
}

// Overrides the setters to log each call, which proves that `signinData` uses them and does not
// assign the fields directly.
TEST(UserSigninModel, SigninDataStoresThroughTheWriteAccessorsInOrder) {
  struct Recording : UserSigninModel {
    // Points to a list outside the object and has no default, so it must be set before the first
    // setter call.
    std::vector<std::string>* calls;
    void setSigninId(std::string v) override {
      calls->push_back("signinId=" + v);
      // Passes the value on to the base setter, so the getters checked at the end return what was
      // stored.
      UserSigninModel::setSigninId(v);
    }
    void setTenantName(std::string v) override {
      calls->push_back("tenantName=" + v);
      UserSigninModel::setTenantName(v);
    }
    void setQrCodeBase64(std::string v) override {
      calls->push_back("qrCodeBase64=" + v);
      UserSigninModel::setQrCodeBase64(v);
    }
  };
  std::vector<std::string> calls;
  Recording model;
  model.calls = &calls;
  model.signinData("id-1", "acme", "iVBOR");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"signinId=id-1", "tenantName=acme", "qrCodeBase64=iVBOR"}));
  EXPECT_EQ(model.signinId(), "id-1");
  EXPECT_EQ(model.tenantName(), "acme");
  EXPECT_EQ(model.qrCodeBase64(), "iVBOR");
}

// The keys of "details" arrive in a different order from the one they are written in, and
// "unknown" and "extra" belong to no field. The output therefore shows both the fixed order and
// the dropping of unknown keys.
TEST(UserInfo, FullProfileReadsAndWritesBackInDeclaredKeyOrder) {
  const KeyedForm form = parse(R"({
    "products": ["desktop", "vpn"],
    "clientAutoLockConfig": {"enabled": true, "idleTimeoutInMintutes": 15},
    "details": {"first_name": "Ada", "username": "ada", "department": "R&D",
                "alternateFidoLoginEnabled": "false", "email": "ada@example.com",
                "alternateFidoLoginDeviceRegistered": "true", "last_name": "L",
                "did": "d1", "id": "42", "admin": "true", "fully_qualified_did": "d1@t",
                "status": "ACTIVE", "unknown": 7},
    "extra": [1, 2]
  })");
  Decoded<UserInfo> decoded = UserInfo::decode(form);
  ASSERT_TRUE(decoded.value) << decoded.error;
  const UserInfo& info = *decoded.value;
  EXPECT_EQ(info.products, (std::vector<std::string>{"desktop", "vpn"}));
  ASSERT_TRUE(info.clientAutoLockConfig);
  EXPECT_EQ(info.clientAutoLockConfig->enabled, true);
  EXPECT_EQ(info.clientAutoLockConfig->idleTimeoutInMintutes, 15);
  ASSERT_TRUE(info.details);
  EXPECT_EQ(info.details->fullyQualifiedDid, "d1@t");
  EXPECT_EQ(info.details->lastName, "L");
  EXPECT_EQ(info.details->firstName, "Ada");
  EXPECT_EQ(info.details->admin, "true");

  EXPECT_EQ(info.encode().dump(),
            R"({"products":["desktop","vpn"],)"
            R"("clientAutoLockConfig":{"enabled":true,"idleTimeoutInMintutes":15},)"
            R"("details":{"status":"ACTIVE","fully_qualified_did":"d1@t","admin":"true","id":"42",)"
            R"("did":"d1","last_name":"L","alternateFidoLoginDeviceRegistered":"true",)"
            R"("email":"ada@example.com","department":"R&D","alternateFidoLoginEnabled":"false",)"
            R"("username":"ada","first_name":"Ada"}})");
  // Reading the written text again must give an equal record, so no known field is lost or altered
  // on the way.
  EXPECT_EQ(UserInfo::decode(KeyedForm::parse(info.encode().dump())).value, info);
}

// Each row is one form. Rows that succeed leave `errorPath` empty, as it is looked at only for
// failures.
TEST(UserInfo, ReadsGoodAndRefusesMalformedForms) {
  const struct {
    const char* name;
    const char* json;
    bool ok;
    const char* errorPath;  // the key path the error names, when it fails
  } cases[] = {
      {"empty object", "{}", true, ""},
      {"nulls leave fields absent",
       R"({"products":null,"details":null,"clientAutoLockConfig":null})", true, ""},
      {"admin as text", R"({"details":{"admin":"true"}})", true, ""},
      {"admin as boolean", R"({"details":{"admin":true}})", false, "details.admin"},
      {"fido flag as boolean", R"({"details":{"alternateFidoLoginEnabled":false}})", false,
       "details.alternateFidoLoginEnabled"},
      {"number among the products", R"({"products":["a",1]})", false, "products"},
      {"products not a list", R"({"products":"a"})", false, "products"},
      {"enabled as text", R"({"clientAutoLockConfig":{"enabled":"yes"}})", false,
       "clientAutoLockConfig.enabled"},
      {"fractional time-out", R"({"clientAutoLockConfig":{"idleTimeoutInMintutes":5.5}})", false,
       "clientAutoLockConfig.idleTimeoutInMintutes"},
      {"details not an object", R"({"details":[]})", false, "details"},
      {"not an object", "[]", false, "record"},
  };
  // Every row is checked even after one fails, and the row's name in the message tells which it
  // was.
  for (const auto& c : cases) {
    Decoded<UserInfo> decoded = UserInfo::decode(parse(c.json));
    EXPECT_EQ(decoded.value.has_value(), c.ok) << c.name << ": " << decoded.error;
    if (!c.ok) {
      // The colon makes the path match exact: an error at "details.admin" begins with
      // "details.admin:", so it would not pass for a row that expects just "details".
      EXPECT_TRUE(decoded.error.starts_with(std::string(c.errorPath) + ":"))
          << c.name << ": " << decoded.error;
    }
  }
}

// Covers both kinds of emptiness: an absent nested record leaves no key, while a present one
// without fields becomes `{}`.
TEST(UserInfo, AbsentFieldsWriteNoKeys) {
  Decoded<UserInfo> empty = UserInfo::decode(parse("{}"));
  ASSERT_TRUE(empty.value);
  EXPECT_FALSE(empty.value->products);
  EXPECT_FALSE(empty.value->clientAutoLockConfig);
  EXPECT_FALSE(empty.value->details);
  EXPECT_EQ(empty.value->encode().dump(), "{}");

  UserInfo partial;
  // Set before the lock settings on purpose or not, "details" still comes second in the text,
  // because `encode()` decides the order.
  partial.details = UserDetails{};
  partial.details->email = "x@example.com";
  partial.clientAutoLockConfig = ClientAutoLockConfig{};
  EXPECT_EQ(partial.encode().dump(),
            R"({"clientAutoLockConfig":{},"details":{"email":"x@example.com"}})");
}

// The form uses the usual spelling "Minutes", which is an unknown key here. The 10 is ignored
// without an error and the field stays absent, while "enabled" next to it is read as normal.
TEST(ClientAutoLockConfig, TimeOutKeyMustKeepItsSpelling) {
  Decoded<ClientAutoLockConfig> decoded =
      ClientAutoLockConfig::decode(parse(R"({"idleTimeoutInMinutes": 10, "enabled": false})"));
  ASSERT_TRUE(decoded.value) << decoded.error;
  EXPECT_FALSE(decoded.value->idleTimeoutInMintutes);
  EXPECT_EQ(decoded.value->enabled, false);
}

}  // namespace
}  // namespace varovuruz
