#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secrets.hpp"

namespace kov::secrets {
namespace {

TEST(SecretsSecretPath, JudgesPathsByNameAlone) {
    struct Case {
        std::string path;
        bool secret;
    };
    const std::vector<Case> cases = {
        {".env", true},
        {"config/.env.production", true},
        {"deploy/server.KEY", true},
        {"certs/site.pem", true},
        {"aws/credentials", true},
        {"aws/credentials.json", true},
        {"app/Secrets/token.txt", true},
        {"config\\.env", true},            // back-slashes are separators
        {"a/./b/../.env", true},           // cleaned before the test
        {"secrets", true},
        {"/srv/app/secrets/", true},
        {"src/environment.ts", false},
        {"keys.txt", false},
        {"secretsmanager.go", false},
        {"secrets/../src/main.go", false},  // the secrets element is gone once cleaned
        {"docs/pem", false},
        {"key", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SecretPath(c.path), c.secret) << c.path;
}

TEST(SecretsScan, FindsEachKindOfCredential) {
    struct Case {
        std::string line;
        std::string kind;  // empty: nothing is found
    };
    const std::vector<Case> cases = {
        {"-----BEGIN RSA PRIVATE KEY-----", "private key"},
        {"-----BEGIN PRIVATE KEY-----", "private key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", "private key"},
        {"-----BEGIN PUBLIC KEY-----", ""},
        {"-----BEGIN CERTIFICATE-----", ""},
        {"key id AKIAIOSFODNN7EXAMPLE here", "aws access key"},
        {"ASIAY34FZKBOKMUTVV7A", "aws access key"},
        {"akiaiosfodnn7example", "aws access key"},  // case-insensitive
        {"AKIAIOSFODNN7EXAMPLE1", ""},               // 17 characters: no boundary after 16
        {"XAKIAIOSFODNN7EXAMPLE", ""},               // no boundary before the prefix
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws secret"},
        {"AWS_SECRET_ACCESS_KEY:wJalrXUtnFEMI/K7MDENG", "aws secret"},
        {"aws_secret_access_key = short", ""},
        {"token ghp_0123456789abcdefghijABCDEFGHIJ0123", "github token"},
        {"gho_0123456789abcdefghijABCDEFGHIJ", "github token"},
        {"ghx_0123456789abcdefghijABCDEFGHIJ0123", ""},
        {"ghp_0123456789abcdefghij", ""},  // too short
        {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", "github token"},
        {"sk-or-v1-0123456789abcdef", "api key"},
        {"sk-proj-0123456789abcdefghij", "api key"},
        {"sk-0123456789abcdefghij", "api key"},
        {"xai-0123456789abcdefghijKLMN", "api key"},
        {"sk-0123456789", ""},
        {"task-0123456789abcdefghijklmnop", ""},  // the prefix must start a word
        {"xoxb-1234567890-abcdef", "slack token"},
        {"xoxp-12345", ""},
        {"password = \"0123456789abcdef\"", "assigned secret"},
        {"api_key: 'abcdefghijklmnop'", "assigned secret"},
        {"API-KEY='abcdefghijklmnop\"", "assigned secret"},  // quotes need not pair
        {"apikey=\"a/b+c_d-e0123456789\"", "assigned secret"},
        {"token: \"0123456789abcdef\"", "assigned secret"},
        {"passphrase = 'correcthorsebatterystaple'", "assigned secret"},
        {"password = \"0123456789abcde\"", ""},         // 15 characters
        {"password = 0123456789abcdef0123456789", ""},  // not quoted
        {"password = \"correct horse battery\"", ""},   // a blank inside
        {"password = \"someone@example.com.xx\"", ""},
        {"access_token = \"0123456789abcdef\"", ""},  // the setting word must start a word
        {"plain text with no secrets", ""},
    };
    for (const auto& c : cases) {
        auto found = Scan("f", c.line);
        if (c.kind.empty()) {
            EXPECT_TRUE(found.empty()) << c.line << " -> " << (found.empty() ? "" : found[0].Kind);
        } else {
            ASSERT_EQ(found.size(), 1u) << c.line;
            EXPECT_EQ(found[0].Kind, c.kind) << c.line;
        }
    }
}

TEST(SecretsScan, ReportsOneFindingPerLineInLineOrderWithTheFirstKind) {
    const std::string text =
        "first line\n"
        "-----BEGIN EC PRIVATE KEY----- password = \"0123456789abcdef\"\n"
        "nothing\n"
        "\n"
        "AKIAIOSFODNN7EXAMPLE and xoxb-1234567890-abcdef\n";
    auto found = Scan("task text", text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Finding{"task text", 2, "private key"}));
    EXPECT_EQ(found[1], (Finding{"task text", 5, "aws access key"}));
    EXPECT_EQ(found[0].String(), "task text:2 (private key)");
    EXPECT_TRUE(Scan("x", "").empty());
}

// The one-pass set is only a shortcut. Built with a budget too small for it,
// it used to answer "no match" for every text; the guard must still find the
// secret through the expressions one by one.
TEST(SecretsGuard, ASetThatCannotWorkFallsBackToEachExpression) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " sk-or- ghp_ xoxb- password= AKIA\n";
    text += "aws key AKIAIOSFODNN7EXAMPLE\n";
    for (int64_t budget : {int64_t(1), int64_t(4096), Guard::kDefaultMaxMem}) {
        auto guard = Guard::Build(budget);
        ASSERT_TRUE(guard.ok()) << guard.error().message();
        auto found = guard->Scan("diff", text);
        ASSERT_EQ(found.size(), 1u) << budget;
        EXPECT_EQ(found[0], (Finding{"diff", 2001, "aws access key"})) << budget;
        EXPECT_TRUE(guard->Scan("diff", "nothing to see\n").empty()) << budget;
    }
    EXPECT_TRUE(Ready().ok());
}

TEST(SecretsFinding, StringOmitsAMissingLine) {
    EXPECT_EQ((Finding{"request", 0, "api key"}).String(), "request (api key)");
    EXPECT_EQ((Finding{"src/a.go", 12, "slack token"}).String(), "src/a.go:12 (slack token)");
}

}  // namespace
}  // namespace kov::secrets
