/*
 * Tests the JSON writer, number formatting, rounding and the JsonFields reader by comparing
 * outputs against exact expected strings and error messages. Writing goes through writeJson,
 * writeJsonIndented and formatNumber. Reading parses text with Json::parse and wraps the result in
 * JsonFields, whose get, object and array calls return a status or result. Absent and null fields
 * must leave the caller's targets untouched. A field of the wrong type must produce an error
 * message that names the field and the expected type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/json.hpp"
#include "base/json_read.hpp"

namespace kov::base {
namespace {

TEST(Json, WritesCompactHtmlSafeInDeclarationOrder) {
    Json v;
    v["status"] = "self";
    v["reason"] = "q <0.5 & >0.1";
    v["a"] = 1;
    EXPECT_EQ(writeJson(v), R"({"status":"self","reason":"q \u003c0.5 \u0026 \u003e0.1","a":1})");
}

// Numbers use the shortest text that reads back to the same double. Exponent notation appears at
// 1e21 and 1e-7, while 0.000001 stays plain. Infinity and NaN have no JSON form and are written as
// null.
TEST(Json, NumbersInShortestRoundTripForm) {
    struct Case {
        double in;
        const char* want;
    } cases[] = {
        {1.0, "1"},         {0.8, "0.8"},       {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},    {1e-7, "1e-7"},     {123456789.0, "123456789"},
        {-2.5, "-2.5"},     {0.000001, "0.000001"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

TEST(Json, StringsEscapeControlsAndReplaceInvalidUtf8) {
    Json v = std::string("a\"b\\c\n\x01\xff\xe2\x80\xa8 é");
    EXPECT_EQ(writeJson(v), "\"a\\\"b\\\\c\\n\\u0001\\ufffd\\u2028 é\"");
}

TEST(Json, RoundingHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(roundTo(0.0005, 3), 0.001);
    EXPECT_DOUBLE_EQ(roundTo(-0.0005, 3), -0.001);
    EXPECT_DOUBLE_EQ(roundTo(0.7843, 3), 0.784);
    EXPECT_DOUBLE_EQ(roundTo(1.23456789, 6), 1.234568);
}

// Each nesting level adds two spaces, and an empty object stays on one line as {}.
TEST(Json, IndentedUsesTwoSpaces) {
    Json v;
    v["a"] = Json::array({1, 2});
    v["b"] = Json::object();
    EXPECT_EQ(writeJsonIndented(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

// One parsed object feeds every typed read, so each get call looks up its own key independently.
TEST(JsonFields, ReadsEachTypeAndLeavesAbsentOrNullFieldsAlone) {
    const Json obj = Json::parse(R"({"s": "x", "i": -3, "f": 4.0, "u": 9223372036854775807, "d": 1.5, "b": true,
        "l": ["a", null], "n": [1, 2.0], "o": {"k": 1}, "a": [], "nothing": null})");
    const JsonFields f(obj);
    std::string s;
    int64_t i = 0, whole = 0, big = 0;
    double d = 0;
    std::optional<double> given, absent;
    bool b = false;
    std::vector<std::string> l;
    std::vector<int64_t> n;
    ASSERT_TRUE(f.get("s", s).ok());
    ASSERT_TRUE(f.get("i", i).ok());
    // 4.0 is accepted into an int64 because its value is whole.
    ASSERT_TRUE(f.get("f", whole).ok());
    // The int64 maximum must arrive exactly, which a detour through double would not allow.
    ASSERT_TRUE(f.get("u", big).ok());
    ASSERT_TRUE(f.get("d", d).ok());
    ASSERT_TRUE(f.get("d", given).ok());
    ASSERT_TRUE(f.get("b", b).ok());
    ASSERT_TRUE(f.get("l", l).ok());
    ASSERT_TRUE(f.get("n", n).ok());
    EXPECT_EQ(s, "x");
    EXPECT_EQ(i, -3);
    EXPECT_EQ(whole, 4);
    EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(given, 1.5);
    EXPECT_TRUE(b);
    // A null element in a string list reads as an empty string rather than failing.
    EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(n, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ((*f.object("o"))->at("k"), 1);
    EXPECT_TRUE((*f.array("a"))->empty());

    // Absent and null keep what the target held.
    for (const char* key : {"missing", "nothing"}) {
        std::string keep = "kept";
        int64_t keepInt = 7;
        ASSERT_TRUE(f.get(key, keep).ok());
        ASSERT_TRUE(f.get(key, keepInt).ok());
        ASSERT_TRUE(f.get(key, absent).ok());
        EXPECT_EQ(keep, "kept");
        EXPECT_EQ(keepInt, 7);
        EXPECT_FALSE(absent);
        // A missing or null key is not an error for object and array; the result is ok and holds
        // nullptr.
        EXPECT_EQ(*f.object(key), nullptr);
        EXPECT_EQ(*f.array(key), nullptr);
    }
}

// Turns a Result into a Status that keeps only success or the error, so object and array reads can
// share the Read table below.
Status statusOf(Result<const Json*> r) {
    if (r.ok()) return {};
    return std::move(r).error();
}

// Messages follow the form "json: cannot unmarshal <found> into field <key> of type <wanted>". A
// bad list element names the element type (string, int64), while a non-list value names the list
// type ([]string).
TEST(JsonFields, AValueOfAnotherTypeIsAnErrorNamingTheField) {
    using Read = std::function<Status(const JsonFields&)>;
    auto text = [](const char* key) -> Read {
        return [key](const JsonFields& f) { std::string v; return f.get(key, v); };
    };
    auto integer = [](const char* key) -> Read {
        return [key](const JsonFields& f) { int64_t v = 0; return f.get(key, v); };
    };
    const struct {
        const char* object;
        Read read;
        const char* message;
    } cases[] = {
        {R"({"title": 5})", text("title"), "json: cannot unmarshal number into field title of type string"},
        {R"({"title": {}})", text("title"), "json: cannot unmarshal object into field title of type string"},
        {R"({"n": 1.5})", integer("n"), "json: cannot unmarshal number into field n of type int64"},
        {R"({"n": 9223372036854775808})", integer("n"), "json: cannot unmarshal number into field n of type int64"},
        {R"({"n": 1e19})", integer("n"), "json: cannot unmarshal number into field n of type int64"},
        {R"({"n": "3"})", integer("n"), "json: cannot unmarshal string into field n of type int64"},
        {R"({"d": true})", [](const JsonFields& f) { double v; return f.get("d", v); },
         "json: cannot unmarshal bool into field d of type float64"},
        {R"({"d": "1"})", [](const JsonFields& f) { std::optional<double> v; return f.get("d", v); },
         "json: cannot unmarshal string into field d of type float64"},
        {R"({"b": 0})", [](const JsonFields& f) { bool v; return f.get("b", v); },
         "json: cannot unmarshal number into field b of type bool"},
        {R"({"l": "a"})", [](const JsonFields& f) { std::vector<std::string> v; return f.get("l", v); },
         "json: cannot unmarshal string into field l of type []string"},
        {R"({"l": ["a", 1]})", [](const JsonFields& f) { std::vector<std::string> v; return f.get("l", v); },
         "json: cannot unmarshal number into field l of type string"},
        {R"({"n": [1, "2"]})", [](const JsonFields& f) { std::vector<int64_t> v; return f.get("n", v); },
         "json: cannot unmarshal string into field n of type int64"},
        {R"({"o": []})", [](const JsonFields& f) { return statusOf(f.object("o")); },
         "json: cannot unmarshal array into field o of type object"},
        {R"({"a": {}})", [](const JsonFields& f) { return statusOf(f.array("a")); },
         "json: cannot unmarshal object into field a of type array"},
    };
    // Each case parses its own object, and the case text is streamed into failures to show which
    // case broke.
    for (const auto& c : cases) {
        const Json obj = Json::parse(c.object);
        const Status st = c.read(JsonFields(obj));
        ASSERT_FALSE(st.ok()) << c.object;
        EXPECT_EQ(st.error().message(), c.message) << c.object;
    }
}

}  // namespace
}  // namespace kov::base
