#pragma once

// Plain TCP socket calls over IPv4 with time-outs in whole seconds. Waits use poll, so any
// descriptor number works, 0 included. Sends never raise SIGPIPE.

#ifdef __cplusplus
extern "C" {
#endif

// A connected, non-blocking descriptor, or -1 host not found, -2 wait failed, -3 timed out,
// -4 connection refused or failed.
int ytcpsocket_connect(const char* host, int port, int timeout);
int ytcpsocket_close(int fd);
// Writes all `len` bytes, waiting while the socket is full; `len`, or -1 when a write fails.
int ytcpsocket_send(int fd, const char* data, int len);
// Reads up to `len` bytes, first waiting up to `timeout` seconds for data when `timeout` > 0:
// the count read, 0 on time-out, end of stream or a read error, -1 when the wait failed.
int ytcpsocket_pull(int fd, char* data, int len, int timeout);
// Bytes waiting to be read, or a negative result when the descriptor cannot say.
int ytcpsocket_bytes_available(int fd);
// A listening descriptor on the dotted IPv4 `address` and `port`, or -1 bind failed (the address
// or port unusable included), -2 listen failed.
int ytcpsocket_listen(const char* address, int port);
// The accepted descriptor, or -1. Writes the peer's dotted address (at most 15 characters, no
// terminator: pass a zero-filled 16-byte buffer) and its port in host byte order. `timeout` <= 0
// waits without limit.
int ytcpsocket_accept(int fd, char* ip, int* port, int timeout);
// The local port in host byte order, or -1.
int ytcpsocket_port(int fd);
// Makes the descriptor blocking when `on` is non-zero, non-blocking otherwise; the fcntl result.
int ytcpsocket_set_block(int fd, int on);

#ifdef __cplusplus
}
#endif
