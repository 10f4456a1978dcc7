/*
 * Tests the base file helpers: the modes that makeDirs and writeFile give, the not-exist error and
 * its text, lexical cleanPath, and newID with sha256Hex.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "support/testsupport.hpp"

namespace kov::base {
namespace {

TEST(Files, WriteCreatesFilesAndDirectoriesWithTheirModes) {
    kov::test::TempDir dir;
    std::string nested = dir / "a/b/c";
    ASSERT_TRUE(makeDirs(nested).ok());
    ASSERT_TRUE(writeFile(nested + "/f.txt", "hello").ok());
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    // umask(022) sets the mask and returns the previous one, so the expectation is 0755 less the
    // mask that was in force when makeDirs ran.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(022)));
    ASSERT_EQ(::stat((nested + "/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(*readFile(nested + "/f.txt"), "hello");

    auto missing = readFile(dir / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(is(missing.error(), kNotExist));
    // The message names the operation and the path, then the system's error text in lower case.
    EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
}

TEST(Files, CleanPathResolvesDotsLexically) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"/a/./b/../c/", "/a/c"}, {"a//b", "a/b"}, {"../x", "../x"}, {"/..", "/"}, {"", "."}, {"./", "."}};
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Ids, NewIDHasPrefixAndTwelveHexDigits) {
    std::string a = newID("c_"), b = newID("c_");
    // Two ids with the same prefix must differ.
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 14u);
    EXPECT_EQ(a.substr(0, 2), "c_");
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kov::base
