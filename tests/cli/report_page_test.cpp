// The HTML report in a real browser: headless Chromium renders the page of a
// sample journal without errors, and its screenshot shows the charts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "journal/journal.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

const auto bg = Context::background();

// Six weeks of a team's work: baseline and kov tasks, delegations that
// ended every way, beliefs from 0.6 to 0.99, host usage and checks.
void sampleJournal(journal::DB& db) {
    // A fixed seed makes the sample the same on every run. pick(n) returns rng() modulo n, which
    // lies in 0 to n−1, and exec stops the test at the first insert that fails.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto exec = [&](const char* sql, const std::vector<journal::Arg>& args) {
        ASSERT_TRUE(db.exec(bg, sql, args).ok()) << sql;
    };
    const int64_t t0 = 1767225600000;  // 2026-01-01
    const int64_t hour = 3600000;
    // 36 tasks start 28 hours apart and each runs 3 hours. Every third task from t 0 is a bugfix,
    // users alternate, and every fifth task is a baseline task: t 5 is a feature by ann in the
    // baseline phase.
    for (int t = 0; t < 36; ++t) {
        const std::string task = "t_" + std::to_string(100000000000 + t);
        const int64_t start = t0 + t * 28 * hour;
        exec("INSERT INTO tasks(id, type, size, user, phase, started_at, stopped_at, lines_added, cwd) VALUES "
                    "(?,?,?,?,?,?,?,?, '')",
                {task, t % 3 ? "feature" : "bugfix", "M", t % 2 ? "ann" : "bo", t % 5 ? "kov" : "baseline", start,
                 start + 3 * hour, 40 + pick(200)});
        // Twelve host messages per task, ten minutes apart, with fixed input and cache-read counts
        // and 300 to 899 output tokens.
        for (int u = 0; u < 12; ++u)
            exec("INSERT INTO host_usage(task_id, ts, client, model, msg_id, in_tok, out_tok, cache_read) VALUES "
                        "(?,?,'claude-code','claude-opus-4-1',?,?,?,?)",
                    {task, start + u * 600000, "m" + std::to_string(u), 20, 300 + pick(600), 40000});
        exec("INSERT INTO observations(task_id, ts, verdict, kind) VALUES (?,?,'pass','observe')",
                {task, start + 4 * hour});
        // Baseline tasks get no changes; each other task gets three, half an hour apart.
        if (t % 5 == 0) continue;
        for (int c = 0; c < 3; ++c) {
            const std::string id = "c_" + std::to_string(100000000000 + t * 10 + c);
            const int64_t ts = start + (1 + c) * 1800000;
            const int kind = pick(10);
            // From pick(10): 0 to 5 give applied, 6 undone, 7 and 8 escalate and 9 self, so six in
            // ten are applied.
            const char* status = kind < 6 ? "applied" : kind < 7 ? "undone" : kind < 9 ? "escalate" : "self";
            // p runs from 0.6 to 0.98961, and belief_mnat is its log-odds in thousandths,
            // truncated: p 0.75 gives ln 3 × 1000, which is 1098.
            const double p = 0.6 + 0.39 * (pick(1000) / 1000.0);
            const int32_t mnat = static_cast<int32_t>(std::log(p / (1 - p)) * 1000);
            std::optional<int64_t> outcome;
            // Applied changes of the first 30 tasks succeed with probability p and those of later
            // tasks stay without an outcome. Undone changes fail, and escalate and self changes
            // have no outcome.
            if (std::string(status) == "applied" && t < 30) outcome = (pick(1000) / 1000.0) < p ? 1 : 0;
            if (std::string(status) == "undone") outcome = 0;
            exec("INSERT INTO changes(id, task_id, created_at, applied_at, status, belief_mnat, lines_added, "
                        "patch_tokens, gonka_usd, type, outcome, check_name, files_json) VALUES (?,?,?,?,?,?,?,?,?,?,?,'test','[\"src/a.go\"]')",
                    {id, task, ts, ts + 60000, status, mnat, 10 + pick(50), 400 + pick(1500), 0.0004, "feature", outcome});
            exec("INSERT INTO routes(change_id, ts, q, q_star, r, cx_pred, h, cg, L, decision) VALUES "
                        "(?,?,?,0.5,0.9,0.05,0.01,0.0003,2,?)",
                    {id, ts, p, std::string(status) == "self" ? "self" : "delegate"});
            exec("INSERT INTO tool_calls(ref, tool, ts, call_tokens, result_tokens) VALUES (?,'kov_delegate',?,300,200)",
                    {id, ts});
        }
    }
}

// The decoded image as RGB only, alpha dropped, row by row from the top.
struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

// Reads the four bytes starting at at as a big-endian unsigned number; at + 3 must lie inside s.
uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint8_t(s[at + 3]);
}

