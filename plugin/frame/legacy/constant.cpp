/*
 * Defines the colours, the texts built from build settings, and the conversion between polling
 * states and their raw texts. Both directions of that conversion search one table, so they cannot
 * disagree.
 */
#include "plugin/frame/legacy/constant.h"

#include <array>
#include <utility>

#include "legacy_build_settings.h"

namespace varovuruz {

const QColor& Constant::defaulBackgroundColor() {
  static const QColor color = QColor::fromRgbF(100.0f / 255.0f, 150.0f / 255.0f, 1.0f, 0.5f);
  return color;
}

const QColor& Constant::mouseHoverButtonColor() {
  // The lambda lets the colour be finished before it is stored as const; the static runs it once.
  static const QColor color = [] {
    QColor white(Qt::white);
    white.setAlphaF(0.2f);
    return white;
  }();
  return color;
}

const std::string_view Constant::domainRegex = VAROVURUZ_CLOUD_DOMAIN_REGEX;
// Neighbouring literals are joined at compile time, so the domain macro has to expand to a string
// literal.
const std::string_view Constant::URL::privacy = "https://" VAROVURUZ_WEB_DOMAIN "/privacy/";
const std::string_view Constant::URL::RorezovCP = "https://" VAROVURUZ_WEB_DOMAIN "/";
const std::string_view Constant::Message::aboutText =
    "Welcome to Ziruvod Identity!\n\n"
    "Ziruvod Identity makes workforce sign-in simple, secure, and passwordless.\n\n"
    "Sign in to your Mac with your Rorezov identity and multi-factor approval, eliminating shared "
    "and reused passwords.\n\n"
    "Learn more at " VAROVURUZ_WEB_DOMAIN;

namespace {

// A state added to the enum needs a row here and a larger count; without one its text is never
// recognised.
constexpr std::array<std::pair<SigninPollingStatus, std::string_view>, 7> kPollingStatuses = {{
    {SigninPollingStatus::IN_PROGRESS, "IN_PROGRESS"},
    {SigninPollingStatus::COMPLETED, "COMPLETED"},
    {SigninPollingStatus::FAILED, "FAILED"},
    {SigninPollingStatus::TIMEOUT, "TIMEOUT"},
    {SigninPollingStatus::GROUP_RECOVERY_APPROVAL_REQUIRED, "GROUP_RECOVERY_APPROVAL_REQUIRED"},
    {SigninPollingStatus::GROUP_RECOVERY_APPROVED, "GROUP_RECOVERY_APPROVED"},
    {SigninPollingStatus::GROUP_RECOVERY_CONFIGURATION_MISSING,
     "GROUP_RECOVERY_CONFIGURATION_MISSING"},
}};

}  // namespace

std::optional<SigninPollingStatus> signinPollingStatus(std::string_view text) {
  for (const auto& [status, raw] : kPollingStatuses) {
    if (raw == text) return status;
  }
  return std::nullopt;
}

std::string_view rawValue(SigninPollingStatus status) {
  for (const auto& [candidate, raw] : kPollingStatuses) {
    if (candidate == status) return raw;
  }
  // Reached only for a value without a row, which yields an empty text instead of an error.
  return {};
}

}  // namespace varovuruz
