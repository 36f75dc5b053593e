/*
 * Measures JSON against a JsonLimits and returns the reason for refusal as a phrase, or an empty
 * string. Text is scanned by character and a built value is walked by node; both stop at the first
 * limit passed, and both word depth and count failures through the same helpers.
 */
#include "md_desktop/json_limits.h"

#include <utility>
#include <vector>

namespace lumarel {

std::string size_words(std::size_t bytes) {
    // Only whole megabytes are shortened: 4194304 gives "4 MB", 1572864 stays "1572864 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

namespace {

std::string too_deep(const JsonLimits& limits) {
    return "nests deeper than " + std::to_string(limits.max_depth) + " levels";
}

std::string too_many(const JsonLimits& limits) {
    return "holds more than " + std::to_string(limits.max_values) + " values";
}

}  // namespace

std::string json_text_over(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes) return "is larger than " + size_words(limits.max_bytes);
    std::size_t depth = 0, values = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Brackets and commas inside strings are data and must not count.
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limits.max_depth) return too_deep(limits);
                // An opening bracket stands for its first element and each comma for one more:
                // [1,2,3] counts 1 + 2 = 3. An empty array still counts 1.
                if (++values > limits.max_values) return too_many(limits);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;  // unbalanced text is the parser's to refuse
                break;
            case ',':
                if (++values > limits.max_values) return too_many(limits);
                break;
            default:
                break;
        }
    }
    return {};
}

std::string json_value_over(const json& value, const JsonLimits& limits) {
    // Walked with an explicit stack: the value may be deeper than the thread's stack allows.
    std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};
    std::size_t values = 0;
    while (!todo.empty()) {
        // Copied out, since pop_back destroys the entry.
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > limits.max_depth) return too_deep(limits);
        for (const auto& child : *v) {
            // Tested before the push, so the stack never holds more than max_values children.
            if (++values > limits.max_values) return too_many(limits);
            todo.emplace_back(&child, depth + 1);
        }
    }
    return {};
}

}  // namespace lumarel
