/*
 * Tests the environment helpers: which variable names count as credentials, what cleanEnvironment
 * removes and keeps, and that the git runner starts from the cleaned environment under the policy
 * given to setEnvironmentPolicy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/environment.hpp"
#include "base/git.hpp"

namespace kov::base {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(Environment, CredentialNamesAreRecognisedInAnyCase) {
    struct Case {
        const char* name;
        bool credential;
    };
    // Letter case does not matter; names merely containing KEY inside a longer word, such as
    // KEYBOARD_LAYOUT, are not credentials.
    const Case cases[] = {
        {"GITHUB_TOKEN", true},       {"npm_config__authToken", true}, {"AWS_SECRET_ACCESS_KEY", true},
        {"AWS_ACCESS_KEY_ID", true},  {"PGPASSWORD", true},            {"MYSQL_PASSWD", true},
        {"OPENAI_API_KEY", true},     {"SENDGRID_APIKEY", true},       {"GIT_SSH_PRIVATE_KEY", true},
        {"GOOGLE_APPLICATION_CREDENTIALS", true}, {"STRIPE_KEY", true}, {"client_secret", true},
        {"PATH", false},              {"HOME", false},                 {"LANG", false},
        {"CI", false},                {"GOPATH", false},               {"CARGO_HOME", false},
        {"KEYBOARD_LAYOUT", false},   {"GIT_AUTHOR_NAME", false},      {"PWD", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCredentialName(c.name), c.credential) << c.name;
}

TEST(Environment, CleaningRemovesSocketsCredentialsAndHiddenNamesUnlessPassedThrough) {
    const std::vector<std::string> from = {
        "PATH=/usr/bin",      "HOME=/home/u",          "SSH_AUTH_SOCK=/run/user/1/ssh",
        "DISPLAY=:0",         "GITHUB_TOKEN=ghp_x",    "LAMINARITY_KEY_VAR=k1",
        "CI=true",            "DEPLOY_TOKEN=keep-me",  "LANG=C.UTF-8",
        "XDG_RUNTIME_DIR=/run/user/1",
    };
    // hidden removes a name that matches no credential pattern, while passThrough keeps
    // DEPLOY_TOKEN, which the token rule would otherwise remove.
    const auto cleaned = cleanEnvironment(from, {.hidden = {"LAMINARITY_KEY_VAR"}, .passThrough = {"DEPLOY_TOKEN"}});
    // Kept variables stay in input order.
    EXPECT_EQ(cleaned.env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "CI=true",
                                                     "DEPLOY_TOKEN=keep-me", "LANG=C.UTF-8"}));
    using Removed = std::vector<std::pair<std::string, std::string>>;
    // removed holds each dropped name and value in input order; sockets and display variables go
    // as well as credentials.
    EXPECT_EQ(cleaned.removed, (Removed{{"SSH_AUTH_SOCK", "/run/user/1/ssh"},
                                        {"DISPLAY", ":0"},
                                        {"GITHUB_TOKEN", "ghp_x"},
                                        {"LAMINARITY_KEY_VAR", "k1"},
                                        {"XDG_RUNTIME_DIR", "/run/user/1"}}));
}

// git is a program of ours like any other child: it starts from the cleaned
// environment under the process's policy.
TEST(Environment, GitStartsFromTheCleanedEnvironment) {
    ::setenv("KOV_TEST_SERVICE_TOKEN", "t0ken-value", 1);
    ::setenv("KOV_TEST_PROVIDER_VAR", "provider-value", 1);
    ::setenv("KOV_TEST_PLAIN", "plain-value", 1);
    // The policy is process-wide, so it is reset straight after the run, before any assertion can
    // end the test early.
    setEnvironmentPolicy({.hidden = {"KOV_TEST_PROVIDER_VAR"}});
    // The alias runs env through git's shell and prints the environment that git was given.
    auto env = git(Context::background(), {"-c", "alias.env=!env", "env"});
    setEnvironmentPolicy({});
    ::unsetenv("KOV_TEST_SERVICE_TOKEN");
    ::unsetenv("KOV_TEST_PROVIDER_VAR");
    ::unsetenv("KOV_TEST_PLAIN");
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_THAT(*env, HasSubstr("KOV_TEST_PLAIN=plain-value"));
    // The token-named variable is removed by its name alone, without appearing in the policy.
    EXPECT_THAT(*env, Not(HasSubstr("t0ken-value")));
    EXPECT_THAT(*env, Not(HasSubstr("provider-value")));
}

}  // namespace
}  // namespace kov::base
