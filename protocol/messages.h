/*
 * Holds the daemon's user-visible sentences as constants, followed by a table of those from the
 * agent service. Because the text itself is the lookup key, changing even a space or a full stop
 * in a constant cuts it off from translations stored under the old text. A new agent sentence
 * needs its constant, an entry in kAgentSentences and a higher array size: too small a size does
 * not compile, while too large a one leaves empty entries at the end. The admin service's
 * sentences are not in that table.
 */
#pragma once

// The English sentences the daemon sends under "message". The screens translate them by their exact
// text, so the daemon and every client take them from here.

#include <array>
#include <string_view>

namespace protocol::messages {

// Refusals of the agent service that the screens translate.
inline constexpr char kTouchIdNotAvailableForAccount[] =
    "Touch ID is not available for this account.";
// Says that Touch ID is off for the account, where the sentence before says that the account
// cannot have it.
inline constexpr char kTouchIdNotOn[] = "Touch ID is not turned on for this account.";
inline constexpr char kTouchIdFailed[] = "Touch ID failed. Use the QR code or push.";
// Ends in the same advice as kTouchIdFailed, kTouchIdLocked and kTouchIdRefused, but each is a key
// of its own and needs its own translation.
inline constexpr char kTouchIdNotAvailableNow[] =
    "Touch ID is not available right now. Use the QR code or push.";
inline constexpr char kTouchIdFingerprintsChanged[] =
    "The fingerprints on this Mac changed. Turn Touch ID on again.";
inline constexpr char kTouchIdLocked[] = "Touch ID is locked. Use the QR code or push.";
// Only for Touch ID; kNotVerified is the wording for a sign-in approval.
inline constexpr char kTouchIdNotVerified[] = "Touch ID could not be verified.";
// About the whole Mac, while kAccountNotActive is about the person's account.
inline constexpr char kMacLocked[] = "This Mac was locked by your administrator.";
inline constexpr char kAccountNotActive[] = "Your Rorezov account is not active.";
inline constexpr char kTouchIdSessionExpired[] =
    "Approve with the QR code or push this time. Touch ID works again after that.";
inline constexpr char kTouchIdRefused[] =
    "Rorezov did not allow this approval. Use the QR code or push.";
// Starts like kUseOfflineCode, but adds that Touch ID needs a connection. A match on the first
// sentence alone would confuse the two.
inline constexpr char kTouchIdOffline[] =
    "Rorezov cannot be reached. Touch ID needs a connection; use your offline code.";
inline constexpr char kInvalidOfflineCode[] = "Invalid offline code.";
// The compiler joins the pieces into one string, so the space at the end of a piece is part of the
// key; without it the text would read "whileconnected.".
inline constexpr char kOfflineNotSetUp[] =
    "Offline sign-in is not set up for this account. Sign in with the QR code while "
    "connected.";
inline constexpr char kOfflineLocked[] =
    "Too many failed offline attempts. Connect to the network and sign in with the QR "
    "code.";
// Concerns the saved password, unlike kIncorrectPassword, which is about one that was entered.
inline constexpr char kPasswordOutdated[] =
    "The saved password for this account is out of date. Connect to the network and sign "
    "in with the QR code.";
// Shares its last words with kTooManyAttempts: both end the current attempt and send the user back
// to the beginning.
inline constexpr char kApprovalExpired[] = "This approval has expired. Start again.";
inline constexpr char kTooManyAttempts[] = "Too many attempts. Start again.";
inline constexpr char kNoSuchAccount[] = "There is no account with that name on this Mac.";
inline constexpr char kLinkedToOther[] =
    "This Mac account is linked to another Rorezov account. Ask your administrator to "
    "reset it.";
inline constexpr char kIncorrectPassword[] = "Incorrect password.";
// The refusal that asks for a pause, as opposed to kIncorrectPassword, which names no wait.
inline constexpr char kPasswordWait[] =
    "Too many incorrect passwords for this account. Try again later.";
// The agent service's wording; the admin service has its own in kMacNotConfigured, and the two
// texts differ.
inline constexpr char kNotConfigured[] = "This Mac is not configured for Ziruvod Identity.";
// Close to kAccountNotLinked, which gives the same remedy but names the missing setup of the
// account as the reason.
inline constexpr char kSignInOnceForPush[] =
    "Sign in once with the QR code on this Mac to enable push notifications.";
inline constexpr char kNoAuthenticator[] =
    "No mobile authenticator is registered for this account.";
inline constexpr char kUseOfflineCode[] = "Rorezov cannot be reached. Use your offline code.";
// Offers no way out, whereas kUseOfflineCode points to the offline code.
inline constexpr char kServerUnreachable[] = "The server could not be reached.";
inline constexpr char kQrUsed[] = "This QR code was already used.";
inline constexpr char kNotVerified[] = "The sign-in approval could not be verified.";
inline constexpr char kDifferentAccount[] = "This approval belongs to a different account.";
inline constexpr char kSigninRejected[] = "This sign-in was not allowed. Scan the new QR code.";
inline constexpr char kNotAssigned[] =
    "Your account is not allowed to sign in on this Mac. Ask your administrator.";
// Access that has ended, as opposed to kNotAssigned, where the account is not allowed on this Mac.
inline constexpr char kAccessExpired[] =
    "Your access to this Mac has expired. Ask your administrator.";
inline constexpr char kPushTooSoon[] = "Wait a few seconds before sending another notification.";
inline constexpr char kAccountNotLinked[] =
    "This Mac account is not set up for push notifications. Sign in once with the QR "
    "code.";
inline constexpr char kCreateFailed[] = "The account could not be created on this Mac.";
inline constexpr char kUpdateFailed[] = "The password of this Mac account could not be updated.";
// Silence from the phone; kPushDeclined below is an actual refusal.
inline constexpr char kPushNoAnswer[] = "No answer from your phone.";
inline constexpr char kPushDeclined[] = "The request was declined.";

// Every sentence above, for tables keyed by them.
inline constexpr std::array<std::string_view, 39> kAgentSentences = {
    kTouchIdNotAvailableForAccount,
    kTouchIdNotOn,
    kTouchIdFailed,
    kTouchIdNotAvailableNow,
    kTouchIdFingerprintsChanged,
    kTouchIdLocked,
    kTouchIdNotVerified,
    kMacLocked,
    kAccountNotActive,
    kTouchIdSessionExpired,
    kTouchIdRefused,
    kTouchIdOffline,
    kInvalidOfflineCode,
    kOfflineNotSetUp,
    kOfflineLocked,
    kPasswordOutdated,
    kApprovalExpired,
    kTooManyAttempts,
    kNoSuchAccount,
    kLinkedToOther,
    kIncorrectPassword,
    kPasswordWait,
    kNotConfigured,
    kSignInOnceForPush,
    kNoAuthenticator,
    kUseOfflineCode,
    kServerUnreachable,
    kQrUsed,
    kNotVerified,
    kDifferentAccount,
    kSigninRejected,
    kNotAssigned,
    kAccessExpired,
    kPushTooSoon,
    kAccountNotLinked,
    kCreateFailed,
    kUpdateFailed,
    kPushNoAnswer,
    kPushDeclined,
};

// Refusals of the admin service.
inline constexpr char kAdminRequired[] = "An administrator must approve this change.";
// Lower case and without a full stop, unlike the sentences around it; a comparison has to use it
// exactly so.
inline constexpr char kUnknownCommand[] = "unknown command";
inline constexpr char kNotLinked[] = "This account is not linked.";
inline constexpr char kMacNotConfigured[] = "This Mac is not configured.";
inline constexpr char kUrlNotHttps[] = "The account URL must start with https://.";
inline constexpr char kKeyAndSecret[] = "Enter the key and the secret.";
// Promises that the old configuration still stands, so it fits only a failure that left it
// untouched.
inline constexpr char kNotSaved[] = "The configuration could not be saved. Nothing was changed.";

}  // namespace protocol::messages
