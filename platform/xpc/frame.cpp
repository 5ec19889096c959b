/*
 * Turns messages into length-prefixed binary frames and back. On the way out, encodeMessage picks
 * the ids and hands the entries to encodeFrame, which sizes the body and then writes prefix,
 * header and entries. On the way in, the caller takes the length with readLength and passes the
 * body alone to decodeBody, which walks it with a bounds-checked cursor and yields a frame only if
 * every part fits; toMessage then moves that frame into a message. Nothing here keeps state
 * between calls.
 */
#include "platform/xpc/frame.h"

#include <utility>

namespace platform::xpc {

struct MessageAccess {
  static Message make(detail::Frame frame) {
    Message message;
    message.entries_ = std::move(frame.entries);
    // The kind crosses over by its number, so the two enums must agree on the values.
    message.kind_ = static_cast<MessageKind>(frame.kind);
    message.id_ = frame.id;
    message.inReplyTo_ = frame.inReplyTo;
    return message;
  }
  static const auto& entries(const Message& message) { return message.entries_; }
  static uint64_t inReplyTo(const Message& message) { return message.inReplyTo_; }
};

namespace detail {
namespace {

enum class ValueType : uint8_t { String = 1, Int64 = 2, Bool = 3, Data = 4, Null = 5 };

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU32(std::string& out, uint32_t v) {
  // Most significant byte first; the cast keeps the low 8 bits, so 0x0102 goes out as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void putU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A cursor over bytes it does not own. A read that finds too few bytes returns false and moves
// nothing, and the views handed out by bytes() last only as long as the underlying buffer.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = 0;
    // Without the cast to unsigned, a byte of 0x80 or more would be sign-extended where char is
    // signed and would set the higher bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool bytes(uint32_t n, std::string_view& v) {
    // Compared with what is left, not as pos_ + n, so a huge n cannot overflow a sum.
    if (remaining() < n) return false;
    v = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

ValueType typeOf(const Value& value) {
  // The cases follow the order of the alternatives in Value; reordering them there would change
  // the type byte on the wire.
  switch (value.index()) {
    case 0:
      return ValueType::String;
    case 1:
      return ValueType::Int64;
    case 2:
      return ValueType::Bool;
    case 3:
      return ValueType::Data;
    default:
      return ValueType::Null;
  }
}

// Must give exactly the number of bytes putValue appends, as encodeFrame announces the body length
// from it before writing.
size_t valueSize(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return s->size();
  if (const auto* d = std::get_if<Data>(&value)) return d->size();
  if (std::holds_alternative<int64_t>(value)) return 8;
  if (std::holds_alternative<bool>(value)) return 1;
  return 0;
}

void putValue(std::string& out, const Value& value) {
  putU32(out, static_cast<uint32_t>(valueSize(value)));
  if (const auto* s = std::get_if<std::string>(&value)) {
    out.append(*s);
  } else if (const auto* d = std::get_if<Data>(&value)) {
    out.append(reinterpret_cast<const char*>(d->data()), d->size());
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    putU64(out, static_cast<uint64_t>(*i));
  } else if (const auto* b = std::get_if<bool>(&value)) {
    putU8(out, *b ? 1 : 0);
  }
}

std::optional<Value> readValue(ValueType type, std::string_view bytes) {
  switch (type) {
    case ValueType::String:
      return Value(std::string(bytes));
    case ValueType::Int64: {
      if (bytes.size() != 8) return std::nullopt;
      uint64_t v = 0;
      for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
      return Value(static_cast<int64_t>(v));
    }
    case ValueType::Bool:
      // Only 0 and 1 are accepted, so each bool has a single encoding.
      if (bytes.size() != 1 || static_cast<uint8_t>(bytes[0]) > 1) return std::nullopt;
      return Value(bytes[0] == 1);
    case ValueType::Data:
      return Value(Data(bytes.begin(), bytes.end()));
    case ValueType::Null:
      if (!bytes.empty()) return std::nullopt;
      return Value(Null{});
  }
  return std::nullopt;
}

bool idsFitKind(FrameKind kind, uint64_t id, uint64_t inReplyTo, uint32_t count) {
  switch (kind) {
    case FrameKind::Hello:
    case FrameKind::Refusal:
      return id == 0 && inReplyTo == 0 && count == 0;
    case FrameKind::Plain:
    case FrameKind::WantsReply:
      return id != 0 && inReplyTo == 0;
    case FrameKind::Reply:
      return id != 0 && inReplyTo != 0;
  }
  return false;
}

}  // namespace

uint32_t readLength(std::string_view prefix) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(prefix[i]);
  return v;
}

std::optional<std::string> encodeFrame(FrameKind kind, uint64_t id, uint64_t inReplyTo,
                                       const Entries& entries) {
  // Size first, so an oversized message is refused before anything is copied.
  uint64_t body = kFrameHeader;
  for (const auto& [key, value] : entries) {
    // Type, key length, key, value length, value: "cmd" with "hi" adds 1 + 4 + 3 + 4 + 2 = 14, for
    // a body of 36. Once the 64-bit sum is within the cap, the 32-bit casts below lose nothing.
    body += 1 + 4 + uint64_t{key.size()} + 4 + valueSize(value);
    if (body > kMaxFrameBody) return std::nullopt;
  }
  std::string out;
  out.reserve(4 + body);
  putU32(out, static_cast<uint32_t>(body));
  putU8(out, kFrameVersion);
  putU8(out, static_cast<uint8_t>(kind));
  putU64(out, id);
  putU64(out, inReplyTo);
  putU32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    putU8(out, static_cast<uint8_t>(typeOf(value)));
    putU32(out, static_cast<uint32_t>(key.size()));
    out.append(key);
    putValue(out, value);
  }
  return out;
}

std::optional<Frame> decodeBody(std::string_view body) {
  if (body.size() > kMaxFrameBody) return std::nullopt;
  Reader in(body);
  uint8_t version = 0, kind = 0;
  uint32_t count = 0;
  Frame frame;
  if (!in.u8(version) || !in.u8(kind) || !in.u64(frame.id) || !in.u64(frame.inReplyTo) ||
      !in.u32(count)) {
    return std::nullopt;
  }
  // The range is checked on the raw byte, before it is cast to the enum.
  if (version != kFrameVersion || kind > static_cast<uint8_t>(FrameKind::Refusal)) {
    return std::nullopt;
  }
  frame.kind = static_cast<FrameKind>(kind);
  if (!idsFitKind(frame.kind, frame.id, frame.inReplyTo, count)) return std::nullopt;
  // Every entry takes at least 9 bytes; a larger count is a lie, caught before any work.
  if (count > in.remaining() / 9) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    uint32_t keyLength = 0, valueLength = 0;
    std::string_view key, bytes;
    if (!in.u8(type) || !in.u32(keyLength) || !in.bytes(keyLength, key) || !in.u32(valueLength) ||
        !in.bytes(valueLength, bytes)) {
      return std::nullopt;
    }
    if (type < static_cast<uint8_t>(ValueType::String) ||
        type > static_cast<uint8_t>(ValueType::Null)) {
      return std::nullopt;
    }
    auto value = readValue(static_cast<ValueType>(type), bytes);
    if (!value) return std::nullopt;
    // Key and value are copied out of the body, so the frame outlives the buffer. For a key
    // already present emplace reports false, which refuses the frame instead of letting the first
    // one win.
    if (!frame.entries.emplace(std::string(key), std::move(*value)).second) return std::nullopt;
  }
  if (in.remaining() != 0) return std::nullopt;
  return frame;
}

Message toMessage(Frame frame) { return MessageAccess::make(std::move(frame)); }

std::optional<std::string> encodeMessage(const Message& message, FrameKind kind, uint64_t id) {
  // Other kinds go out with 0 here, because the receiving decodeBody refuses a plain message or a
  // request that names another message.
  uint64_t inReplyTo = kind == FrameKind::Reply ? MessageAccess::inReplyTo(message) : 0;
  return encodeFrame(kind, id, inReplyTo, MessageAccess::entries(message));
}

}  // namespace detail
}  // namespace platform::xpc
