// Random log trees in the documented formats, read by the meter and by a
// plain reading of the rules (reference.cpp); the two must agree record by
// record.
#include <gtest/gtest.h>

#include <random>

#include "reference.hpp"
#include "tree.hpp"

namespace kov::meter {
namespace {

using test::kSecond;
using test::kT0;
using test::ordered_json;

// Seeded source of log lines that mix well-formed records with malformed ones; the same seed gives
// the same tree on every run, so a failing seed can be replayed.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Uniform over 0 to n - 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T>
    const T& oneOf(const std::vector<T>& xs) { return xs[pick(static_cast<int>(xs.size()))]; }

    // Weighted toward the window's edges: its start, its end, just before and just after; the two
    // default cases fall inside.
    Nanos time() {
        switch (pick(6)) {
            case 0: return kT0;                     // the window's start
            case 1: return kT0 + 100 * kSecond;     // its end
            // The extra -1 keeps this case strictly before the start even when pick returns 0; the
            // +1 below keeps case 3 strictly after the end.
            case 2: return kT0 - 1 - pick(50) * kSecond;
            case 3: return kT0 + 100 * kSecond + 1 + pick(50) * kSecond;
            // Millisecond steps across the 100 s window plus up to 999 ns; for example picks of
            // 1500 and 7 give kT0 + 1.5 s + 7 ns.
            default: return kT0 + pick(100 * 1000) * 1'000'000LL + pick(1000);
        }
    }
    std::string stamp() {
        const Nanos t = time();
        std::string s = test::stamp(t);  // nine fractional digits, Z
        switch (pick(8)) {
            // The first 19 characters are the date and time without a fraction; 23 keeps the dot
            // and three fractional digits.
            case 0: return s.substr(0, 19) + "Z" ;  // whole seconds (the fraction dropped)
            case 1: return s.substr(0, 23) + "Z";   // milliseconds
            // A space instead of the T separator, which the time parser rejects.
            case 2: return "2025-06-01 10:00:00Z";  // does not parse
            case 3: return "";
            default: return s;
        }
    }
    // The exact repository, a subdirectory, its parent, a sibling sharing its prefix, empty,
    // unrelated, and an unnormalised spelling.
    std::string cwd() { return oneOf<std::string>({"/work/app", "/work/app/sub", "/work", "/work/app2", "", "/elsewhere", "/work/./app"}); }
    // Only 12 message ids, so ids repeat within and across files and the keep-the-last-by-id rule
    // is exercised.
    std::string msgID() { return "m" + std::to_string(pick(12)); }
    // Only 10 tool ids, so tool results sometimes match a pending Read and sometimes do not.
    std::string toolID() { return "tu" + std::to_string(pick(10)); }

    ordered_json counts() {
        return {{"input_tokens", pick(100)},
                {"output_tokens", chance(0.3) ? 0 : pick(1000)},
                {"cache_read_input_tokens", pick(10000)},
                {"cache_creation_input_tokens", pick(500)}};
    }

    ordered_json block() {
        switch (pick(6)) {
            case 0: return {{"type", "text"}, {"text", "some words " + std::to_string(pick(1000))}};
            case 1: return {{"type", "tool_use"}, {"id", toolID()}, {"name", "Read"}, {"input", {{"file_path", "/work/app/f" + std::to_string(pick(5))}}}};
            // A non-Read tool or an input that is not an object, neither of which may register a
            // pending read.
            case 2: return {{"type", "tool_use"}, {"id", toolID()}, {"name", chance(0.5) ? "Bash" : "Read"}, {"input", chance(0.5) ? ordered_json("not an object") : ordered_json{{"file_path", ""}}}};
            case 3: return {{"type", "image"}, {"source", {{"data", "AAAA"}}}};
            case 4: return {{"type", "text"}, {"text", 5}};  // the whole list then fails to decode
            default: return nullptr;
        }
    }

    ordered_json resultContent() {
        switch (pick(5)) {
            case 0: return "file text " + std::to_string(pick(100000));
            case 1: {
                ordered_json a = ordered_json::array();
                // Arrays mix text parts with image parts, and only text parts contribute to a
                // result's token count.
                for (int i = pick(4); i > 0; --i) a.push_back(chance(0.7) ? ordered_json{{"type", "text"}, {"text", "part " + std::to_string(pick(100))}} : ordered_json{{"type", "image"}});
                return a;
            }
            case 2: return {{"type", "text"}, {"text", "an object, not a list"}};
            // A list whose one text field has the wrong type, so the whole list fails to decode
            // and the result text is empty.
            case 3: return ordered_json::array({{{"type", "text"}, {"text", 7}}});
            default: return nullptr;
        }
    }

