/*
 * Stores message entries, makes replies and converts between messages and string maps. Both
 * conversions cut keys and text at the first NUL, and decode also repairs UTF-8, so a round trip
 * can change strings.
 */
#include <utility>

#include "platform/base/utf8.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {
namespace {

// What a C string holds: the bytes before the first NUL.
std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// Replaces an earlier value under the same key. Unlike setString, it keeps a NUL inside the key.
void Message::set(std::string key, Value value) { entries_[std::move(key)] = std::move(value); }

void Message::setString(std::string_view key, std::string_view value) {
  set(std::string(untilNul(key)), std::string(untilNul(value)));
}

const Value* Message::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Message> Message::createReply() const {
  if (kind_ != MessageKind::WantsReply) return std::nullopt;
  Message reply;
  reply.kind_ = MessageKind::Reply;
  reply.inReplyTo_ = id_;
  return reply;
}

StringMap decode(const Message& message) {
  StringMap result;
  for (const auto& [key, value] : message.entries()) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) continue;
    // Keys that become equal collapse: "k\0a" and "k\0b" both end as "k", and the later entry
    // wins.
    result[utf8::repair(untilNul(key))] = utf8::repair(untilNul(*text));
  }
  return result;
}

Message encode(const StringMap& values) {
  Message message;
  for (const auto& [key, value] : values) message.setString(key, value);
  return message;
}

}  // namespace platform::xpc
