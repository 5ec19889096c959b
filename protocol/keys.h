/*
 * Gives both ends of the daemon's services one spelling for the words they exchange. A request
 * names its command under Keys::cmd, a pushed event its name under Keys::event, and replies carry
 * entries such as Keys::ok or Keys::state. The words are compared as plain text, so changing one
 * here changes what goes over the connection, and a peer built with the old word no longer
 * recognizes it.
 */
#pragma once

// Commands, keys and values of the daemon's requests, replies and pushed events. Requests and
// replies are flat dictionaries of strings; booleans travel as "true" and "false".

#include <string_view>

namespace protocol {

// The groups follow the services, but the strings share one space: "status" belongs to the agent
// service and "getStatus" to the admin service.
struct Commands {
  // Agent service.
  static constexpr std::string_view status = "status";
  static constexpr std::string_view texts = "texts";
  static constexpr std::string_view logo = "logo";
  static constexpr std::string_view qrStart = "qrStart";
  static constexpr std::string_view qrPoll = "qrPoll";
  static constexpr std::string_view pushStart = "pushStart";
  static constexpr std::string_view pushPoll = "pushPoll";
  static constexpr std::string_view pushCancel = "pushCancel";
  static constexpr std::string_view offline = "offline";
  static constexpr std::string_view enroll = "enroll";
  static constexpr std::string_view unlockPoll = "unlockPoll";
  static constexpr std::string_view stockLogin = "stockLogin";
  static constexpr std::string_view passwordFallback = "passwordFallback";
  static constexpr std::string_view touchIdSetup = "touchIdSetup";
  static constexpr std::string_view touchIdStart = "touchIdStart";
  static constexpr std::string_view touchIdPoll = "touchIdPoll";
  static constexpr std::string_view touchIdCancel = "touchIdCancel";
  // Session service (and "state", shared with the overlay service).
  static constexpr std::string_view subscribe = "subscribe";
  // The session helper sends this before it acts on a local lock, and goes on only if the reply's
  // "ziruvod" entry is "true".
  static constexpr std::string_view state = "state";
  // Admin service.
  static constexpr std::string_view getConfig = "getConfig";
  static constexpr std::string_view getStatus = "getStatus";
  static constexpr std::string_view listUsers = "listUsers";
  static constexpr std::string_view unlinkUser = "unlinkUser";
  static constexpr std::string_view setConfig = "setConfig";
  // Overlay service.
  static constexpr std::string_view restoreLogin = "restoreLogin";
};

// Events the daemon pushes to a subscribed session helper.
struct Events {
  // The session helper switches to the login window on this at once, without asking for the state
  // first.
  static constexpr std::string_view lock = "lock";
  // The session helper passes on to its Touch ID code whatever event name starts with "touchId",
  // and ignores other unknown names. A new Touch ID event needs that prefix to arrive there.
  static constexpr std::string_view touchIdCheck = "touchIdCheck";
  static constexpr std::string_view touchIdCreate = "touchIdCreate";
  static constexpr std::string_view touchIdSign = "touchIdSign";
  static constexpr std::string_view touchIdCancel = "touchIdCancel";
};

struct Keys {
  static constexpr std::string_view cmd = "cmd";
  // A push without this entry is dropped by the session helper.
  static constexpr std::string_view event = "event";
  static constexpr std::string_view ok = "ok";
  static constexpr std::string_view message = "message";
  // Same word as Commands::state, but here it is the entry of a reply that holds one of States.
  static constexpr std::string_view state = "state";
  static constexpr std::string_view mode = "mode";
  static constexpr std::string_view id = "id";
  static constexpr std::string_view user = "user";
  static constexpr std::string_view password = "password";
  static constexpr std::string_view offline = "offline";
  static constexpr std::string_view auth = "auth";
};

struct Values {
  // Compared as exact text: "True" or "1" would not count as yes.
  static constexpr std::string_view yes = "true";
  static constexpr std::string_view no = "false";
  static constexpr std::string_view login = "login";
  static constexpr std::string_view privilege = "privilege";
};

// The "state" of a poll reply.
struct States {
  static constexpr std::string_view pending = "pending";
  static constexpr std::string_view approved = "approved";
  static constexpr std::string_view enroll = "enroll";
  static constexpr std::string_view expired = "expired";
  static constexpr std::string_view declined = "declined";
  static constexpr std::string_view timeout = "timeout";
  static constexpr std::string_view cancelled = "cancelled";
  static constexpr std::string_view error = "error";
  static constexpr std::string_view none = "none";
};

}  // namespace protocol
