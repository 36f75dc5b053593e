// clang-format off
#include <utility>  // before asio: boost 1.74 needs std::exchange
// clang-format on

#include "standin_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace lumarel::testing {

struct StandinServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    unsigned short bound_port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::map<std::string, Handler> routes;
    std::vector<Request> log;
    std::set<std::shared_ptr<tcp::socket>> open;
    std::vector<std::thread> workers;

    void serve(std::shared_ptr<tcp::socket> sock);
    Reply dispatch(const Request& req);
};

static bool write_all(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    return !ec;
}

// The size line is in hex and counts bytes, so a piece of 26 bytes starts with 1a. An empty piece
// would produce the zero chunk that ends the whole body, so callers must leave those out.
static std::string chunk_of(const std::string& piece) {
    std::ostringstream chunk;
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    return chunk.str();
}

Reply StandinServer::Impl::dispatch(const Request& req) {
    // The query plays no part in routing: "/api/tags?x=1" is looked up as "/api/tags". Without a
    // question mark find() gives npos and substr() keeps the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    Handler h;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = routes.find(req.method + " " + path);
        // The handler is copied so that it runs after the lock is released. One that calls
        // requests() would otherwise block on the same mutex.
        if (it != routes.end()) h = it->second;
    }
    if (!h) return reply(404, R"({"error":"no such route"})");
    return h(req);
}

void StandinServer::Impl::serve(std::shared_ptr<tcp::socket> sock) {
    // Lives outside the loop because a read may already pull in bytes of the next request on this
    // connection.
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> raw;
        boost::system::error_code ec;
        http::read(*sock, buf, raw, ec);
        // Also the way out when the destructor shuts the socket down during a read.
        if (ec) break;
        Request req;
        req.method = std::string(raw.method_string());
        req.target = std::string(raw.target());
        req.body = raw.body();
        for (const auto& f : raw) {
            std::string name(f.name_string());
            // Lower-case names let handlers look headers up however the client spelled them. The
            // cast matters because tolower() is undefined for negative char values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req.headers[name] = std::string(f.value());
        }
        {
            // Logged before dispatch, so wait_requests() sees a request even while its reply is
            // delayed or withheld.
            std::lock_guard<std::mutex> g(lock);
            log.push_back(req);
        }
        arrived.notify_all();
        Reply rep = dispatch(req);
        // Sleeps in slices of 10 ms so that a long scripted delay does not hold up shutdown; a
        // zero delay returns at once.
        auto wait = [&](std::chrono::milliseconds d) {
            auto until = std::chrono::steady_clock::now() + d;
            while (!stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        // Keeps the connection open without sending a byte until the server stops, as a hung
        // server would.
        if (rep.silent) {
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        }
        wait(rep.delay);
        if (stopping) break;
        std::string reason =
            rep.reason.empty()
                ? std::string(http::obsolete_reason(static_cast<http::status>(rep.status)))
                : rep.reason;
        std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason + "\r\n" +
                           "Content-Type: " + rep.content_type + "\r\n";
        if (rep.stream.empty() && rep.forever.empty()) {
            head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n";
            write_all(*sock, head + rep.body);
        } else {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            bool open = write_all(*sock, head);
            // The body is sent as a first chunk only ahead of an endless stream; with a plain
            // stream it is not sent.
            if (open && !rep.forever.empty() && !rep.body.empty())
                open = write_all(*sock, chunk_of(rep.body));
            for (const auto& [pause, piece] : rep.stream) {
                wait(pause);
                if (stopping || !open) break;
                // An empty piece acts as a pause only, since its chunk would end the body early.
                if (!piece.empty()) open = write_all(*sock, chunk_of(piece));
            }
            // Repeats one piece until a write fails or the server stops. The closing zero chunk is
            // never sent here, so the client sees a body that does not finish.
            if (!rep.forever.empty()) {
                const std::string chunk = chunk_of(rep.forever);
                while (open && !stopping) {
                    wait(rep.every);
                    open = !stopping && write_all(*sock, chunk);
                }
                break;
            }
            write_all(*sock, "0\r\n\r\n");
        }
        if (!raw.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    std::lock_guard<std::mutex> g(lock);
    open.erase(sock);
}

StandinServer::StandinServer(unsigned short port) : impl_(std::make_shared<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Read back after bind because port 0 lets the system choose the number. Listening has already
    // begun, so clients can connect as soon as the constructor returns.
    impl_->bound_port = impl_->acceptor.local_endpoint().port();
    // Each thread holds its own reference, which keeps Impl alive for as long as it runs.
    auto impl = impl_;
    impl_->accept_thread = std::thread([impl] {
        while (!impl->stopping) {
            auto sock = std::make_shared<tcp::socket>(impl->io);
            boost::system::error_code ec;
            impl->acceptor.accept(*sock, ec);
            if (ec || impl->stopping) break;
            std::lock_guard<std::mutex> g(impl->lock);
            impl->open.insert(sock);
            impl->workers.emplace_back([impl, sock] { impl->serve(sock); });
        }
    });
}

// The order matters. The flag is set first so that woken threads see it, and the accept thread is
// joined before the workers are collected so that no new one can appear. Shutting the sockets down
// frees workers blocked in a read. They are joined outside the lock because each needs it to
// remove its socket from open.
StandinServer::~StandinServer() {
    impl_->stopping = true;
    boost::system::error_code ec;
    impl_->acceptor.cancel(ec);
    impl_->acceptor.close(ec);
    // Unblock accept() by connecting once.
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    }
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto& s : impl_->open) s->shutdown(tcp::socket::shutdown_both, ec);
        workers.swap(impl_->workers);
    }
    for (auto& w : workers) w.join();
}

