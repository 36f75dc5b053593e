// Test host for the browser tests: serves the composed page on 127.0.0.1 (port 0, the URL is
// printed on the first line of stdout) with the real bridge object behind POST /__bridge/<method>
// and a scripted dialog backend controlled over /__test/... (see tests/page/bench.mjs). The
// host's events reach the page as server-sent events on GET /__events.
//
//   lumarel_page_host --root DIR [--init FILE]
//
// The state folder comes from LOCALAPPDATA as in the program. One thread per connection, so
// bridge calls overlap as they do in the window.

// clang-format off
#include <utility>  // before asio: boost 1.74 needs std::exchange
// clang-format on

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "md_desktop/ai/ai.h"
#include "md_desktop/api.h"
#include "md_desktop/page_file.h"
#include "md_desktop/store.h"
#include "platform/test_platform.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using lumarel::json;

namespace {

// Carries one call to POST /__bridge/<method>; the host answers {ok, value} or {ok:false, error}.
constexpr const char* kTransport = R"JS((method, args) =>
  fetch('/__bridge/' + method, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
    .then((r) => r.json())
    .then((a) => {
      if (a.ok) return a.value;
      throw new Error(a.error);
    }))JS";

// Wires the host's events to the page: one EventSource on /__events, each message [name, data].
constexpr const char* kListen = R"JS((deliver) => {
  const source = new EventSource('/__events');
  source.onmessage = (m) => {
    const [name, data] = JSON.parse(m.data);
    deliver(name, data);
  };
})JS";

// One page listening on /__events; its serving thread waits until a write to it fails.
struct Listener {
    tcp::socket* sock = nullptr;
    bool dead = false;
};

struct Host {
    std::string root;
    std::string init_path;
    lumarel::platform::TestPlatform platform;
    std::unique_ptr<lumarel::Api> api;

    std::mutex mu;                           // guards everything below
    std::map<std::string, std::string> raw;  // start-up value overrides, as script text
    std::map<std::string, int> delay_ms;     // bridge method -> delay before it runs
    json calls = json::array();              // every bridge call, in arrival order

    std::mutex listen_mu;  // guards listeners and events
    std::condition_variable listen_cv;
    std::list<Listener*> listeners;
    json events = json::array();  // every event pushed, in order

    void push(const std::string& name, const std::string& data) {
        std::string msg = "data: [" + json(name).dump() + "," + data + "]\n\n";
        std::lock_guard lk(listen_mu);
        events.push_back({{"name", name}, {"data", json::parse(data, nullptr, false)}});
        for (Listener* l : listeners) {
            beast::error_code ec;
            asio::write(*l->sock, asio::buffer(msg), ec);
            if (ec) l->dead = true;
        }
        listen_cv.notify_all();
    }

    // Serves GET /__events on this connection until the page goes away.
    void listen(tcp::socket& sock) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
            "no-store\r\nConnection: close\r\n\r\n: ready\n\n";
        beast::error_code ec;
        asio::write(sock, asio::buffer(head), ec);
        if (ec) return;
        Listener me{&sock};
        std::unique_lock lk(listen_mu);
        listeners.push_back(&me);
        listen_cv.wait(lk, [&] { return me.dead; });
        listeners.remove(&me);
    }

    // `notice`: where the settings' load puts its message for the user, as at start-up.
    std::string start_value(const std::string& name, std::string* notice = nullptr) {
        {
            std::lock_guard lk(mu);
            auto it = raw.find(name);
            if (it != raw.end()) return it->second;
        }
        if (name == "tree") return api->call("tree", json::array()).dump();
        if (name == "settings") return lumarel::load_settings(api->state_folder(), notice).dump();
        if (name == "session") return api->session().dump();
        if (init_path.empty()) return "null";
        return json{{"path", init_path},
                    {"name", std::filesystem::path(init_path).filename().string()}}
            .dump();
    }

    std::string page() {
        lumarel::PageOptions opts;
        opts.connect_src = "'self'";
        std::string notice;
        std::string settings = start_value("settings", &notice);
        if (!notice.empty()) opts.notices.push_back(notice);
        return lumarel::_page(start_value("tree"), start_value("init"), settings,
                              start_value("session"), opts);
    }

    // One bridge call: {ok:true, value} or {ok:false, error}.
    std::string bridge(const std::string& method, const std::string& args_text) {
        int delay = 0;
        std::size_t index = 0;
        {
            std::lock_guard lk(mu);
            json entry{{"method", method}};
            entry["args"] = json::parse(args_text, nullptr, false);
            entry["done"] = false;
            index = calls.size();
            calls.push_back(entry);
            if (auto it = delay_ms.find(method); it != delay_ms.end()) delay = it->second;
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::string answer;
        try {
            answer = "{\"ok\":true,\"value\":" + api->call_json(method, args_text) + "}";
        } catch (const lumarel::BridgeRejection& e) {
            answer = json{{"ok", false}, {"error", e.what()}}.dump();
        } catch (const std::exception& e) {
            std::cerr << "bridge " << method << ": unexpected " << e.what() << std::endl;
            answer = json{{"ok", false}, {"error", std::string("unexpected: ") + e.what()}}.dump();
        }
        std::lock_guard lk(mu);
        if (index < calls.size()) calls[index]["done"] = true;  // a reset may have dropped it
        return answer;
    }

    // The /__test/... endpoints. Answers JSON text.
    std::string test(const std::string& what, const json& body) {
        using lumarel::platform::DialogAnswer;
        if (what == "dialog") {  // {answer: "path"|"cancel"|"error", path?, error?}
            const std::string a = body.value("answer", "path");
            if (a == "cancel")
                platform.push_answer(DialogAnswer::cancel());
            else if (a == "error")
                platform.push_answer(DialogAnswer::error(body.value("error", "dialog failed")));
            else
                platform.push_answer(DialogAnswer::chosen(body.value("path", "")));
            return "{}";
        }
        if (what == "fail-open")
            return platform.fail_next_open(body.value("error", "failed")), "{}";
        if (what == "fail-reveal")
            return platform.fail_next_reveal(body.value("error", "failed")), "{}";
        if (what == "dialogs") {
            json out = json::array();
            for (const auto& d : platform.dialogs()) {
                json filters = json::array();
                for (const auto& f : d.filters)
                    filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
                out.push_back({{"kind", d.kind},
                               {"folder", d.folder},
                               {"name", d.name},
                               {"filters", filters}});
            }
            return out.dump();
        }
        if (what == "opened") {
            json out = json::array();
            for (const auto& o : platform.opened())
                out.push_back({{"kind", o.kind}, {"target", o.target}});
            return out.dump();
        }
        if (what == "session") return api->session().dump();
        if (what == "emit") {  // {name, data}: an event pushed to the page as the host would
            api->emit(body.value("name", ""), body.value("data", json::object()));
            return "{}";
        }
        if (what == "events") {
            std::lock_guard lk(listen_mu);
            return events.dump();
        }
        std::lock_guard lk(mu);
        if (what == "calls") return calls.dump();
        if (what == "reset") {  // forget calls, dialog answers, overrides and delays
            calls = json::array();
            raw.clear();
            delay_ms.clear();
            platform.clear();
            return "{}";
        }
        if (what ==
            "page") {  // {tree|init|settings|session: JSON value, or a string of raw script}
            for (auto& [k, v] : body.items())
                raw[k] = v.is_string() ? v.get<std::string>() : v.dump();
            return "{}";
        }
        if (what == "delay") {  // {method, ms}
            delay_ms[body.value("method", "")] = body.value("ms", 0);
            return "{}";
        }
        throw std::invalid_argument("unknown test endpoint " + what);
    }
};

