// The hosts' JSON dialects: what each accepts, where a refusal points, and
// what a JSON5 value reads as.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/json_text.hpp"

namespace kov::cli {
namespace {

// Each case runs through Json, Jsonc and Json5 in that order, and only the message of the first
// dialect that refuses is compared. For {"a": 1,} Json refuses at column 9 while Jsonc and Json5
// accept, so the expected text is the one Json gives.
TEST(JsonDialects, WhatEachAccepts) {
    struct Case {
        std::string text;
        bool json, jsonc, json5;
        // Compared only when some dialect refuses; for a case that all three accept it is never
        // read.
        std::string error;  // of the first dialect that refuses
    } cases[] = {
        {"{\"a\": [1, -2.5e3, true, null, \"x\\u00e9\\n\"]}", true, true, true, ""},
        {"\xEF\xBB\xBF// note\n{\"a\": /* here */ 1} /* end */\n", true, true, true, ""},
        {"{\"a\": 1,}", false, true, true, "line 1, column 9: expected a key in double quotes"},
        {"{\"a\": [1, 2,],\n}", false, true, true, "line 1, column 13: expected a value"},
        {"{a: 1, $b_2: 2}", false, false, true, "line 1, column 2: expected a key in double quotes"},
        {"{'a': 'it\\'s'}", false, false, true, "line 1, column 2: expected a key in double quotes"},
        {"{\"n\": [0x1F, +1, -Infinity, NaN, .5, 5., 1e-3]}", false, false, true, "line 1, column 8: not a value"},
        {"{\"s\": \"a\\\nb\", \"t\": \"tab\there\", \"x\": \"\\x41\"}", false, false, true,
         "line 1, column 9: an escape JSON does not have"},
        {"{\xC2\xA0\"a\": 1}", false, false, true, "line 1, column 2: expected a key in double quotes"},
        {"{\"a\": 1", false, false, false, "line 1, column 8: an object is not closed"},
        {"{\"a\": 1}}", false, false, false, "line 1, column 9: text after the end of the document"},
        {"{\"a\": 01}", false, false, false, "line 1, column 7: not a value"},
        {"{\"a\": tru}", false, false, false, "line 1, column 7: expected a value"},
        {"{\"a\" 1}", false, false, false, "line 1, column 6: expected ':' after the key"},
        {"{\"a\": 1,,}", false, false, false, "line 1, column 9: expected a key in double quotes"},
        {"{\"a\": \"b}", false, false, false, "line 1, column 7: a string is not closed"},
        {"{\"a\": \"line\nbreak\"}", false, false, false, "line 1, column 12: a line break inside a string"},
        {"{\"a\": 1 /* open", false, false, false, "line 1, column 9: a comment is not closed"},
        {"{\"a\": \"\\q\"}", false, false, true, "line 1, column 8: an escape JSON does not have"},
        {"{\"a\": \"\\u12\"}", false, false, false, "line 1, column 8: an escape with too few hex digits"},
        {"", false, false, false, "line 1, column 1: no value"},
        {"\n\n  [1 2]", false, false, false, "line 3, column 6: expected ',' or ']'"},
    };
    for (const auto& c : cases) {
        // want and dialects are indexed by the same d, so their orders must match; the d printed
        // on a failure is this index, 0 for Json.
        const bool want[] = {c.json, c.jsonc, c.json5};
        const Dialect dialects[] = {Dialect::Json, Dialect::Jsonc, Dialect::Json5};
        bool reported = false;
        for (int d = 0; d < 3; ++d) {
            const auto got = checkJSONText(c.text, dialects[d]);
            EXPECT_EQ(got.ok(), want[d]) << c.text << " in dialect " << d;
            // reported stops the later, more permissive dialects from checking their own messages
            // against the same expected text.
            if (!got.ok() && !reported) {
                EXPECT_EQ(got.error().message(), c.error) << c.text;
                reported = true;
            }
        }
    }
    // Nesting a million deep is checked without recursion.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // The text is balanced and two million bytes long, and it must pass in the most permissive
    // dialect.
    EXPECT_TRUE(checkJSONText(deep, Dialect::Json5).ok());
}

TEST(JsonDialects, ValuesReadAsJSONReadsThem) {
    const std::string text =
        "// settings\n{\n  a: 'it\\'s',\n  \"b\": 0x10, c: -.5, d: [1, 'two', 3.,], e\\u0041: \"\\ud83d\\ude00\",\n"
        "  f: {g: null, h: true, /* note */}, i: +Infinity, 'j': \"con\\\ntinued\",\n}\n";
    ASSERT_TRUE(checkJSONText(text, Dialect::Json5).ok());
    const JsonText doc(text);
    auto got = doc.decode(doc.skipSpace(0));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ((*got)["a"], "it's");
    EXPECT_EQ((*got)["b"], 16);
    EXPECT_EQ((*got)["c"], -0.5);
    EXPECT_EQ((*got)["d"], base::Json::parse("[1, \"two\", 3.0]"));
    EXPECT_EQ((*got)["eA"], "\xF0\x9F\x98\x80");
    EXPECT_EQ((*got)["f"], base::Json::parse("{\"g\": null, \"h\": true}"));
    // Infinity has no JSON literal to compare with, so only its being infinite is checked.
    EXPECT_TRUE(std::isinf((*got)["i"].get<double>()));
    EXPECT_EQ((*got)["j"], "continued");

    // The text is balanced, valid JSON whose only unusual trait is its 100 levels of array
    // nesting, yet decode refuses it while checkJSONText above accepted a million levels.
    const std::string deep = "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}";
    const JsonText nested(deep);
    EXPECT_FALSE(nested.decode(0).ok());
}

}  // namespace
}  // namespace kov::cli