unsigned short StandinServer::port() const {
    return impl_->bound_port;
}

std::string StandinServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// Registering the same method and path again replaces the earlier handler, also while the server
// is running.
void StandinServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->routes[method + " " + path] = std::move(handler);
}

std::vector<Request> StandinServer::requests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->log;
}

// Counts from the start of the server, not from this call: with two requests logged, waiting for
// one more takes n = 3. Returns false if the timeout passes first.
bool StandinServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->arrived.wait_for(g, timeout, [&] { return impl_->log.size() >= n; });
}

// Borrows a port by listening on it; the number is read before s is destroyed and the port
// released.
unsigned short free_port() {
    StandinServer s;
    return s.port();
}

std::string dead_url() {
    return "http://127.0.0.1:" + std::to_string(free_port());
}

// ---- Ollama routes from a JSON script ----

using json = nlohmann::json;

// Strings go out without quotes and other values as JSON text, so a script can give a body either
// as text or as an object.
static std::string as_text(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

static Reply reply_from(const json& r) {
    Reply rep;
    if (!r.is_object()) return rep;
    rep.status = r.value("status", 200);
    if (r.contains("body")) rep.body = as_text(r["body"]);
    rep.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    rep.silent = r.value("silent", false);
    if (r.contains("content_type")) rep.content_type = r["content_type"].get<std::string>();
    // A piece needs "raw" or "line". The first is sent exactly as written, the second gets a
    // newline: {"line": {"done": true}} becomes {"done":true} and a line end, as newline-delimited
    // JSON needs.
    auto piece_of = [](const json& piece) {
        return piece.contains("raw") ? piece["raw"].get<std::string>()
                                     : as_text(piece["line"]) + "\n";
    };
    if (r.contains("stream"))
        for (const auto& piece : r["stream"])
            rep.stream.emplace_back(std::chrono::milliseconds(piece.value("delay_ms", 0)),
                                    piece_of(piece));
    if (r.contains("forever") && r["forever"].is_object()) {
        rep.forever = piece_of(r["forever"]);
        // The pause comes before each repeat, and without delay_ms the piece is repeated with no
        // pause.
        rep.every = std::chrono::milliseconds(r["forever"].value("delay_ms", 0));
    }
    return rep;
}

void install_ollama_routes(StandinServer& server, std::shared_ptr<std::mutex> lock,
                           std::shared_ptr<std::string> script_json) {
    // Parses the script anew for each request, so a replaced script counts from the next one. Text
    // that is not a JSON object acts as an empty script and leads to the default answers.
    auto current = [lock, script_json]() {
        std::lock_guard<std::mutex> g(*lock);
        json s = json::parse(*script_json, nullptr, false);
        return s.is_object() ? s : json::object();
    };
    server.route("GET", "/api/tags", [current](const Request&) {
        json s = current();
        return s.contains("tags") ? reply_from(s["tags"]) : reply(200, R"({"models":[]})");
    });
    // Answers are used in turn; a new script starts again at its first answer.
    struct Turn {
        std::mutex lock;
        std::string script;
        size_t next = 0;
    };
    // Shared because dispatch() copies the handler for each request; a counter held by value would
    // start again in every copy.
    auto turn = std::make_shared<Turn>();
    server.route("POST", "/api/generate", [current, turn, lock, script_json](const Request&) {
        json s = current();
        json list = s.value("generate", json::array());
        if (!list.is_array() || list.empty()) return reply(200, R"({"response":""})");
        size_t i;
        {
            std::string now;
            {
                std::lock_guard<std::mutex> g(*lock);
                now = *script_json;
            }
            std::lock_guard<std::mutex> g(turn->lock);
            // Compares the text, so posting an identical script does not restart the turns.
            if (now != turn->script) {
                turn->script = now;
                turn->next = 0;
            }
            // The last answer repeats once the list is used up: three entries are served as 0, 1,
            // 2, 2, 2.
            i = std::min(turn->next++, list.size() - 1);
        }
        return reply_from(list[i]);
    });
    // The cloud writing service, for tests that point the cloud address here.
    server.route("POST", "/api/write", [current](const Request&) {
        json s = current();
        return s.contains("cloud") ? reply_from(s["cloud"])
                                   : reply(200, R"({"ok":true,"text":""})");
    });
    // Without a "pull" entry the download is reported as finished at once, in a single line.
    server.route("POST", "/api/pull", [current](const Request&) {
        json s = current();
        return s.contains("pull")
                   ? reply_from(s["pull"])
                   : reply(200, "{\"status\":\"success\"}\n", "application/x-ndjson");
    });
}

}  // namespace lumarel::testing
