// The guard of the environment's credentials: every encoding model code
// might print a value in, wherever it starts inside a longer text, and the
// lines of check output that must not be shown.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "base/ids.hpp"
#include "secrets/values.hpp"

namespace kov::secrets {
namespace {

const std::string kValue = "deploy-0123456789-abcdefXYZ";  // like no known token

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   static_cast<int>(bytes.size()))));
    return out;
}

std::string urlSafe(std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The value inside any surrounding bytes, encoded whole: every byte
// alignment and every way the encoding can end.
TEST(SecretsValueGuard, FindsEveryEncodingWhereverTheValueStarts) {
    const ValueGuard guard({kValue, "short"});
    for (size_t before = 0; before < 6; ++before) {
        for (size_t after = 0; after < 4; ++after) {
            const std::string around = std::string(before, '\xfe') + kValue + std::string(after, '?');
            for (const std::string& printed :
                 {base64(around), urlSafe(base64(around)), base::hexEncode(around), upper(base::hexEncode(around))}) {
                EXPECT_TRUE(guard.Finds("E   ValueError: " + printed + " end")) << before << " " << after << " " << printed;
            }
        }
    }
    EXPECT_TRUE(guard.Finds("token was " + kValue));
}

TEST(SecretsValueGuard, TextWithoutTheValueIsClean) {
    const ValueGuard guard({kValue, "short"});
    const std::string half = kValue.substr(0, kValue.size() / 2);
    for (const std::string& text : {std::string("assert add(2, 3) == 5"), half, base64(half), base::hexEncode(half),
                                    std::string("short"), base64("a short value"), std::string()}) {
        EXPECT_FALSE(guard.Finds(text)) << text;
    }
    EXPECT_TRUE(ValueGuard({"short", ""}).empty());
    EXPECT_FALSE(ValueGuard().Finds(kValue));
}

// A test that prints a secret file, or one entry of it, is caught by the
// lines and the assigned values.
TEST(SecretsSecretFileValues, LinesAndAssignedValues) {
    EXPECT_EQ(SecretFileValues("DB_URL=postgres://a:b@h/db\n  passphrase: 'correct horse'\nexport T=\"x y\"\nplain\n"),
              (std::vector<std::string>{"DB_URL=postgres://a:b@h/db", "postgres://a:b@h/db", "passphrase: 'correct horse'",
                                        "correct horse", "export T=\"x y\"", "x y", "plain"}));
    const ValueGuard guard(SecretFileValues("DB_PASSWORD=plain words for the db\n"));
    EXPECT_TRUE(guard.Finds("E   ValueError: got plain words for the db from the file"));
}

TEST(SecretsWithholdSecretLines, ReplacesTheLinesThatHoldASecretOnly) {
    const ValueGuard guard({kValue});
    const std::string text = "pytest: 1 failed\n"
                             "test_calc.py:9 test_sub ValueError: " + base64(kValue) + "\n"
                             "api_key = \"abcdefghijklmnopqrstuvwx\"\n"
                             "  calc.py:8 sub\n";
    EXPECT_EQ(WithholdSecretLines(text, guard),
              "pytest: 1 failed\n[line withheld: it looks like a secret]\n[line withheld: it looks like a secret]\n"
              "  calc.py:8 sub\n");
    EXPECT_EQ(WithholdSecretLines("no newline at the end", guard), "no newline at the end");
    EXPECT_EQ(WithholdSecretLines("", guard), "");
}

}  // namespace
}  // namespace kov::secrets
