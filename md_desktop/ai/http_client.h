// A small blocking HTTP client over libcurl for the AI services.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace lumarel::ai {

struct HttpOptions {
    // Limit on connecting; 0 = none.
    std::chrono::seconds connect_timeout{0};
    // Longest wait for data once connected (a transfer slower than 1 byte/s for this long ends); 0
    // = none.
    std::chrono::seconds stall_timeout{0};
    // Limit on the whole request; 0 = none.
    std::chrono::seconds total_timeout{0};
    // Most bytes of headers and collected body taken in; more ends the transfer with
    // `too_large`. 0 = none. Chunks handed to on_body are the caller's to bound.
    std::size_t max_bytes = 0;
    // Asked while the transfer runs (at least about once a second, also while nothing arrives);
    // true ends it with `cancelled`.
    std::function<bool()> cancelled;
    // Called with each received chunk of the body while the status is below 400; return false to
    // abort.
    std::function<bool(const std::string& chunk)> on_body;
};

struct HttpResponse {
    // Transport outcome.
    bool completed = false;  // an answer was received in full
    bool connected = false;  // the connection was made
    bool sent = false;       // the whole request was sent
    bool aborted = false;    // on_body asked to stop
    bool too_large = false;  // the answer went past max_bytes
    bool cancelled = false;  // the caller's `cancelled` said so
    bool timed_out = false;  // total_timeout ran out
    bool stalled = false;    // nothing (or less than a byte a second) for stall_timeout
    std::string transport_error;
    // Answer.
    long status = 0;
    std::string reason;  // reason phrase of the status line
    std::string body;    // collected unless on_body is set
    // "404 Not Found" (or "HTTP 404" without a phrase).
    std::string status_text() const;
};

// GET when body is empty and post is false; else POST with Content-Type: application/json.
HttpResponse http_request(const std::string& url, bool post, const std::string& body,
                          const HttpOptions& opts);

}  // namespace lumarel::ai
