#pragma once

#include <QColor>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varovuruz {

// The vocabulary of the older portal sign-in: cookie and dictionary keys, one-time-code defaults,
// the application type, alert texts and two colours. Nothing makes an instance.
class Constant {
 public:
  Constant() = delete;

  // Both colours are made once, on first use.
  static const QColor& defaulBackgroundColor();
  static const QColor& mouseHoverButtonColor();
  static constexpr std::string_view desktopAppType = "DESKTOP_LOGIN";
  static constexpr int64_t mfaSecretLength = 10;
  static constexpr int64_t TOTPDigits = 6;
  static constexpr int64_t TOTPSeconds = 30;
  static constexpr std::string_view TOTPAlgorithm = "sha-1";
  // A whole host name under the service's cloud domain.
  static const std::string_view domainRegex;

  struct UserDefaultsKey {
    static constexpr std::string_view tenantName = "TenantName";
  };

  struct Key {
    static constexpr std::string_view csrfToken = "csrfToken";
    static constexpr std::string_view loginCtxId = "loginCtxId";
    static constexpr std::string_view signinId = "signinId";
    static constexpr std::string_view qrCodeBase64 = "qrCodeBase64";
    static constexpr std::string_view tenant = "tenant";
    static constexpr std::string_view status = "status";
    static constexpr std::string_view RorezovCPToken = "RorezovCPToken";
    static constexpr std::string_view DVMI_ID = "DVMI_ID";
    static constexpr std::string_view hdnXRorezovCPCSRFToken = "hdnXRorezovCPCSRFToken";
    // The cookie's name has a hyphen where the member has an underscore.
    static constexpr std::string_view RorezovCP_CSRF = "RorezovCP-CSRF";
    static constexpr std::string_view userPasswordPublicKey = "userPasswordPublicKey";
    static constexpr std::string_view appId = "appId";
    static constexpr std::string_view details = "details";
  };

  struct URL {
    static const std::string_view privacy;
    static const std::string_view RorezovCP;
  };

  struct AlertButtonTitle {
    static constexpr std::string_view Ok = "Ok";
    static constexpr std::string_view Cancel = "Cancel";
    static constexpr std::string_view Yes = "Yes";
    static constexpr std::string_view No = "No";
    static constexpr std::string_view NotNow = "Not Now";
    static constexpr std::string_view DontShowAgain = "Don't Show Again";
    static constexpr std::string_view CaptureMore = "Capture More";
    static constexpr std::string_view NotRightNow = "Not Right Now";
    static constexpr std::string_view Update = "Update";
    static constexpr std::string_view Settings = "Settings";
  };

  struct AlertTitle {
    static constexpr std::string_view alert = "Alert!";
    static constexpr std::string_view success = "Success";
    static constexpr std::string_view RorezovCP = "Ziruvod Identity";
    static constexpr std::string_view AuthenticationFailed = "Authentication Failed!";
    static constexpr std::string_view noInternet = "No Internet.";
  };

  struct Message {
    static constexpr std::string_view noInternetMsg =
        "Internet connection is not available, Please, check the connection and retry.";
    static constexpr std::string_view generalMsg =
        "Whoops! Something went wrong, Please try after some time.";
    static constexpr std::string_view emptyTenantURL = "Please enter tenant URL";
    static constexpr std::string_view invalidURL = "Please enter valid URL.";
    static constexpr std::string_view failedToGetComputerName = "Unable to get you machine name";
    static constexpr std::string_view unableToGetSigninData =
        "Unable to get signin data, Please try again.";
    static constexpr std::string_view invalidTenantURL =
        "Invalid tenant URL, Please enter valid RorezovCP tenant URL";
    static constexpr std::string_view qrCodeIssue = "Unable to show QR code for login.";
    static constexpr std::string_view signinPollingFailed = "Sign-in could not complete";
    // Four paragraphs joined by an empty line, the last one naming the web domain.
    static const std::string_view aboutText;
  };
};

// States of a sign-in poll at the portal; each one's raw value is its name.
enum class SigninPollingStatus {
  IN_PROGRESS,
  COMPLETED,
  FAILED,
  TIMEOUT,
  GROUP_RECOVERY_APPROVAL_REQUIRED,
  GROUP_RECOVERY_APPROVED,
  GROUP_RECOVERY_CONFIGURATION_MISSING,
};

// The case whose raw value is exactly `rawValue` (same case, nothing trimmed), or none.
std::optional<SigninPollingStatus> signinPollingStatus(std::string_view rawValue);
std::string_view rawValue(SigninPollingStatus status);

// The ways of signing in of the portal design; no raw values.
enum class SigninOption { qrcode, rfid, credential, defaultAuth };

}  // namespace varovuruz

// A poll state hashes its raw value, so equal states hash alike.
template <>
struct std::hash<varovuruz::SigninPollingStatus> {
  size_t operator()(varovuruz::SigninPollingStatus status) const noexcept {
    return std::hash<std::string_view>{}(varovuruz::rawValue(status));
  }
};
