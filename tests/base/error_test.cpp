/*
 * Tests base::Error with Result, Status and TRY: propagation through nested calls, wrap keeping
 * kind and payload, joined errors, and copies of a Status.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kov::base {
namespace {

constexpr ErrorKind kLeaf{"leaf"};
constexpr ErrorKind kOther{"other"};

struct Paths {
    std::vector<std::string> paths;
};

Result<int> leaf(bool fail) {
    // The payload can be any type and is read back later with as<Paths>.
    if (fail) return Error("disk on fire", &kLeaf).withPayload(Paths{{"a", "b"}});
    return 41;
}

Result<int> middle(bool fail) {
    // TRY unwraps the value, or returns leaf's error from middle as it is.
    int v = TRY(leaf(fail));
    return v + 1;
}

Status outer(bool fail) {
    auto r = middle(fail);
    // wrap prefixes the message, and the inner error's kind and payload survive it.
    if (!r) return wrap("journal schema: ", std::move(r).error());
    return {};
}

TEST(Error, TryPropagatesAndWrappingKeepsKindAndPayload) {
    ASSERT_EQ(*middle(false), 42);
    auto s = outer(true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "journal schema: disk on fire");
    EXPECT_TRUE(is(s.error(), kLeaf));
    EXPECT_FALSE(is(s.error(), kOther));
    const Paths* p = as<Paths>(s.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->paths, (std::vector<std::string>{"a", "b"}));
}

TEST(Error, JoinedErrorShowsBothTextsAndMatchesEitherKind) {
    Error j = Error::join(Error("sandbox unavailable", &kLeaf), Error("no isolation", &kOther));
    EXPECT_EQ(j.message(), "sandbox unavailable\nno isolation");
    EXPECT_TRUE(is(j, kLeaf));
    EXPECT_TRUE(is(j, kOther));
}

TEST(Error, StatusCopiesKeepTheirOwnError) {
    Status first = Error("disk on fire", &kLeaf);
    Status second = first;
    // Moving the error out of first leaves the copy in second intact, and the copy assigned to
    // third keeps its own error too.
    Error taken = std::move(first).error();
    EXPECT_EQ(taken.message(), "disk on fire");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "disk on fire");
    EXPECT_TRUE(is(second.error(), kLeaf));
    Status third;
    third = second;
    EXPECT_EQ(std::move(second).error().message(), "disk on fire");
    EXPECT_EQ(third.error().message(), "disk on fire");
}

}  // namespace
}  // namespace kov::base
