#include "render_md/cli/watch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "platform/opener.h"
#include "render_md/cli/page.h"
#include "render_md/common/common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace lumarel::cli {
namespace {

// A connection must deliver its whole request within this time, or it is dropped: idle or
// trickling clients cannot hold the server.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(1);
// Sending an answer to a client that does not read it ends after this.
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
// Connections read side by side; further ones wait in the listen queue.
constexpr std::size_t MAX_CONNECTIONS = 64;

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Host values a page of this server is reached by. Anything else (a rebound DNS name) is refused.
bool host_allowed(std::string_view host, unsigned short port) {
    std::string p = ":" + std::to_string(port);
    auto is = [&](std::string_view name) {
        if (host.size() != name.size() + p.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(host[i])) != name[i]) return false;
        return host.substr(name.size()) == p;
    };
    return is("127.0.0.1") || is("localhost");
}

using Response = http::response<http::string_body>;

// An answer with Server and Date first, then the given headers in the order set.
Response make_response(http::status status, std::string content_type, std::string body) {
    Response res{status, 10};  // HTTP/1.0: the connection ends with the answer
    res.set(http::field::server, BOOST_BEAST_VERSION_STRING);
    res.set(http::field::date, http_date());
    res.set(http::field::content_type, std::move(content_type));
    res.set(http::field::content_length, std::to_string(body.size()));
    res.body() = std::move(body);
    return res;
}

// A short error page; `message` may carry the request's own text and is escaped.
Response error_response(http::status status, const std::string& message) {
    std::string body = "<!doctype html>\n<html><head><title>Error</title></head><body><h1>" +
                       std::to_string(static_cast<unsigned>(status)) + " " +
                       std::string(http::obsolete_reason(status)) + "</h1><p>" +
                       html_escape(message) + "</p></body></html>\n";
    return make_response(status, "text/html; charset=utf-8", std::move(body));
}

// Requests are read from several connections side by side, each with its own deadline, and
// answered on this one thread, one at a time (the page is built while no other request is served).
class WatchServer {
  public:
    explicit WatchServer(const std::string& path)
        : path_(path),
          acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          signals_(ioc_, SIGINT, SIGTERM) {}

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

    // Serves until SIGINT or SIGTERM. `opener`: the browser opener, when it was started.
    void run(std::unique_ptr<platform::DefaultOpener> opener) {
        opener_ = std::move(opener);
        signals_.async_wait([this](const beast::error_code& ec, int) {
            if (ec) return;
            stopped_ = true;
            beast::error_code ignored;
            acceptor_.close(ignored);
            for (auto& c : open_) c->stream.socket().close(ignored);
        });
        accept_next();
        ioc_.run();
    }

  private:
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        Response response;
    };
    using Conn = std::shared_ptr<Connection>;

    void accept_next() {
        if (stopped_ || accepting_ || open_.size() >= MAX_CONNECTIONS) return;
        if (opener_) {  // the browser opener: its failure is reported once it has ended
            if (auto result = opener_->result()) {
                if (!result->empty()) std::cerr << "render_md: " << *result << std::endl;
                opener_.reset();
            }
        }
        accepting_ = true;
        acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
            accepting_ = false;
            if (!ec) read(std::make_shared<Connection>(std::move(socket)));
            accept_next();
        });
    }

    void read(const Conn& c) {
        open_.insert(c);
        c->parser.header_limit(MAX_REQUEST_BYTES);
        c->parser.body_limit(MAX_REQUEST_BYTES);
        c->stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(c->stream, c->buffer, c->parser,
                         [this, c](const beast::error_code& ec, std::size_t) {
                             if (ec) return finish(c);
                             respond(c);
                         });
    }

    void respond(const Conn& c) {
        const auto& req = c->parser.get();
        std::optional<Response> res;
        if (req.method() != http::verb::get) {
            res = error_response(http::status::not_implemented,
                                 "Unsupported method ('" + std::string(req.method_string()) + "')");
        } else if (auto host = req[http::field::host];
                   !host_allowed({host.data(), host.size()}, port())) {
            res = error_response(http::status::forbidden,
                                 "This server answers only 127.0.0.1 and localhost.");
        } else {
            try {
                if (req.target() == "/__mtime")
                    res = make_response(http::status::ok, "text/plain", mtime_text(path_));
                else
                    res = make_response(http::status::ok, "text/html; charset=utf-8",
                                        build_html(path_, true));
            } catch (const std::exception& e) {
                // The file is gone or unreadable: no answer on this connection; the poll retries.
                std::cerr << "render_md: " << e.what() << std::endl;
                return finish(c);
            }
        }
        if (res->result() == http::status::ok) res->set(http::field::cache_control, "no-store");
        c->response = std::move(*res);
        c->stream.expires_after(WRITE_TIMEOUT);
        http::async_write(c->stream, c->response,
                          [this, c](const beast::error_code&, std::size_t) { finish(c); });
    }

    void finish(const Conn& c) {
        beast::error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.socket().close(ignored);
        open_.erase(c);
        accept_next();
    }

    std::string path_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::set<Conn> open_;
    bool accepting_ = false;
    std::unique_ptr<platform::DefaultOpener> opener_;
    bool stopped_ = false;
};

}  // namespace

void serve_watch(const std::string& path) {
    WatchServer server(path);
    std::cout << "tarnvale watching " << path << " -> " << server.url() << "  (Ctrl+C to stop)"
              << std::endl;
    std::unique_ptr<platform::DefaultOpener> opener;
    try {
        opener = std::make_unique<platform::DefaultOpener>(server.url());
    } catch (const std::exception& e) {
        std::cerr << "render_md: " << e.what() << std::endl;
    }
    server.run(std::move(opener));
    std::cout << "\nstopped." << std::endl;
}

}  // namespace lumarel::cli
