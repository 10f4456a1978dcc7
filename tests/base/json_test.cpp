#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace kov::base {
namespace {

TEST(Json, WritesCompactHtmlSafeInDeclarationOrder) {
    Json v;
    v["status"] = "self";
    v["reason"] = "q <0.5 & >0.1";
    v["a"] = 1;
    EXPECT_EQ(writeJson(v), R"({"status":"self","reason":"q \u003c0.5 \u0026 \u003e0.1","a":1})");
}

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

TEST(Json, IndentedUsesTwoSpaces) {
    Json v;
    v["a"] = Json::array({1, 2});
    v["b"] = Json::object();
    EXPECT_EQ(writeJsonIndented(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace kov::base
