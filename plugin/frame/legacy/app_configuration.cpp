/*
 * Moves configuration records between keyed forms and memory, and judges from the kernel's text
 * files whether the host has a working default route. The settings and Configuration types decode
 * strictly through a KeyedReader, whereas TOTPConfig and AppConfigurationModel fill gaps with
 * defaults. AppConfiguration lives in a holder whose instance can be replaced; the model is one
 * fixed object that setAppConfiguration() overwrites in place. The reachability check keeps no
 * result and reads its files anew on each call.
 */
#include "plugin/frame/legacy/app_configuration.h"

#include <sstream>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/json.h"
#include "plugin/frame/legacy/constant.h"
#include "plugin/frame/legacy/shared_instance.h"

namespace varovuruz {

namespace {

// Built on first use, so it is ready even for a caller that runs during static initialization.
ReplaceableShared<AppConfiguration>& appConfigurationHolder() {
  static ReplaceableShared<AppConfiguration> instance;
  return instance;
}

std::string textOr(const KeyedForm& info, std::string_view key, std::string_view fallback) {
  return platform::json::getString(info, key).value_or(std::string(fallback));
}

}  // namespace

Decoded<settings> settings::decode(const KeyedForm& object, const std::string& path) {
  KeyedReader reader(object, path);
  settings value;
  // The outcome of each read is not looked at here; result() alone decides what the caller gets.
  reader.required("tenantURL", value.tenantURL);
  reader.required("appID", value.appID);
  reader.required("clientID", value.clientID);
  reader.required("clientSecret", value.clientSecret);
  reader.required("encSharedSecret", value.encSharedSecret);
  reader.required("masterkey", value.masterkey);
  return reader.result(std::move(value));
}

// The key spellings must stay the same as in decode(), or a written form could not be read back.
OrderedKeyedForm settings::encode() const {
  return OrderedKeyedForm{{"tenantURL", tenantURL},
                          {"appID", appID},
                          {"clientID", clientID},
                          {"clientSecret", clientSecret},
                          {"encSharedSecret", encSharedSecret},
                          {"masterkey", masterkey}};
}

Decoded<Configuration> Configuration::decode(const KeyedForm& object, const std::string& path) {
  KeyedReader reader(object, path);
  Configuration value;
  reader.requiredRecord("Settings", value.Settings);
  return reader.result(std::move(value));
}

OrderedKeyedForm Configuration::encode() const {
  OrderedKeyedForm form = OrderedKeyedForm::object();
  form["Settings"] = Settings.encode();
  return form;
}

// The caller shares ownership, so an instance it already holds stays alive after setShared() puts
// another in its place.
std::shared_ptr<AppConfiguration> AppConfiguration::shared() {
  return appConfigurationHolder().get();
}

void AppConfiguration::setShared(std::shared_ptr<AppConfiguration> instance) {
  appConfigurationHolder().set(std::move(instance));
}

// Going through the virtual setters lets a subclass see each value. All six parameters are
// strings, so a swapped pair compiles unnoticed; note that the shared secret comes before the
// client values here but after them in settings.
void AppConfiguration::signinData(std::string id, std::string tenant, std::string sharedSecret,
                                  std::string clientID, std::string clientSecret,
                                  std::string masterKey) {
  setAppId(std::move(id));
  setTenantURL(std::move(tenant));
  setEncSharedSecret(std::move(sharedSecret));
  setClientID(std::move(clientID));
  setClientSecret(std::move(clientSecret));
  setMasterkey(std::move(masterKey));
}

TOTPConfig::TOTPConfig()
    : digits(Constant::TOTPDigits),
      hashAlgorithm(Constant::TOTPAlgorithm),
      periodInSeconds(Constant::TOTPSeconds) {}

// Unlike the plain constructor, a missing algorithm stays empty here.
TOTPConfig::TOTPConfig(const KeyedForm& configInfo)
    : digits(platform::json::getInt(configInfo, "digits").value_or(Constant::TOTPDigits)),
      encryptedSharedSecret(textOr(configInfo, "encryptedSharedSecret", "")),
      hashAlgorithm(textOr(configInfo, "hashAlgorithm", "")),
      periodInSeconds(
          platform::json::getInt(configInfo, "periodInSeconds").value_or(Constant::TOTPSeconds)) {}

AppConfigurationModel& AppConfigurationModel::shared() {
  static AppConfigurationModel instance;
  return instance;
}

void AppConfigurationModel::setAppConfiguration(const KeyedForm& appInfo) {
  setCatalogId(textOr(appInfo, "catalogId", ""));
  setAppId(textOr(appInfo, "appId", ""));
  setName(textOr(appInfo, "name", ""));
  setIconUrl(textOr(appInfo, "iconUrl", ""));
  setAppType(textOr(appInfo, "appType", Constant::desktopAppType));
  setEncryptedSecureKey(textOr(appInfo, "encryptedSecureKey", ""));
  const KeyedForm* desktop = platform::json::getObject(appInfo, "desktopLoginAppConfiguration");
  // The texts above have been overwritten by now, while the one-time-code settings keep what an
  // earlier record gave them.
  if (desktop == nullptr) return;
  const KeyedForm* totp = platform::json::getObject(*desktop, "totpConfig");
  // Replaces the settings as a whole, without merging: a form holding only "digits": 8 gives 8
  // digits, the default period and empty texts, whatever was there before.
  if (totp != nullptr) setTotpConfig(TOTPConfig(*totp));
}

NetworkReachability::NetworkReachability(std::string routeTablePath, std::string interfacesDir)
    : routeTablePath_(std::move(routeTablePath)), interfacesDir_(std::move(interfacesDir)) {}

// The kernel keeps a route whose link went down (its cable pulled, say), still flagged up: the
// interface's own state tells. "unknown" is what links without a carrier of their own (tunnels)
// report while they work.
bool NetworkReachability::interfaceUp(const std::string& name) const {
  // The name becomes part of a path, so anything that could lead out of the interfaces folder is
  // refused.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  std::optional<std::string> state = platform::readFile(interfacesDir_ + "/" + name + "/operstate");
  if (!state) return false;
  // The file's text ends in a newline, so "up\n" has to be cut to "up" before comparing. Text
  // without white space is taken whole.
  std::string text = state->substr(0, state->find_first_of(" \t\r\n"));
  return text == "up" || text == "unknown";
}

// Each row after the header: interface, destination, gateway, flags, reference count, use,
// metric, mask, ...; addresses and flags in hex. A default route has destination and mask 0; it
// counts when it is up, not a reject (unreachable or blackhole) route, which has no interface,
// and its interface is up.
bool NetworkReachability::isReachable() const {
  constexpr unsigned long kRouteUp = 0x0001;
  constexpr unsigned long kRouteReject = 0x0200;
  std::optional<std::string> table = platform::readFile(routeTablePath_);
  if (!table) return false;
  std::istringstream lines(*table);
  std::string line;
  // Drops the header row, and does no harm on an empty table, where the loop then finds nothing.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::vector<std::string> fields;
    for (std::string field; row >> field;) fields.push_back(field);
    // The mask is the eighth field, so shorter rows, blank ones included, cannot be judged. A "*"
    // stands where a reject route has no interface.
    if (fields.size() < 8 || fields[0] == "*") continue;
    // std::stoul throws on text that is not hex or does not fit; such a row is skipped and the
    // rows after it still count.
    try {
      const unsigned long destination = std::stoul(fields[1], nullptr, 16);
      const unsigned long flags = std::stoul(fields[3], nullptr, 16);
      const unsigned long mask = std::stoul(fields[7], nullptr, 16);
      // For example, eth0 with destination 00000000, flags 0003 and mask 00000000 passes the route
      // tests, since 0003 has the up bit and lacks 0200, and eth0's own state then decides. Flags
      // 0201 would fail on the reject bit. The mask is needed too: destination 0 with a nonzero
      // mask covers only part of the address space.
      if (destination == 0 && mask == 0 && (flags & kRouteUp) && !(flags & kRouteReject) &&
          interfaceUp(fields[0])) {
        return true;
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  // Also the answer for a table that holds only its header or only local routes.
  return false;
}

// Only the two paths are kept for the life of the process, so a link that comes up or goes down
// shows at the next call.
const NetworkReachability& Connectivity::sharedInstance() {
  static const NetworkReachability instance("/proc/net/route", "/sys/class/net");
  return instance;
}

bool Connectivity::isConnectedToInternet() { return sharedInstance().isReachable(); }

}  // namespace varovuruz
