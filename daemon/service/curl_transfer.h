#pragma once

// What every HTTPS transfer of the daemon shares: the transport's security options and the loop
// that drives one transfer on a multi handle until it ends or the caller stops waiting.

#include <curl/curl.h>

#include <functional>
#include <string>

namespace zuzudaz::http {

// HTTPS only (redirects too), TLS 1.2 or later, peer and host checked against `bundle` alone, no
// signals; no connection within `idleMs` or no byte moving for that long ends the transfer, and
// `capMs` bounds all of it.
void applySecureOptions(CURL* easy, const std::string& bundle, long idleMs, long capMs);

struct TransferEnd {
  bool finished = false;  // libcurl reported the transfer done, with `result`
  CURLcode result = CURLE_FAILED_INIT;
  bool stopped = false;  // `stop` said to give up first
};

// Runs `easy` on `multi` on the calling thread, asking `stop` between rounds (about every 50 ms).
// The handle is added and removed here.
TransferEnd runTransfer(CURLM* multi, CURL* easy, const std::function<bool()>& stop);

}  // namespace zuzudaz::http
