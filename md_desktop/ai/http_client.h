// A small blocking HTTP client over libcurl for the AI services.
#pragma once

#include <chrono>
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
