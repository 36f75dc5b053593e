/*
 * Turns bytes and paths into the text forms shared across the program: escaped HTML, hexadecimal
 * digests, Base64, normalised paths and whole file contents. The functions do not call each other
 * and share no changing state, so no order of calls matters. Only file reading reports failure by
 * throwing; the path helper falls back to the path it was given.
 */
#include "common.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace lumarel {

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string sha1_hex(std::string_view bytes, std::size_t digits) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    // The default of 40 and anything larger keep the whole digest; 8 keeps its first eight
    // characters.
    if (digits < out.size()) out.resize(digits);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Testing i + 2 avoids the wrap-around that size() - 2 would give for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The bytes of "Man" make 0x4D616E, whose groups of six bits are 19, 22, 5 and 46: "TWFu".
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = p[i] << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string normal_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string read_file_bytes(const fs::path& p) {
    std::error_code ec;
    // Opening a directory can succeed on Linux, so it is ruled out first; a missing path fails at
    // the open instead.
    if (fs::is_directory(p, ec))
        throw std::system_error(EISDIR, std::generic_category(), p.string());
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), p.string());
    std::ostringstream ss;
    // An empty file sets failbit on ss, not on in, so it gives an empty string and no error.
    ss << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), p.string());
    return ss.str();
}

}  // namespace lumarel
