/*
 * Performs one blocking HTTP exchange through libcurl and reports how it ended as flags the caller
 * can tell apart. http_request makes a new handle for each call, and its callbacks share one
 * Transfer that points at the caller's options and the response being filled. A callback that
 * wants to stop sets its flag in the response first, then returns the value that makes libcurl
 * give up. Once the transfer is over, http_request works out from libcurl's result code and
 * counters whether it connected, sent everything, ran out of time or stalled.
 */
#include "md_desktop/ai/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace lumarel::ai {

namespace {

struct Transfer {
    const HttpOptions* opts;
    HttpResponse* resp;
    CURL* curl;
    // Headers are not stored, so their size is counted here to be charged against max_bytes along
    // with the body.
    size_t header_bytes = 0;
};

// Counts `len` more bytes against the options' bound; false (and too_large) past it.
bool within_bound(Transfer* t, size_t len) {
    size_t kept = t->header_bytes + t->resp->body.size();
    // Compares with the room left rather than adding, so a huge `len` cannot wrap around; the min
    // keeps the subtraction from going below zero. With a bound of 100 and 90 kept, 10 more pass
    // and 11 do not.
    if (t->opts->max_bytes == 0 || len <= t->opts->max_bytes - std::min(kept, t->opts->max_bytes))
        return true;
    t->resp->too_large = true;
    return false;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Returning anything other than the size handed in makes libcurl end the transfer with an
    // error.
    if (!within_bound(t, size * n)) return 0;
    t->header_bytes += size * n;
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found\r\n": a new status line (after 100-continue, say) replaces the
        // old.
        auto sp1 = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A
        // status line without a phrase leaves it empty, and status_text falls back to "HTTP 404".
        auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
            reason.pop_back();
        t->resp->reason = reason;
    }
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Error answers are collected in `body` even when on_body is set, so a streaming caller can
    // still read the server's message.
    if (t->opts->on_body && status < 400) {
        if (!t->opts->on_body(std::string(data, len))) {
            t->resp->aborted = true;
            return 0;
        }
        return len;
    }
    if (!within_bound(t, len)) return 0;
    t->resp->body.append(data, len);
    return len;
}

// A nonzero return makes libcurl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->opts->cancelled || !t->opts->cancelled()) return 0;
    t->resp->cancelled = true;
    return 1;
}

void global_init() {
    static std::once_flag once;
    // Requests may start on several threads, such as a download worker beside a writing command,
    // and global setup must run once before any handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpResponse::status_text() const {
    std::string s = std::to_string(status);
    return reason.empty() ? "HTTP " + s : s + " " + reason;
}

HttpResponse http_request(const std::string& url, bool post, const std::string& body,
                          const HttpOptions& opts) {
    global_init();
    HttpResponse resp;
    // A call cancelled before it began ends here with nothing sent.
    if (opts.cancelled && opts.cancelled()) {
        resp.cancelled = true;
        return resp;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        resp.transport_error = "could not create an HTTP request";
        return resp;
    }
    Transfer t{&opts, &resp, curl.get()};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which do not mix with a program that has
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback and the service are reached directly
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (opts.cancelled) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // Progress reporting is off by default; without this on_progress would not be called.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (opts.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(opts.connect_timeout.count()));
    if (opts.stall_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.stall_timeout.count()));
    }
    if (opts.total_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(opts.total_timeout.count()));
    curl_slist* headers = nullptr;
    if (post) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // Removes the Expect header, so libcurl does not hold back a larger body while waiting for
        // "100 Continue".
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so `body` must stay unchanged until the
        // transfer ends. The size is given separately, so the data need not end at a zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    const auto started = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    const auto took = std::chrono::steady_clock::now() - started;
    // The handle uses the list during the transfer, so it can be freed only now.
    if (headers) curl_slist_free_all(headers);

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_off_t connect_us = 0, uploaded = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    resp.connected = connect_us > 0 || resp.status > 0;
    // An upload counts as sent once all body bytes went out; a GET has no body, so being connected
    // is enough.
    resp.sent = resp.connected && (!post || uploaded >= static_cast<curl_off_t>(body.size()));
    if (rc == CURLE_OK) {
        resp.completed = true;
    } else {
        resp.transport_error = curl_easy_strerror(rc);
        if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) resp.connected = false;
        // One code for both limits: the whole request's ran out when that much time has passed
        // (less a margin for the clock's grain), else data stopped coming.
        if (rc == CURLE_OPERATION_TIMEDOUT && resp.connected) {
            const auto total = opts.total_timeout;
            // With a total of 120 s, a timeout after 119.8 s counts as the whole request's, and
            // one after 40 s as a stall. A timeout while still connecting sets neither flag, and
            // the caller sees `connected` false.
            resp.timed_out = total.count() > 0 && took >= total - std::chrono::milliseconds(250);
            resp.stalled = !resp.timed_out && opts.stall_timeout.count() > 0;
        }
    }
    return resp;
}

}  // namespace lumarel::ai
