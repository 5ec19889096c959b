#pragma once

// The frames the authorization engine speaks, with its clients and with its agent host. A frame is
// a u32 big-endian body length (at most kMaxFrameBody) followed by the body: fields in order, each
// a u16 big-endian key length, the key, a u32 big-endian value length and the value. Keys may
// repeat (lists); values are raw bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::authorization::wire {

inline constexpr uint32_t kMaxFrameBody = 1u << 20;

struct Field {
  std::string key;
  std::string value;
};

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string_view op) { add("op", op); }

  void add(std::string_view key, std::string_view value);
  void addInt(std::string_view key, int64_t value);

  // The first field of that key.
  std::optional<std::string_view> get(std::string_view key) const;
  // Every field of that key, in order.
  std::vector<std::string_view> all(std::string_view key) const;
  // The first field of that key read as a decimal integer; nullopt when absent or not one.
  std::optional<int64_t> getInt(std::string_view key) const;
  std::string_view op() const { return get("op").value_or(std::string_view()); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The whole frame with its length prefix; nullopt when the body exceeds the cap.
std::optional<std::string> encode(const Frame& frame);
// A body without its prefix; nullopt when a length runs past the end.
std::optional<Frame> decodeBody(std::string_view body);

// A keyed value inside one field (context values, hints, info items): u32 flags, u32 key length,
// key, value.
struct Item {
  std::string key;
  uint32_t flags = 0;
  std::string value;
};
std::string packItem(std::string_view key, uint32_t flags, std::string_view value);
std::optional<Item> unpackItem(std::string_view packed);

enum class Io {
  Ok,
  Closed,     // the peer closed the connection before a frame began
  Failed,     // a read or write error, or the connection ended inside a frame
  Malformed,  // the frame is over the cap or does not decode
};

// Blocking frame I/O on a stream socket or pipe; interrupted calls are retried, a write never
// raises SIGPIPE.
Io writeFrame(int fd, const Frame& frame);
Io readFrame(int fd, Frame& frame);

// Reads a frame from bytes gathered so far: removes and returns one complete frame from the front
// of `buffer`, or nullopt when more bytes are needed. Sets `malformed` when the buffer can never
// become a frame.
std::optional<Frame> takeFrame(std::string& buffer, bool& malformed);

}  // namespace platform::authorization::wire
