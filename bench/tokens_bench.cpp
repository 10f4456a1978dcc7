// Token counting throughput: mixed source code and prose, prose in scripts
// without spaces, and the whitespace-free runs where a naive merge goes
// quadratic. Compare the per-byte costs (bytes_per_second) of the runs with
// the mixed text; the table's load time and memory are reported too.
#include <benchmark/benchmark.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "assets/cl100k_base.hpp"
#include "tokens/table.hpp"
#include "tokens/tokens.hpp"

namespace {

constexpr size_t kMegabyte = size_t(1) << 20;

std::string utf8(char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// About a megabyte of source code and English prose, alternating by
// paragraph, with identifiers, numbers and words drawn at random so that no
// stretch repeats.
std::string mixedText() {
    std::mt19937 rng(1);
    const std::vector<std::string> words = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
        "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
        "will", "would", "who", "so", "no", "delegation", "repository", "journal", "calibrated", "belief",
        "transistor", "router", "snapshot", "compression", "deadline", "cancellation", "it's", "don't",
        "we'll", "Kubernetes", "PostgreSQL", "throughput", "latency", "idempotent", "tokenizer", "merges"};
    const std::vector<std::string> idents = {"count", "total", "ranks", "piece", "buffer", "offset", "ctx",
                                             "result", "err", "value", "index", "len", "next", "prev"};
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    std::string text;
    while (text.size() < kMegabyte) {
        // A paragraph of prose.
        int sentences = 3 + int(rng() % 4);
        for (int s = 0; s < sentences; ++s) {
            int n = 6 + int(rng() % 14);
            for (int w = 0; w < n; ++w) {
                std::string word = pick(words);
                if (w == 0) word[0] = char(std::toupper(word[0]));
                text += word;
                if (rng() % 17 == 0) {
                    text += ' ';
                    text += std::to_string(rng() % 5000);
                }
                text += w + 1 < n ? (rng() % 11 == 0 ? ", " : " ") : ". ";
            }
        }
        text += "\n\n";
        // A function of code.
        std::string fn = pick(idents) + "_" + pick(idents);
        text += "static size_t " + fn + "(const std::vector<uint32_t>& " + pick(idents) + ", size_t " +
                pick(idents) + ") {\n";
        int lines = 3 + int(rng() % 8);
        for (int l = 0; l < lines; ++l) {
            text += std::string(4 * (1 + rng() % 3), ' ');
            switch (rng() % 4) {
            case 0: text += "if (" + pick(idents) + " >= " + std::to_string(rng() % 1000) + ") return " + pick(idents) + ";\n"; break;
            case 1: text += pick(idents) + " += " + pick(idents) + "[i] * 0x" + std::to_string(rng() % 9999) + ";\n"; break;
            case 2: text += "// " + pick(words) + " " + pick(words) + " " + pick(words) + "\n"; break;
            default: text += "for (size_t i = 0; i < " + pick(idents) + ".size(); ++i) { " + pick(idents) + "(i); }\n";
            }
        }
        text += "}\n\n";
    }
    return text;
}

// Chinese and Japanese prose: long letter runs between punctuation.
std::string cjkText() {
    std::mt19937 rng(2);
    std::string text;
    while (text.size() < kMegabyte) {
        int run = 5 + int(rng() % 40);
        for (int i = 0; i < run; ++i) text += utf8(rng() % 4 ? 0x4E00 + rng() % 3000 : 0x3041 + rng() % 80);
        text += rng() % 3 ? "，" : "。\n";
    }
    return text;
}

std::string base64Text() {
    std::mt19937 rng(3);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(kMegabyte, ' ');
    for (char& c : text) c = alphabet[rng() % 64];
    return text;
}

std::string digitText() {
    std::mt19937 rng(4);
    std::string text(kMegabyte, ' ');
    for (char& c : text) c = char('0' + rng() % 10);
    return text;
}

void countText(benchmark::State& state, const std::string& text) {
    kov::tokens::embeddedRanks();
    size_t tokens = 0;
    for (auto _ : state) {
        tokens = kov::tokens::Count(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["bytes_per_token"] = double(text.size()) / double(tokens);
}

void BM_CountMixedCodeAndProse(benchmark::State& state) {
    static const std::string text = mixedText();
    countText(state, text);
}
BENCHMARK(BM_CountMixedCodeAndProse)->Unit(benchmark::kMillisecond);

void BM_CountCjkProse(benchmark::State& state) {
    static const std::string text = cjkText();
    countText(state, text);
}
BENCHMARK(BM_CountCjkProse)->Unit(benchmark::kMillisecond);

void BM_CountOneLetterMegabyte(benchmark::State& state) {
    static const std::string text(kMegabyte, 'a');
    countText(state, text);
}
BENCHMARK(BM_CountOneLetterMegabyte)->Unit(benchmark::kMillisecond);

void BM_CountBase64Megabyte(benchmark::State& state) {
    static const std::string text = base64Text();
    countText(state, text);
}
BENCHMARK(BM_CountBase64Megabyte)->Unit(benchmark::kMillisecond);

void BM_CountDigitMegabyte(benchmark::State& state) {
    static const std::string text = digitText();
    countText(state, text);
}
BENCHMARK(BM_CountDigitMegabyte)->Unit(benchmark::kMillisecond);

void BM_CountSymbolMegabyte(benchmark::State& state) {
    static const std::string text(kMegabyte, '=');
    countText(state, text);
}
BENCHMARK(BM_CountSymbolMegabyte)->Unit(benchmark::kMillisecond);

void BM_LoadTable(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto ranks = kov::tokens::Ranks::Load(kov::assets::cl100k_base());
        bytes = ranks->memoryBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["table_MiB"] = double(bytes) / double(kMegabyte);
}
BENCHMARK(BM_LoadTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
