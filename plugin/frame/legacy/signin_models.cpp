/*
 * Backs the process-wide holders of portal session state and converts the user's profile to and
 * from keyed forms. Every `shared()`/`setShared` pair goes through `holder<T>()`, so each model
 * type has its own slot. The portal's cookie is built from the shared sign-in poll's cookie plus a
 * token of its own. Decoding runs each record through a `KeyedReader`, which yields either the
 * record or an error naming the key path, and `encode()` writes present fields back in a fixed key
 * order.
 */
#include "plugin/frame/legacy/signin_models.h"

#include "plugin/frame/legacy/constant.h"
#include "plugin/frame/legacy/shared_instance.h"

namespace varovuruz {

namespace {

// The function-local static gives each T one slot, set up on the first call, so it works whatever
// order other statics start in. T needs a default constructor, since the slot builds the first
// instance itself.
template <class T>
ReplaceableShared<T>& holder() {
  static ReplaceableShared<T> instance;
  return instance;
}

// An absent value adds no key at all, rather than a null, so `false` and an empty string are still
// written while "not known" leaves no trace.
template <class Value>
void put(OrderedKeyedForm& form, const char* key, const std::optional<Value>& value) {
  if (value) form[key] = *value;
}

// An empty value still gives the name and the equals sign, as in "DVMI_ID=", so the number of
// pairs in a cookie never varies.
std::string pair(std::string_view name, const std::string& value) {
  return std::string(name) + "=" + value;
}

}  // namespace

std::shared_ptr<TenantModel> TenantModel::shared() { return holder<TenantModel>().get(); }
void TenantModel::setShared(std::shared_ptr<TenantModel> instance) {
  holder<TenantModel>().set(std::move(instance));
}

std::shared_ptr<UserSigninModel> UserSigninModel::shared() {
  return holder<UserSigninModel>().get();
}
void UserSigninModel::setShared(std::shared_ptr<UserSigninModel> instance) {
  holder<UserSigninModel>().set(std::move(instance));
}

std::shared_ptr<SigninPolling> SigninPolling::shared() { return holder<SigninPolling>().get(); }
void SigninPolling::setShared(std::shared_ptr<SigninPolling> instance) {
  holder<SigninPolling>().set(std::move(instance));
}

std::shared_ptr<Userportal> Userportal::shared() { return holder<Userportal>().get(); }
void Userportal::setShared(std::shared_ptr<Userportal> instance) {
  holder<Userportal>().set(std::move(instance));
}

std::shared_ptr<UserLoginModel> UserLoginModel::shared() { return holder<UserLoginModel>().get(); }
void UserLoginModel::setShared(std::shared_ptr<UserLoginModel> instance) {
  holder<UserLoginModel>().set(std::move(instance));
}

std::shared_ptr<UserModel> UserModel::shared() { return holder<UserModel>().get(); }
void UserModel::setShared(std::shared_ptr<UserModel> instance) {
  holder<UserModel>().set(std::move(instance));
}

// Goes through the virtual setters instead of the fields, so a subclass that overrides one sees
// its value arrive.
void UserSigninModel::signinData(std::string id, std::string name, std::string qrCode) {
  setSigninId(std::move(id));
  setTenantName(std::move(name));
  setQrCodeBase64(std::move(qrCode));
}

std::string SigninPolling::getCookie() const {
  return pair(Constant::Key::DVMI_ID, DVMI_ID()) + ";" +
         pair(Constant::Key::RorezovCPToken, RorezovCPToken());
}

// Looks the poll up at every call, so a poll installed with `SigninPolling::setShared` counts from
// the next cookie on. If none exists yet, this call creates one with empty values. The
// `hdnXRorezovCPCSRFToken` value is not part of the cookie.
std::string Userportal::getCookie() const {
  return SigninPolling::shared()->getCookie() + ";" +
         pair(Constant::Key::RorezovCP_CSRF, RorezovCP_CSRF());
}

Decoded<ClientAutoLockConfig> ClientAutoLockConfig::decode(const KeyedForm& object,
                                                           const std::string& path) {
  KeyedReader reader(object, path);
  ClientAutoLockConfig config;
  reader.optional("enabled", config.enabled);
  // The key's spelling is part of the form's format; changing it here or in `encode()` would make
  // existing forms lose their time-out, because unknown keys are skipped without an error.
  reader.optional("idleTimeoutInMintutes", config.idleTimeoutInMintutes);
  return reader.result(std::move(config));
}

OrderedKeyedForm ClientAutoLockConfig::encode() const {
  OrderedKeyedForm form = OrderedKeyedForm::object();
  put(form, "enabled", enabled);
  put(form, "idleTimeoutInMintutes", idleTimeoutInMintutes);
  return form;
}

// The keyed form lists "department" and "alternateFidoLoginEnabled" before "username".
Decoded<UserDetails> UserDetails::decode(const KeyedForm& object, const std::string& path) {
  // `path` is the prefix for errors: read as part of a `UserInfo`, a bad "admin" is reported as
  // "details.admin".
  KeyedReader reader(object, path);
  UserDetails details;
  reader.optional("status", details.status);
  reader.optional("fully_qualified_did", details.fullyQualifiedDid);
  reader.optional("admin", details.admin);
  reader.optional("id", details.id);
  reader.optional("did", details.did);
  reader.optional("last_name", details.lastName);
  reader.optional("alternateFidoLoginDeviceRegistered", details.alternateFidoLoginDeviceRegistered);
  reader.optional("email", details.email);
  reader.optional("department", details.department);
  reader.optional("alternateFidoLoginEnabled", details.alternateFidoLoginEnabled);
  reader.optional("username", details.username);
  reader.optional("first_name", details.firstName);
  return reader.result(std::move(details));
}

// Keep this key order in step with `decode()`; the tests compare the written text, not just the
// values.
OrderedKeyedForm UserDetails::encode() const {
  OrderedKeyedForm form = OrderedKeyedForm::object();
  put(form, "status", status);
  put(form, "fully_qualified_did", fullyQualifiedDid);
  put(form, "admin", admin);
  put(form, "id", id);
  put(form, "did", did);
  put(form, "last_name", lastName);
  put(form, "alternateFidoLoginDeviceRegistered", alternateFidoLoginDeviceRegistered);
  put(form, "email", email);
  put(form, "department", department);
  put(form, "alternateFidoLoginEnabled", alternateFidoLoginEnabled);
  put(form, "username", username);
  put(form, "first_name", firstName);
  return form;
}

Decoded<UserInfo> UserInfo::decode(const KeyedForm& object, const std::string& path) {
  KeyedReader reader(object, path);
  UserInfo info;
  reader.optional("products", info.products);
  reader.optionalRecord("clientAutoLockConfig", info.clientAutoLockConfig);
  reader.optionalRecord("details", info.details);
  return reader.result(std::move(info));
}

OrderedKeyedForm UserInfo::encode() const {
  OrderedKeyedForm form = OrderedKeyedForm::object();
  put(form, "products", products);
  // Nested records are encoded by their own `encode()` first, so `put` does not fit here. A record
  // that is present but has no fields set is written as `{}`, while an absent one writes no key.
  if (clientAutoLockConfig) form["clientAutoLockConfig"] = clientAutoLockConfig->encode();
  if (details) form["details"] = details->encode();
  return form;
}

}  // namespace varovuruz
