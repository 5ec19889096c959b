#pragma once

// A blocking, time-out-bounded TCP client and server over the plain socket calls. Each object owns
// its descriptor: close() or destruction closes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace duzevizuvu::sockets {

enum class SocketError { queryFailed, connectionClosed, connectionTimeout, unknownError };

class Result {
 public:
  static Result success() { return Result(std::nullopt); }
  static Result failure(SocketError error) { return Result(error); }
  bool isSuccess() const { return !error_; }
  bool isFailure() const { return error_.has_value(); }
  // The failure's error; none for success.
  std::optional<SocketError> error() const { return error_; }

 private:
  explicit Result(std::optional<SocketError> error) : error_(error) {}
  std::optional<SocketError> error_;
};

class Socket {
 public:
  Socket(std::string address, int32_t port) : address(std::move(address)), port(port) {}
  virtual ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes the descriptor, if any, and forgets it.
  void close();

  std::string address;
  int32_t port;
  std::optional<int32_t> fd;
};

class TCPClient : public Socket {
 public:
  using Socket::Socket;

  Result connect(int timeout);
  Result send(const std::vector<uint8_t>& data);
  // The string's UTF-8 bytes up to its first NUL.
  Result send(std::string_view string);
  Result send(std::span<const std::byte> data);
  // Up to `expectedLength` bytes, waiting up to `timeout` seconds first when it is positive; none
  // when nothing came, the peer closed, or the length is negative.
  std::optional<std::vector<uint8_t>> read(int expectedLength, int timeout = -1);
  std::optional<int32_t> bytesAvailable();

 private:
  Result sendBytes(const char* data, size_t length);
};

class TCPServer : public Socket {
 public:
  using Socket::Socket;

  // Listens on the address and port; a server made with port 0 learns the port it got.
  Result listen();
  // The next client, waiting up to `timeout` seconds (0: without limit); its port is in host
  // byte order.
  std::optional<TCPClient> accept(int32_t timeout = 0);
};

}  // namespace duzevizuvu::sockets