void serve(Host& host, tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(512 * 1024 * 1024);
        http::read(sock, buf, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        const std::string target(req.target());
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        res.result(http::status::ok);
        std::string type = "application/json";
        try {
            if (req.method() == http::verb::get && (target == "/" || target.rfind("/?", 0) == 0)) {
                res.body() = host.page();
                type = "text/html; charset=utf-8";
            } else if (req.method() == http::verb::get && target == "/__events") {
                host.listen(sock);
                break;
            } else if (req.method() == http::verb::get && target == "/__bridge.js") {
                res.body() = lumarel::Api::bridge_script(kTransport, kListen);
                type = "text/javascript; charset=utf-8";
            } else if (req.method() == http::verb::post && target.rfind("/__bridge/", 0) == 0) {
                res.body() = host.bridge(target.substr(10), req.body().empty() ? "[]" : req.body());
            } else if (target == "/favicon.ico") {
                res.result(http::status::no_content);
            } else if (target.rfind("/__test/", 0) == 0) {
                const json body = req.body().empty() ? json::object() : json::parse(req.body());
                res.body() = host.test(target.substr(8), body);
            } else {
                res.result(http::status::not_found);
                res.body() = "not found";
                type = "text/plain";
            }
        } catch (const std::exception& e) {
            res.result(http::status::bad_request);
            res.body() = json{{"error", e.what()}}.dump();
        }
        res.set(http::field::content_type, type);
        res.prepare_payload();
        http::write(sock, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--root")
            host.root = argv[i + 1];
        else if (k == "--init")
            host.init_path = argv[i + 1];
    }
    if (host.root.empty()) {
        std::cerr << "usage: lumarel_page_host --root DIR [--init FILE]\n";
        return 2;
    }
    // AI requests go to loopback stand-ins when a test names them.
    std::unique_ptr<lumarel::AiService> ai;
    const char* ollama = std::getenv("LUMAREL_TEST_OLLAMA_HOST");
    const char* cloud = std::getenv("LUMAREL_TEST_CLOUD_URL");
    if (ollama || cloud)
        ai = std::make_unique<lumarel::AiService>(ollama ? ollama : lumarel::OLLAMA_HOST,
                                                  cloud ? cloud : lumarel::CLOUD_AI_URL);
    host.api = std::make_unique<lumarel::Api>(host.root, host.platform, std::move(ai));
    host.api->record_root();
    host.api->set_event_sink(
        [&host](const std::string& name, const std::string& data) { host.push(name, data); });

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << "/" << std::endl;
    for (;;) {
        tcp::socket sock(io);
        beast::error_code ec;
        acceptor.accept(sock, ec);
        if (ec) continue;
        std::thread([&host, s = std::move(sock)]() mutable { serve(host, std::move(s)); }).detach();
    }
}
