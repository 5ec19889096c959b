/*
 * Declares the in-memory state of a portal sign-in and the profile records that go with it. The
 * holder classes carry strings, or an optional profile, behind virtual accessors, and callers
 * reach the common instance through `shared()`. `Userportal` depends on the shared `SigninPolling`
 * when it builds its cookie; the other holders stand alone. The profile structs nest under
 * `UserInfo`, which decodes and encodes the whole tree and is what `UserModel` stores.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/frame/legacy/keyed_form.h"

namespace varovuruz {

// Each holder of the portal session keeps one process-wide instance in `shared()`, made on first
// use; `setShared` replaces it. Fields are plain read-write values.

class TenantModel {
 public:
  // The returned pointer shares ownership: a caller that keeps it goes on using the old instance
  // after `setShared`, so ask again whenever the current one is wanted.
  static std::shared_ptr<TenantModel> shared();
  static void setShared(std::shared_ptr<TenantModel> instance);
  virtual ~TenantModel() = default;

  // Getters return copies, so changing a result leaves the holder as it was; write through the
  // setter instead. A holder that was never filled returns empty strings, which makes "not set"
  // and "set to empty" look alike.
  virtual std::string urlString() const { return urlString_; }
  virtual void setUrlString(std::string value) { urlString_ = std::move(value); }
  virtual std::string csrfToken() const { return csrfToken_; }
  virtual void setCsrfToken(std::string value) { csrfToken_ = std::move(value); }
  virtual std::string loginCtxId() const { return loginCtxId_; }
  virtual void setLoginCtxId(std::string value) { loginCtxId_ = std::move(value); }

 private:
  std::string urlString_, csrfToken_, loginCtxId_;
};

// Besides the single setters, `signinData` fills all the fields in one call. It relies on the
// setters being virtual, so an override takes effect there too.
class UserSigninModel {
 public:
  static std::shared_ptr<UserSigninModel> shared();
  static void setShared(std::shared_ptr<UserSigninModel> instance);
  virtual ~UserSigninModel() = default;

  virtual std::string signinId() const { return signinId_; }
  virtual void setSigninId(std::string value) { signinId_ = std::move(value); }
  virtual std::string tenantName() const { return tenantName_; }
  virtual void setTenantName(std::string value) { tenantName_ = std::move(value); }
  virtual std::string qrCodeBase64() const { return qrCodeBase64_; }
  virtual void setQrCodeBase64(std::string value) { qrCodeBase64_ = std::move(value); }

  // Stores the three values through the write accessors, in this order.
  virtual void signinData(std::string id, std::string name, std::string qrCode);

 private:
  std::string signinId_, tenantName_, qrCodeBase64_;
};

// The shared instance matters beyond this class, as `Userportal::getCookie` reads its pairs from
// there. Values set on a separate `SigninPolling` object never reach the portal's cookie.
class SigninPolling {
 public:
  static std::shared_ptr<SigninPolling> shared();
  static void setShared(std::shared_ptr<SigninPolling> instance);
  virtual ~SigninPolling() = default;

  virtual std::string DVMI_ID() const { return DVMI_ID_; }
  virtual void setDVMI_ID(std::string value) { DVMI_ID_ = std::move(value); }
  virtual std::string RorezovCPToken() const { return RorezovCPToken_; }
  virtual void setRorezovCPToken(std::string value) { RorezovCPToken_ = std::move(value); }

  // "DVMI_ID=<id>;RorezovCPToken=<token>"; values go in as they are, unquoted.
  virtual std::string getCookie() const;

 private:
  std::string DVMI_ID_, RorezovCPToken_;
};

// Holds two separate token values. Only `RorezovCP_CSRF` is added to the cookie; the other has to
// be fetched through its getter.
class Userportal {
 public:
  static std::shared_ptr<Userportal> shared();
  static void setShared(std::shared_ptr<Userportal> instance);
  virtual ~Userportal() = default;

  virtual std::string hdnXRorezovCPCSRFToken() const { return hdnXRorezovCPCSRFToken_; }
  virtual void setHdnXRorezovCPCSRFToken(std::string value) {
    hdnXRorezovCPCSRFToken_ = std::move(value);
  }
  virtual std::string RorezovCP_CSRF() const { return RorezovCP_CSRF_; }
  virtual void setRorezovCP_CSRF(std::string value) { RorezovCP_CSRF_ = std::move(value); }

  // The shared sign-in poll's cookie followed by ";RorezovCP-CSRF=<this portal's token>".
  virtual std::string getCookie() const;

 private:
  std::string hdnXRorezovCPCSRFToken_, RorezovCP_CSRF_;
};

// Stores both values as given, without checking or converting them.
class UserLoginModel {
 public:
  static std::shared_ptr<UserLoginModel> shared();
  static void setShared(std::shared_ptr<UserLoginModel> instance);
  virtual ~UserLoginModel() = default;

  virtual std::string username() const { return username_; }
  virtual void setUsername(std::string value) { username_ = std::move(value); }
  virtual std::string offlinePin() const { return offlinePin_; }
  virtual void setOfflinePin(std::string value) { offlinePin_ = std::move(value); }

 private:
  std::string username_, offlinePin_;
};

// The signed-in user's profile as the portal describes it. Every field is optional: a missing key
// or a null leaves it absent, a value of another type fails the record and every record holding
// it, and unknown keys are ignored. Only present fields are written.

struct ClientAutoLockConfig {
  // Absent and `false` are different states: absent writes no key, `false` writes
  // `"enabled":false`.
  std::optional<bool> enabled;
  // Whole numbers only: 15 is accepted, while 5.5 fails the record. The field name follows the
  // form's key letter for letter.
  std::optional<int64_t> idleTimeoutInMintutes;

  // `path` says where the record sits in the enclosing form and is empty for an outermost one. It
  // only affects the text of errors.
  static Decoded<ClientAutoLockConfig> decode(const KeyedForm& object,
                                              const std::string& path = {});
  OrderedKeyedForm encode() const;
  bool operator==(const ClientAutoLockConfig&) const = default;
};

struct UserDetails {
  std::optional<std::string> status;
  std::optional<std::string> fullyQualifiedDid;
  // Kept as text, as are the two `alternateFidoLogin` flags: the form carries "true" in quotes,
  // and a bare `true` is refused as the wrong type.
  std::optional<std::string> admin;
  std::optional<std::string> id;
  std::optional<std::string> did;
  std::optional<std::string> lastName;
  std::optional<std::string> alternateFidoLoginDeviceRegistered;
  std::optional<std::string> email;
  // Declared before `department`, yet written after it; the key order comes from `encode()`, not
  // from this list.
  std::optional<std::string> username;
  std::optional<std::string> department;
  std::optional<std::string> alternateFidoLoginEnabled;
  std::optional<std::string> firstName;

  static Decoded<UserDetails> decode(const KeyedForm& object, const std::string& path = {});
  OrderedKeyedForm encode() const;
  bool operator==(const UserDetails&) const = default;
};

// The outermost record. An error in a nested record fails this one as well, so a decoded
// `UserInfo` is never half read.
struct UserInfo {
  // One element of another type spoils the whole list: `["a",1]` is an error at "products", not a
  // list holding "a".
  std::optional<std::vector<std::string>> products;
  std::optional<ClientAutoLockConfig> clientAutoLockConfig;
  std::optional<UserDetails> details;

  static Decoded<UserInfo> decode(const KeyedForm& object, const std::string& path = {});
  OrderedKeyedForm encode() const;
  // Compares field by field, nested records included; an absent field equals only another absent
  // one.
  bool operator==(const UserInfo&) const = default;
};

// Empty until a profile is set; setting `std::nullopt` clears it again.
class UserModel {
 public:
  static std::shared_ptr<UserModel> shared();
  static void setShared(std::shared_ptr<UserModel> instance);
  virtual ~UserModel() = default;

  // Returns a copy of the whole profile. To change one field, edit the copy and hand it back
  // through `setUser`.
  virtual std::optional<UserInfo> user() const { return user_; }
  virtual void setUser(std::optional<UserInfo> value) { user_ = std::move(value); }

 private:
  std::optional<UserInfo> user_;
};

}  // namespace varovuruz
