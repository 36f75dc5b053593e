// Character-level helpers of the inline parser: UTF-8 decoding, Unicode classes, entity and
// escape decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumarel::md::text {

// Decodes the code point starting at s[i] (i < s.size()); *len receives its byte length.
// A malformed sequence decodes as U+FFFD of length 1.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t* len = nullptr);
// The code point ending just before s[i]; '\n' at the start of the text.
std::uint32_t decode_before(std::string_view s, std::size_t i);
void append_utf8(std::string& out, std::uint32_t cp);

bool is_ascii_punct(unsigned char c);
bool is_punct(std::uint32_t cp);  // Unicode P* and S*
bool is_space(std::uint32_t cp);  // Zs, tab, line feed, form feed, carriage return
bool is_word(std::uint32_t cp);   // letters and digits of any script, and '_'

// Appends the full case folding of cp.
void append_case_fold(std::string& out, std::uint32_t cp);

// An entity or numeric character reference at s[i] ('&'). On a match appends the decoded text
// and returns the bytes consumed; otherwise returns 0.
std::size_t decode_entity(std::string_view s, std::size_t i, std::string& out);

}  // namespace lumarel::md::text
