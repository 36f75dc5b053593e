// The attribute-list scanner: what it accepts, what it leaves alone, how lists merge.
#include "render_md/markdown/attr_list.h"

#include <gtest/gtest.h>

namespace {

using lumarel::md::Attrs;
using lumarel::md::parse_attr_list;

// The id slot is printed even when the id is empty, so a list without one shows a bare # first, as
// in "# .c hidden=hidden".
std::string show(const Attrs& a) {
    std::string s = "#" + a.id;
    for (const auto& c : a.classes) s += " ." + c;
    for (const auto& kv : a.pairs) s += " " + kv.first + "=" + kv.second;
    return s;
}

TEST(AttrList, AcceptedForms) {
    struct Case {
        const char* text;
        // Characters consumed from the start of the text through the closing brace. The third case
        // expects 32, which leaves " tail" unread.
        std::size_t length;
        const char* parsed;
    } cases[] = {
        {"{: #id .a .b k=v }", 18, "#id .a .b k=v"},
        {"{#id}", 5, "#id"},
        {"{.c key=\"two words\" other='x y'} tail", 32, "# .c key=two words other=x y"},
        {"{: class=\"p q\" id=z }", 21, "#z .p .q"},
        {"{: #a #b k=1 k=2}", 17, "#b k=2"},
        {"{data-x=1 _u=2}", 15, "# data-x=1 _u=2"},
        {"{: hidden .c}", 13, "# .c hidden=hidden"},
    };
    for (const auto& c : cases) {
        Attrs a;
        EXPECT_EQ(parse_attr_list(c.text, a), c.length) << c.text;
        EXPECT_EQ(show(a), c.parsed) << c.text;
    }
}

TEST(AttrList, RejectedFormsLeaveTheAttributesAlone) {
    for (const char* text : {"{}", "{: }", "{: bad=\"x\"y}", "{#}", "{k=\"open}", "{: #a\n}",
                             "no brace", "{ :x=1}", "{-k=1}", "{#a.b}", "{k=}"}) {
        Attrs a;
        // The preset id exposes partial writes: "{: #a\n}" has a valid id before the newline that
        // spoils it, yet the result must still be "#keep" with length 0.
        a.id = "keep";
        EXPECT_EQ(parse_attr_list(text, a), 0u) << text;
        EXPECT_EQ(show(a), "#keep") << text;
    }
}

TEST(AttrList, MergesIntoExisting) {
    Attrs a;
    parse_attr_list("{#first .x k=1}", a);
    // The second list has no id, so "first" stays; .y is appended after .x, and k changes from 1
    // to 2 without moving behind j.
    parse_attr_list("{.y k=2 j=3}", a);
    EXPECT_EQ(show(a), "#first .x .y k=2 j=3");
}

}  // namespace