    std::string claudeLine() {
        switch (pick(10)) {
            case 0: return "not json";
            case 1: return R"({"type":"summary","summary":"x","leafUuid":"y"})";
            case 2: case 3: {
                ordered_json content = ordered_json::array();
                // Mostly tool results with random ids, sometimes a mistyped result or an ordinary
                // content block.
                for (int i = pick(3); i >= 0; --i) content.push_back(chance(0.8) ? ordered_json{{"tool_use_id", toolID()}, {"type", chance(0.9) ? "tool_result" : "text"}, {"content", resultContent()}} : block());
                if (chance(0.1)) content = "plain string content";
                ordered_json j = {{"type", "user"}, {"cwd", cwd()}, {"message", {{"role", "user"}, {"content", content}}}, {"timestamp", stamp()}};
                std::string s = j.dump();
                // Cut to half its length 5% of the time, leaving a line that is not valid JSON.
                return chance(0.05) ? s.substr(0, s.size() / 2) : s;
            }
            default: {
                ordered_json usage = counts();
                if (chance(0.4)) {
                    ordered_json iters = ordered_json::array();
                    for (int i = pick(3); i > 0; --i) iters.push_back(counts());
                    usage["iterations"] = iters;
                }
                // A string count fails the whole record, not just that field.
                if (chance(0.03)) usage["output_tokens"] = "lots";
                ordered_json content = ordered_json::array();
                for (int i = pick(3); i >= 0; --i) content.push_back(block());
                if (chance(0.1)) content = "just text";
                // An empty id or the "<synthetic>" model makes the record one that must not be
                // counted.
                ordered_json msg = {{"id", chance(0.05) ? "" : msgID()}, {"model", chance(0.05) ? "<synthetic>" : oneOf<std::string>({"claude-opus-4-1", "claude-sonnet-4-5"})}, {"content", content}, {"usage", usage}};
                ordered_json j = {{"parentUuid", nullptr}, {"cwd", cwd()}, {"type", "assistant"}, {"message", msg}, {"timestamp", stamp()}};
                // Keys in another order now and then.
                if (chance(0.3)) j = {{"timestamp", j["timestamp"]}, {"message", msg}, {"type", "assistant"}, {"cwd", j["cwd"]}};
                return j.dump();
            }
        }
    }

    std::string codexLine() {
        switch (pick(8)) {
            case 0: return "{oops";
            case 1: return ordered_json{{"timestamp", stamp()}, {"type", "session_meta"}, {"payload", {{"id", "s"}, {"cwd", cwd()}, {"instructions", "long text"}}}}.dump();
            case 2: return ordered_json{{"timestamp", stamp()}, {"type", "turn_context"}, {"payload", {{"cwd", cwd()}, {"model", oneOf<std::string>({"gpt-5", "gpt-5-codex", ""})}}}}.dump();
            case 3: return ordered_json{{"timestamp", stamp()}, {"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"output", "ok"}}}}.dump();
            // A null info makes the event carry no usage.
            case 4: return ordered_json{{"timestamp", stamp()}, {"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}}.dump();
            default: {
                const int in = pick(5000);
                // pick(in + 1) keeps cached between 0 and in, so input minus cached never goes
                // negative; 10% of events are agent_message instead of token_count.
                return ordered_json{{"timestamp", stamp()}, {"type", "event_msg"}, {"payload", {{"type", chance(0.9) ? "token_count" : "agent_message"}, {"info", {{"last_token_usage", {{"input_tokens", in}, {"cached_input_tokens", pick(in + 1)}, {"output_tokens", pick(800)}, {"reasoning_output_tokens", pick(100)}}}}}}}}.dump();
            }
        }
    }

    std::vector<std::string> lines(bool codex) {
        std::vector<std::string> out;
        // Between 5 and 44 lines per file.
        for (int i = 5 + pick(40); i > 0; --i) out.push_back(codex ? codexLine() : claudeLine());
        return out;
    }

private:
    std::mt19937_64 rng_;
};

TEST(MeterDifferential, RandomTreesAgreeWithAPlainReadingOfTheRules) {
    // The repository /work/app and a window of 100 seconds from kT0.
    const Window w{"/work/app", kT0, kT0 + 100 * kSecond};
    size_t usages = 0, reads = 0, codexUsages = 0;
    for (uint64_t seed = 1; seed <= 25; ++seed) {
        Generator gen(seed);
        test::Tree t;
        // Project directory names that are and are not prefix-related to the window's repository.
        const std::vector<std::string> projects = {"-work-app", "-work", "-work-app-sub", "-work-app2", "-elsewhere"};
        for (int f = 3 + gen.pick(6); f > 0; --f) {
            // A "sub/" prefix nests the file one level down; 10% of names end in .json, which the
            // readers skip.
            const std::string name = (gen.chance(0.3) ? "sub/" : "") + std::string("s") + std::to_string(gen.pick(20)) + (gen.chance(0.9) ? ".jsonl" : ".json");
            const std::string path = t.claude(gen.oneOf(projects), name, gen.lines(false));
            // A file last modified before the window starts is skipped by both readers whatever
            // its lines say.
            if (gen.chance(0.15)) test::Tree::setModTime(path, kT0 - kSecond);
        }
        for (int f = 2 + gen.pick(4); f > 0; --f) {
            const std::string name = (gen.chance(0.85) ? "rollout-" : "other-") + std::to_string(gen.pick(20)) + ".jsonl";
            const std::string path = t.codex(name, gen.lines(true));
            if (gen.chance(0.15)) test::Tree::setModTime(path, kT0 - kSecond);
        }
        auto claude = ClaudeCode(t.home(), w);
        auto codex = Codex(t.home(), w);
        ASSERT_TRUE(claude.ok() && codex.ok());
        const auto ref = reference::ClaudeCode(t.home(), w);
        // Compared as whole vectors, so order matters as well as content.
        EXPECT_EQ(claude->Usages, ref.usages) << "seed " << seed;
        EXPECT_EQ(claude->Reads, ref.reads) << "seed " << seed;
        EXPECT_EQ(codex->Usages, reference::Codex(t.home(), w)) << "seed " << seed;
        usages += claude->Usages.size(), reads += claude->Reads.size(), codexUsages += codex->Usages.size();
    }
    // The trees exercise every kind of record.
    EXPECT_GT(usages, 50u);
    // The lower bounds keep the comparisons from passing vacuously if the generator stops
    // producing countable records.
    EXPECT_GT(reads, 10u);
    EXPECT_GT(codexUsages, 50u);
}

}  // namespace
}  // namespace kov::meter
