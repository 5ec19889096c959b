#pragma once

// The wire form of a message (all integers big-endian): u32 body length (at most 4 MiB), then the
// body: u8 version (1), u8 kind (0 hello, 1 plain, 2 wants a reply, 3 reply, 4 refusal), u64
// message id, u64 in-reply-to, u32 entry count, then per entry: u8 type (1 string, 2 int64,
// 3 bool, 4 data, 5 null), u32 key length, key, u32 value length, value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/xpc.h"

namespace platform::xpc::detail {

inline constexpr uint32_t kMaxFrameBody = 4u << 20;
inline constexpr uint8_t kFrameVersion = 1;
// version, kind, id, in-reply-to, entry count
inline constexpr uint32_t kFrameHeader = 1 + 1 + 8 + 8 + 4;

// A server greets an admitted client with a hello; a refusal, in its place, tells a client that it
// will not be served (before the connection closes).
enum class FrameKind : uint8_t { Hello = 0, Plain = 1, WantsReply = 2, Reply = 3, Refusal = 4 };

using Entries = std::map<std::string, Value, std::less<>>;

struct Frame {
  FrameKind kind = FrameKind::Plain;
  uint64_t id = 0;
  uint64_t inReplyTo = 0;
  Entries entries;
};

// The whole frame, length prefix included; nullopt when the body would exceed the cap.
std::optional<std::string> encodeFrame(FrameKind kind, uint64_t id, uint64_t inReplyTo,
                                       const Entries& entries);
// The body (without its length prefix); nullopt when it is malformed in any way: a wrong
// version, an unknown kind or type, a bad value size, a duplicate key, trailing bytes, ids that
// do not fit the kind.
std::optional<Frame> decodeBody(std::string_view body);
// The length announced by a prefix of at least 4 bytes.
uint32_t readLength(std::string_view prefix);

// A received frame as the message handlers see it.
Message toMessage(Frame frame);
// A message sent as `kind` with the sender's id `id`; a reply keeps the id of its request.
std::optional<std::string> encodeMessage(const Message& message, FrameKind kind, uint64_t id);

}  // namespace platform::xpc::detail
