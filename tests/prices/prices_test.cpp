/*
 * Checks how the per-model price table is loaded and used. Load falls back to the built-in
 * kTemplate when the repository has no price file. It refuses a file that is a symbolic link or
 * that expands past the alias limit. Otherwise it takes the file in place of the template. Parse
 * gives a Table whose For picks a model's Rate by longest matching prefix, with the default entry
 * as fallback, and Rate turns per-million prices into per-token prices and a cost.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.hpp"
#include "prices/prices.hpp"
#include "support/testsupport.hpp"

namespace kov::prices {
namespace {

// A fresh temporary directory has no .kov/prices.yaml, so Load returns the template, marked
// unverified. Rate fields run in, out, cache read, cache write, the same order as the YAML keys.
TEST(Prices, MissingFileGivesTheTemplate) {
    test::TempDir dir;
    auto t = Load(dir.path());
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->date, "2026-10-21");
    EXPECT_FALSE(t->verified);
    EXPECT_EQ(t->models.size(), 5u);
    EXPECT_EQ(t->models["gpt-5"], (Rate{1.25, 10, 0.125, 0}));
    EXPECT_EQ(t->models["claude-haiku"], (Rate{1, 5, 0.1, 1.25}));
}

// The price table of a cloned repository is outside input, like its settings.
TEST(Prices, HostileFilesAreRefusedNamingTheFile) {
    // Each anchor lists ten aliases of the one before, so a6 stands for 10^7 plain values although
    // the text is a few hundred bytes. The loader must stop at its limit of 100000 expanded values
    // instead of building them all.
    std::string bomb = "a0: &a0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n";
    for (int i = 1; i < 7; ++i) bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
    bomb += "models: {default: {in: *a6}}\n";
    test::TempDir repo, outside;
    const std::string path = Path(repo.path());
    // The directory is created first so the price file can be written into it.
    ASSERT_TRUE(base::makeDirs(repo / ".kov").ok());

    ASSERT_TRUE(base::writeFile(path, bomb).ok());
    auto aliased = Load(repo.path());
    ASSERT_FALSE(aliased.ok());
    EXPECT_EQ(aliased.error().message(), path + ": yaml: more than 100000 values once aliases are expanded");

    ASSERT_TRUE(base::writeFile(outside / "prices.yaml", kTemplate).ok());
    // The oversized file is replaced by a link to a valid template outside the repository. Load
    // must refuse the link itself, so a valid target does not make it acceptable.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink((outside / "prices.yaml").c_str(), path.c_str()), 0);
    auto linked = Load(repo.path());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().message(), path + ": is a symbolic link, which kov-mcp does not follow");
}

TEST(Prices, LongestPrefixThenDefault) {
    // The appended indented line only lands in models because the template ends with that map. It
    // adds gpt-5-mini so that gpt-5-mini-2025 matches it (0.25) rather than the shorter gpt-5
    // (1.25).
    auto t = Parse(std::string(kTemplate) + "  gpt-5-mini:    {in: 0.25, out: 2, cache_read: 0.025, cache_write: 0}\n");
    ASSERT_TRUE(t.ok()) << t.error().message();
    struct Case {
        const char* model;
        double wantIn;
    } cases[] = {
        {"claude-sonnet-4-5", 3},  {"claude-opus", 5},  {"claude-opus-4-1-20250805", 5},
        {"gpt-5-mini-2025", 0.25}, {"gpt-5.1", 1.25},   {"llama", 5},
        {"Claude-sonnet", 5},  // case-sensitive
    };
    // llama and Claude-sonnet match no prefix, so both fall to the default entry with input price
    // 5.
    for (const auto& c : cases) EXPECT_EQ(t->For(c.model).in, c.wantIn) << c.model;
}

TEST(Prices, FileReplacesTheTemplateWhole) {
    test::TempDir dir;
    ASSERT_TRUE(base::makeDirs(dir / ".kov").ok());
    // This file names only gpt-5 and no default, and the template is not merged in, so claude-opus
    // resolves to an all-zero Rate.
    ASSERT_TRUE(base::writeFile(Path(dir.path()), "date: x\nverified: true\nmodels:\n  gpt-5: {in: 1, out: 2}\n").ok());
    auto t = Load(dir.path());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->verified);
    EXPECT_EQ(t->For("claude-opus"), Rate{});
    EXPECT_EQ(t->For("gpt-5").out, 2);

    ASSERT_TRUE(base::writeFile(Path(dir.path()), "models: [oops\n").ok());
    auto bad = Load(dir.path());
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 tests only for a prefix. The message must start with the file path and
    // the yaml tag, and the parser's own wording after it is left free.
    EXPECT_EQ(bad.error().message().rfind(Path(dir.path()) + ": yaml: ", 0), 0u) << bad.error().message();
}

TEST(Prices, PerTokenAndCost) {
    auto t = Parse(kTemplate);
    ASSERT_TRUE(t.ok());
    Rate opus = t->For("claude-opus");
    // PerToken divides each per-million price by 1e6, so opus's 5, 25 and 0.5 become 0.000005,
    // 0.000025 and 0.0000005.
    auto [in, out, cacheRead] = opus.PerToken();
    EXPECT_DOUBLE_EQ(in, 0.000005);
    EXPECT_DOUBLE_EQ(out, 0.000025);
    EXPECT_DOUBLE_EQ(cacheRead, 0.0000005);
    // Cost takes input, output, cache-read and cache-write token counts. Here 5000 + 2500 + 5000 +
    // 625 micro-dollars give 0.013125.
    EXPECT_DOUBLE_EQ(opus.Cost(1000, 100, 10000, 100), (5.0 * 1000 + 25 * 100 + 0.5 * 10000 + 6.25 * 100) / 1e6);
}

}  // namespace
}  // namespace kov::prices
