// Stand-in for the `ollama` program: `ollama_standin serve` answers Ollama's API on loopback
// from a JSON script, so tests can start "the local server" as the program would.
//   LUMAREL_STANDIN_PORT      port to listen on (default 11434)
//   LUMAREL_STANDIN_SCRIPT    path of the JSON script (see install_ollama_routes); re-read on
//   change LUMAREL_STANDIN_PIDFILE   where to write the process id LUMAREL_STANDIN_LIFETIME seconds
//   until it stops by itself (default 120) LUMAREL_STANDIN_DELAY_MS  wait before listening (a
//   server that is slow to come up)
// POST /__script replaces the script at run time; GET /__requests lists what arrived.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "standin_server.h"

using lumarel::testing::Reply;
using lumarel::testing::reply;
using lumarel::testing::Request;
using lumarel::testing::StandinServer;

static std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "serve") {
        std::cerr << "usage: ollama_standin serve\n";
        return 2;
    }
    std::string pidfile = env("LUMAREL_STANDIN_PIDFILE", "");
    if (!pidfile.empty()) std::ofstream(pidfile) << getpid() << "\n";
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stoi(env("LUMAREL_STANDIN_DELAY_MS", "0"))));

    auto lock = std::make_shared<std::mutex>();
    auto script = std::make_shared<std::string>("{}");
    std::string script_path = env("LUMAREL_STANDIN_SCRIPT", "");
    auto reload = [&] {
        if (script_path.empty()) return;
        std::ifstream in(script_path);
        if (!in) return;
        std::stringstream ss;
        ss << in.rdbuf();
        std::lock_guard<std::mutex> g(*lock);
        *script = ss.str();
    };
    reload();
    StandinServer server(
        static_cast<unsigned short>(std::stoi(env("LUMAREL_STANDIN_PORT", "11434"))));
    lumarel::testing::install_ollama_routes(server, lock, script);
    server.route("POST", "/__script", [lock, script](const Request& r) {
        std::lock_guard<std::mutex> g(*lock);
        *script = r.body;
        return reply(200, R"({"ok":true})");
    });
    server.route("GET", "/__requests", [&server](const Request&) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& q : server.requests())
            list.push_back({{"method", q.method}, {"target", q.target}, {"body", q.body}});
        return reply(200, list.dump());
    });
    std::cout << server.url() << std::endl;
    int lifetime = std::stoi(env("LUMAREL_STANDIN_LIFETIME", "120"));
    for (int i = 0; i < lifetime * 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i % 5 == 0) reload();
    }
    return 0;
}
