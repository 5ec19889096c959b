/*
 * Sets the transport options on one easy handle and drives that handle on a multi handle in the
 * calling thread. Each round of the loop moves data, reads completion messages and then asks the
 * caller whether to give up. The returned struct tells a finished transfer from a stopped one;
 * with both flags false, curl's multi interface itself failed.
 */
#include "daemon/service/curl_transfer.h"

#include <algorithm>

namespace zuzudaz::http {
namespace {

// How often the transfer loop asks whether to go on.
constexpr int kPollMs = 50;

}  // namespace

void applySecureOptions(CURL* e, const std::string& bundle, long idleMs, long capMs) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CAINFO, bundle.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // only the bundle above, no built-in directory
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Curl takes this time in whole seconds, so milliseconds round up: 1500 gives 2. The floor of 1
  // matters because 0 would switch the check off.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (idleMs + 999) / 1000));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, capMs);
}

TransferEnd runTransfer(CURLM* multi, CURL* easy, const std::function<bool()>& stop) {
  TransferEnd end;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return end;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        end.result = message->data.result;
        end.finished = true;
      }
    }
    if (end.finished) break;
    // Asked after the completion check, so a transfer that ended in this round counts as finished.
    if (stop()) {
      end.stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return end;
}

}  // namespace zuzudaz::http
