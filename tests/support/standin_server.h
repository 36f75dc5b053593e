// A small loopback HTTP server for tests: routes answer from scripts, so tests can stand in for
// Ollama and the cloud writing service. One thread per connection, so slow answers overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumarel::testing {

struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool silent = false;                 // accept, read the request, never answer
    // When non-empty the body is sent chunked, one piece after another with its pause first.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> stream;
    // When non-empty the body is sent chunked (`body`, then `stream`) and never ends: this piece
    // again and again, `every` apart, until the client leaves or the server stops.
    std::string forever;
    std::chrono::milliseconds every{0};
};

inline Reply reply(int status, std::string body, std::string content_type = "application/json") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

class StandinServer {
  public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on 127.0.0.1:port (0 picks a free port).
    explicit StandinServer(unsigned short port = 0);
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    unsigned short port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Handler for METHOD PATH (path without the query); unknown routes answer 404.
    void route(const std::string& method, const std::string& path, Handler handler);
    // Every request received so far, in arrival order.
    std::vector<Request> requests() const;
    // Blocks until `n` requests have arrived or the timeout passes.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (taken from a server that has just closed), and
// its address: for tests of a service that is down.
unsigned short free_port();
std::string dead_url();

// Routes that speak Ollama's /api/tags, /api/generate and /api/pull from a JSON script:
// {"tags": REPLY, "generate": [REPLY, ...] (used in turn, the last one repeats), "pull": REPLY,
//  "cloud": REPLY (POST /api/write, the cloud writing service)}
// where REPLY = {"status":200, "body": <json or text>, "delay_ms":0, "silent":false,
//                "stream":[{"delay_ms":0, "line": <json or text>}, ...],
//                "forever":{"delay_ms":0, "raw": text}}
// ("raw" in place of "line" sends the text without the line end).
void install_ollama_routes(StandinServer& server, std::shared_ptr<std::mutex> lock,
                           std::shared_ptr<std::string> script_json);

}  // namespace lumarel::testing
