// Unicode and entity tables of the inline parser, generated at build time by inline_tables.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumarel::md::tables {

struct Entity {
    const char* name;   // without '&' and ';', sorted by byte value
    const char* value;  // UTF-8
};
struct CaseFold {
    std::uint32_t cp;    // sorted
    const char* folded;  // UTF-8 of the full case folding
};
struct CodeRange {
    std::uint32_t first, last;  // inclusive, sorted, disjoint
};

extern const Entity entities[];
extern const std::size_t entities_count;
extern const CaseFold case_folds[];
extern const std::size_t case_folds_count;
extern const CodeRange punctuation[];  // general categories P* and S*
extern const std::size_t punctuation_count;
extern const CodeRange space_separators[];  // Zs
extern const std::size_t space_separators_count;
extern const CodeRange word_chars[];  // letters, digits (any script) and '_'
extern const std::size_t word_chars_count;

}  // namespace lumarel::md::tables
