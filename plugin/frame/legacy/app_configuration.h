#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/frame/legacy/keyed_form.h"

namespace varovuruz {

// The six configuration texts of the portal design. Reading the keyed form needs every key as a
// text; writing always writes all of them.
struct settings {
  std::string tenantURL;
  std::string appID;
  std::string clientID;
  std::string clientSecret;
  std::string encSharedSecret;
  std::string masterkey;

  static Decoded<settings> decode(const KeyedForm& object, const std::string& path = {});
  OrderedKeyedForm encode() const;
  bool operator==(const settings&) const = default;
};

// One `settings` under the key "Settings".
struct Configuration {
  settings Settings;

  static Decoded<Configuration> decode(const KeyedForm& object, const std::string& path = {});
  OrderedKeyedForm encode() const;
  bool operator==(const Configuration&) const = default;
};

// A replaceable process-wide holder of the same six values.
class AppConfiguration {
 public:
  static std::shared_ptr<AppConfiguration> shared();
  static void setShared(std::shared_ptr<AppConfiguration> instance);
  virtual ~AppConfiguration() = default;

  virtual std::string appId() const { return appId_; }
  virtual void setAppId(std::string value) { appId_ = std::move(value); }
  virtual std::string tenantURL() const { return tenantURL_; }
  virtual void setTenantURL(std::string value) { tenantURL_ = std::move(value); }
  virtual std::string encSharedSecret() const { return encSharedSecret_; }
  virtual void setEncSharedSecret(std::string value) { encSharedSecret_ = std::move(value); }
  virtual std::string clientID() const { return clientID_; }
  virtual void setClientID(std::string value) { clientID_ = std::move(value); }
  virtual std::string clientSecret() const { return clientSecret_; }
  virtual void setClientSecret(std::string value) { clientSecret_ = std::move(value); }
  virtual std::string masterkey() const { return masterkey_; }
  virtual void setMasterkey(std::string value) { masterkey_ = std::move(value); }

  // Stores the six values through the write accessors, in this order.
  virtual void signinData(std::string id, std::string tenant, std::string sharedSecret,
                          std::string clientID, std::string clientSecret, std::string masterKey);

 private:
  std::string appId_, tenantURL_, encSharedSecret_, clientID_, clientSecret_, masterkey_;
};

// One-time-code settings of an application record.
struct TOTPConfig {
  int64_t digits;
  std::string encryptedSharedSecret;
  std::string hashAlgorithm;
  int64_t periodInSeconds;

  // 6 digits, "sha-1", 30 s.
  TOTPConfig();
  // Each field from its key when the value has the field's type; otherwise 6 digits, empty texts
  // (the algorithm too) and 30 s.
  explicit TOTPConfig(const KeyedForm& configInfo);
  bool operator==(const TOTPConfig&) const = default;
};

// The service's application record, filled from a dictionary. One shared instance, never replaced.
class AppConfigurationModel {
 public:
  static AppConfigurationModel& shared();
  virtual ~AppConfigurationModel() = default;

  virtual std::string catalogId() const { return catalogId_; }
  virtual void setCatalogId(std::string value) { catalogId_ = std::move(value); }
  virtual std::string appId() const { return appId_; }
  virtual void setAppId(std::string value) { appId_ = std::move(value); }
  virtual std::string name() const { return name_; }
  virtual void setName(std::string value) { name_ = std::move(value); }
  virtual std::string iconUrl() const { return iconUrl_; }
  virtual void setIconUrl(std::string value) { iconUrl_ = std::move(value); }
  virtual std::string appType() const { return appType_; }
  virtual void setAppType(std::string value) { appType_ = std::move(value); }
  virtual TOTPConfig totpConfig() const { return totpConfig_; }
  virtual void setTotpConfig(TOTPConfig value) { totpConfig_ = std::move(value); }
  virtual std::string encryptedSecureKey() const { return encryptedSecureKey_; }
  virtual void setEncryptedSecureKey(std::string value) { encryptedSecureKey_ = std::move(value); }

  // Writes every text field (a missing or mistyped value clears it; the application type falls
  // back to the desktop type) and replaces the one-time-code settings only from
  // "desktopLoginAppConfiguration"."totpConfig".
  virtual void setAppConfiguration(const KeyedForm& appInfo);

 private:
  std::string catalogId_, appId_, name_, iconUrl_, appType_;
  TOTPConfig totpConfig_;
  std::string encryptedSecureKey_;
};

// Whether the host has a way out: a default route through an interface that is up, read from a
// routing table in the kernel's text form and the interfaces' states (a folder per interface with
// its "operstate", as the kernel shows them). Reading sends no traffic and starts no monitoring.
class NetworkReachability {
 public:
  NetworkReachability(std::string routeTablePath, std::string interfacesDir);
  bool isReachable() const;

 private:
  bool interfaceUp(const std::string& name) const;

  std::string routeTablePath_;
  std::string interfacesDir_;
};

struct Connectivity {
  Connectivity() = delete;
  // Reads the host's IPv4 routing table; made once, on first use.
  static const NetworkReachability& sharedInstance();
  static bool isConnectedToInternet();
};

}  // namespace varovuruz
