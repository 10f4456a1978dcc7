#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <httplib.h>

#include "gonka/client.hpp"
#include "support/testsupport.hpp"

namespace kov::gonka {
namespace {

// The provider is reached over TLS with the peer verified against the
// system's CA bundle: a server with a certificate no authority signed never
// receives the request, and so never sees the key.
TEST(GonkaClientHttps, RefusesAServerWhoseCertificateNoAuthoritySigned) {
    kov::test::TempDir dir;
    const std::string cert = dir / "cert.pem", key = dir / "key.pem";
    auto made = kov::test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(made.success()) << made.err;

    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> seen{0};
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++seen;
        res.set_content(R"({"choices":[{"message":{"content":"hi"}}]})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread loop([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Config cfg;
    cfg.BaseURL = "https://127.0.0.1:" + std::to_string(port);
    cfg.APIKey = "lr-tls-key-0123456789";
    cfg.MaxRetries = 0;
    Request req;
    req.model = "m";
    req.messages = {{"user", "hi"}};
    auto r = NewClient(cfg)->Chat(Context::background(), req);
    server.stop();
    loop.join();

    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), kNetworkError));
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("certificate"));
    EXPECT_EQ(seen.load(), 0);
}

}  // namespace
}  // namespace kov::gonka