// 8-bit RGB or RGBA, not interlaced: what Chromium writes.
std::optional<Png> decodePng(const std::string& file) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    Png png;
    int channels = 0;
    std::string idat;
    // Each chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, hence the step of
    // 12 + len; CRCs are not checked. IDAT data is joined because the image may span several
    // chunks.
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t len = be32(file, at);
        const std::string type = file.substr(at + 4, 4);
        const std::string data = file.substr(at + 8, len);
        if (type == "IHDR") {
            png.width = be32(data, 0), png.height = be32(data, 4);
            // Byte 8 of IHDR is the bit depth and byte 12 the interlace method. Colour type 2
            // (RGB) gives 3 channels, 6 (RGBA) gives 4, and any other type is refused.
            if (data[8] != 8 || data[12] != 0) return std::nullopt;
            channels = data[9] == 2 ? 3 : data[9] == 6 ? 4 : 0;
            if (!channels) return std::nullopt;
        } else if (type == "IDAT") {
            idat += data;
        }
        at += 12 + len;
    }
    // Every decompressed row is one filter byte followed by stride bytes: 840 pixels of RGBA make
    // rows of 3361 bytes.
    const size_t stride = png.width * channels;
    std::vector<uint8_t> raw((stride + 1) * png.height);
    uLongf rawLen = raw.size();
    if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
        return std::nullopt;
    // The row above the first is taken as all zeros.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    for (uint32_t y = 0; y < png.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        for (size_t x = 0; x < stride; ++x) {
            // a is the same channel of the pixel to the left, b the byte above and c the byte
            // above-left, each zero past the left edge. Filter 0 and any unknown type add nothing.
            const int a = x >= size_t(channels) ? cur[x - channels] : 0, b = prev[x],
                      c = x >= size_t(channels) ? prev[x - channels] : 0;
            int pred = 0;
            switch (filter) {
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    // Paeth picks whichever of a, b and c is nearest to a + b − c, with ties going
                    // to a, then b: a 10, b 20 and c 15 give p 15, which picks c.
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
            }
            // The sum wraps modulo 256 through the cast.
            cur[x] = static_cast<uint8_t>(in[x] + pred);
        }
        // Only the first three channels of each pixel are kept.
        for (uint32_t x = 0; x < png.width; ++x)
            for (int k = 0; k < 3; ++k) png.rgb.push_back(cur[x * channels + k]);
        std::swap(prev, cur);
    }
    return png;
}

TEST(ReportPage, RendersInHeadlessChromiumWithItsCharts) {
    auto chromium = base::lookPath("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
    test::GitRepo repo;
    {
        // The handle is destroyed at the closing brace, so the journal is closed before kov report
        // reads it.
        auto db = std::move(*journal::DB::Open(repo.path(".kov/agent.db")));
        sampleJournal(*db);
    }
    auto r = test::runKov({"report", "--html"}, repo.root());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string page = repo.path(".kov/report.html");
    const std::string html = *base::readFile(page);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);

    test::TempDir profile, out;
    const std::string shot = out / "report.png";
    base::ProcessOptions opts;
    // The profile lives in a temporary directory. The 840 pixel window fixes the screenshot width
    // checked below, and logging to stderr, merged into stdout by mergeOutput, puts console
    // messages and failed requests in run->out.
    opts.argv = {*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile.path(), "--hide-scrollbars", "--window-size=840,1500",
                 "--enable-logging=stderr", "--v=0", "--screenshot=" + shot, "file://" + page};
    opts.mergeOutput = true;
    auto run = base::runProcess(bg.withTimeout(std::chrono::seconds(120)), opts);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->success()) << run->out;
    // No console error and no request that failed: the page needs nothing
    // from elsewhere.
    EXPECT_EQ(run->out.find("Uncaught"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("net::ERR_"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("CONSOLE"), std::string::npos) << run->out;

    auto file = base::readFile(shot);
    ASSERT_TRUE(file.ok()) << run->out;
    auto png = decodePng(*file);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 840u);
    size_t inked = 0;
    std::set<uint32_t> colours;
    // Each pixel is packed as 0xRRGGBB, and anything but pure white counts as ink.
    for (size_t i = 0; i + 2 < png->rgb.size(); i += 3) {
        const uint32_t c = (uint32_t(png->rgb[i]) << 16) | (uint32_t(png->rgb[i + 1]) << 8) | png->rgb[i + 2];
        if (c != 0xffffff) ++inked;
        colours.insert(c);
    }
    // Not blank: text, axes and coloured bars and bands cover a good part of it.
    EXPECT_GT(inked, png->rgb.size() / 3 / 50);
    EXPECT_GT(colours.size(), 50u);
    // The outcome colours of the weekly bars are on the page.
    for (uint32_t c : {0x2e7d32u, 0x6a1b9au, 0x1565c0u}) EXPECT_TRUE(colours.contains(c)) << std::hex << c;
    // Setting KOV_REPORT_SCREENSHOT to a path saves the PNG there to be looked at by eye.
    if (const char* keep = std::getenv("KOV_REPORT_SCREENSHOT")) {
        ASSERT_TRUE(base::writeFile(keep, *file).ok());
    }
}

}  // namespace
}  // namespace kov::cli
