#pragma once

// Names of the engine's conversations. Clients: one connection per authorization; the first
// request creates or imports it, closing the connection releases it. Every request is answered
// with "status" and, where stated, more fields. Agent host: a private socket pair per host process.

#include <string_view>

namespace platform::authorization::protocol {

// The engine's socket in the run directory.
inline constexpr std::string_view kSocketName = "authd";

// Client requests ("op").
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kImport = "import";              // "form"
inline constexpr std::string_view kCopyRights = "copyRights";      // "right"…, "flags"
inline constexpr std::string_view kExternalForm = "externalForm";  // answer: "form"
inline constexpr std::string_view kCopyInfo = "copyInfo";          // "tag"?; answer: "item"…
inline constexpr std::string_view kFree = "free";                  // "flags"

// Engine to agent host.
inline constexpr std::string_view kRun = "run";  // "mechanism", "hint"…, "context"…, "answer.*"?,
                                                 // "uiScript"? (the first run of a host only)
inline constexpr std::string_view kEnd = "end";
// Agent host to engine.
inline constexpr std::string_view kContext = "context";  // "item"
inline constexpr std::string_view kResult = "result";    // "result"
inline constexpr std::string_view kFailed = "failed";    // "status"

// The context keys of a person's credentials.
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kPassword = "password";

// Hints every mechanism can read.
inline constexpr std::string_view kHintRight = "authorize-right";
inline constexpr std::string_view kHintClientPath = "client-path";

// A scripted answer for one of the host's own prompts.
inline constexpr std::string_view kAnswerAction = "answer.action";  // "ok" or "cancel"
inline constexpr std::string_view kAnswerUser = "answer.user";
inline constexpr std::string_view kAnswerPassword = "answer.password";

// The part of the UI script root armed that the host runs (see ui_script.h).
inline constexpr std::string_view kUiScript = "uiScript";

}  // namespace platform::authorization::protocol
