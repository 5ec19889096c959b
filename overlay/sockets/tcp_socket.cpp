/*
 * Wraps integer socket descriptors in movable owners and turns the status numbers of the
 * ytcpsocket calls into a Result or an empty optional. The fd member decides what can run: connect
 * and listen first close what the object holds and then fill it, accept hands its descriptor to a
 * new client, and transfers are refused while fd is empty. The send overloads all meet in
 * sendBytes.
 */
#include "overlay/sockets/tcp_socket.h"

#include <climits>
#include <cstring>

#include "overlay/sockets/ytcpsocket.h"
#include "platform/base/utf8.h"

namespace duzevizuvu::sockets {

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept
    : address(std::move(other.address)), port(other.port), fd(other.fd) {
  // Without this both objects would close the same number, which by then could belong to another
  // socket.
  other.fd.reset();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    address = std::move(other.address);
    port = other.port;
    fd = other.fd;
    other.fd.reset();
  }
  return *this;
}

void Socket::close() {
  if (fd) {
    ytcpsocket_close(*fd);
    fd.reset();
  }
}

Result TCPClient::connect(int timeout) {
  close();
  int r = ytcpsocket_connect(address.c_str(), port, timeout);
  // Descriptor 0 is a descriptor like any other.
  if (r >= 0) {
    fd = r;
    return Result::success();
  }
  switch (r) {
    case -1:
      return Result::failure(SocketError::queryFailed);
    case -2:
      return Result::failure(SocketError::connectionClosed);
    case -3:
      return Result::failure(SocketError::connectionTimeout);
    default:
      return Result::failure(SocketError::unknownError);
  }
}

Result TCPClient::sendBytes(const char* data, size_t length) {
  if (!fd) return Result::failure(SocketError::connectionClosed);
  // The call below takes an int, so a larger length is refused before the cast can change it.
  if (length > static_cast<size_t>(INT_MAX)) return Result::failure(SocketError::unknownError);
  int n = static_cast<int>(length);
  return ytcpsocket_send(*fd, data, n) == n ? Result::success()
                                            : Result::failure(SocketError::unknownError);
}

Result TCPClient::send(const std::vector<uint8_t>& data) {
  return sendBytes(reinterpret_cast<const char*>(data.data()), data.size());
}

Result TCPClient::send(std::string_view string) {
  // With no NUL, find gives npos, the largest size_t, and min picks the whole size;
  // "hello\0ignored" gives 5.
  return sendBytes(string.data(), std::min(string.find('\0'), string.size()));
}

Result TCPClient::send(std::span<const std::byte> data) {
  return sendBytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::optional<std::vector<uint8_t>> TCPClient::read(int expectedLength, int timeout) {
  if (!fd || expectedLength < 0) return std::nullopt;
  std::vector<uint8_t> buffer(static_cast<size_t>(expectedLength), 0);
  int r = ytcpsocket_pull(*fd, reinterpret_cast<char*>(buffer.data()), expectedLength, timeout);
  // A time-out, a closed peer and a failure end alike here, so a returned vector holds at least
  // one byte.
  if (r <= 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(r));
  return buffer;
}

std::optional<int32_t> TCPClient::bytesAvailable() {
  if (!fd) return std::nullopt;
  int r = ytcpsocket_bytes_available(*fd);
  if (r < 0) return std::nullopt;
  return r;
}

Result TCPServer::listen() {
  close();
  int r = ytcpsocket_listen(address.c_str(), port);
  if (r < 0) return Result::failure(SocketError::unknownError);
  fd = r;
  // The number the system chose replaces the 0 and stays after close(), so a later listen() asks
  // for that same port.
  if (port == 0) {
    int bound = ytcpsocket_port(r);
    if (bound < 0) {
      close();
      return Result::failure(SocketError::unknownError);
    }
    port = bound;
  }
  return Result::success();
}

std::optional<TCPClient> TCPServer::accept(int32_t timeout) {
  if (!fd) return std::nullopt;
  // The call fills in at most 15 characters and no terminator; the zeroed sixteenth byte ends the
  // text.
  char ip[16] = {};
  int peerPort = 0;
  int r = ytcpsocket_accept(*fd, ip, &peerPort, timeout);
  if (r < 0) return std::nullopt;
  std::string text(ip, strnlen(ip, sizeof ip));
  if (!platform::utf8::valid(text)) {
    ytcpsocket_close(r);
    return std::nullopt;
  }
  TCPClient client(text, peerPort);
  client.fd = r;
  return client;
}

}  // namespace duzevizuvu::sockets
