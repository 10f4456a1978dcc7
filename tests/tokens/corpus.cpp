/*
 * Builds fixed lists of texts for the tokenizer tests. They include hand-written source code in
 * several languages, prose in many scripts, emoji and combining marks, chat and fill-in markers
 * with apostrophe contractions, generated white-space contexts, a sample taken across every
 * Unicode plane, and seeded random strings drawn from a palette weighted to piece boundaries.
 * referenceCorpus joins all of these and adds one text made of the fixed samples back to back.
 * longPieceCorpus gives long runs of one character or of a small alphabet. The hand-written lists
 * are function-local statics built once. The random texts depend on fixed seeds and on the order
 * in which calls draw from each generator, so reordering or resizing those calls changes every
 * later text.
 */
#include "corpus.hpp"

#include <utf8proc.h>

#include <random>

namespace kov::tokens::test {

std::string utf8(char32_t cp) {
    // Four bytes is the longest UTF-8 sequence for any code point up to 0x10FFFF. The returned
    // length trims the buffer, so U+00E9 yields two bytes.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    // Reserves the final size up front; for example, unit "ab" with n 2000 gives 4000 bytes.
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

const std::vector<std::string>& sourceCode() {
    // Built once on first use and returned by reference. The Go sample uses CR LF line ends and
    // tab indents, unlike the others.
    static const std::vector<std::string> code = {
        R"~(#include <vector>
namespace kov {
// Returns the sum; overflow wraps.
template <class T> T sum(const std::vector<T>& xs) {
    T total{};
    for (const auto& x : xs) total += x;   // 3rd pass isn't needed
    return total;
}
}  // namespace kov
)~",
        R"~(def parse(line: str) -> dict[str, int]:
    """Parse 'key=value' pairs; we'll skip blanks."""
    out = {}
    for part in line.split(","):
        if not part.strip():
            continue
        k, _, v = part.partition("=")
        out[k.strip()] = int(v or 0x1F)
    return out


if __name__ == "__main__":
    print(parse("a=1, b=22,c=333"))
)~",
        "package main\r\n\r\nimport (\r\n\t\"fmt\"\r\n\t\"os\"\r\n)\r\n\r\nfunc main() {\r\n\tif len(os.Args) < 2 {\r\n"
        "\t\tfmt.Fprintln(os.Stderr, \"usage: x FILE\")\r\n\t\tos.Exit(2)\r\n\t}\r\n\tfmt.Printf(\"%q\\n\", os.Args[1])\r\n}\r\n",
        R"~(export async function fetchAll(urls: string[]): Promise<Response[]> {
  const results = await Promise.all(urls.map((u) => fetch(u, { method: "GET" })));
  return results.filter((r) => r.ok && r.status !== 204);
}
const re = /^(?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+)@example\.com$/i;
)~",
        R"~(impl<'a> Iterator for Tokens<'a> {
    type Item = &'a str;
    fn next(&mut self) -> Option<Self::Item> {
        let start = self.pos;
        while self.pos < self.src.len() && !self.src.as_bytes()[self.pos].is_ascii_whitespace() {
            self.pos += 1;
        }
        (start < self.pos).then(|| &self.src[start..self.pos])
    }
}
)~",
        R"~(public final class Main {
    private static final int MAX_RETRIES = 3;
    @Override public String toString() { return "Main{retries=" + MAX_RETRIES + "}"; }
}
)~",
        "SELECT c.id, COUNT(*) AS n\nFROM changes c\nLEFT JOIN routes r ON r.change_id = c.id\nWHERE c.outcome IS NOT NULL\n"
        "  AND c.created_ms > 1700000000000\nGROUP BY c.id HAVING n >= 2 ORDER BY n DESC;\n",
        "#!/usr/bin/env bash\nset -euo pipefail\nfor f in \"$@\"; do\n  [[ -f \"$f\" ]] || { echo \"missing: $f\" >&2; exit 1; }\n"
        "  sha256sum -- \"$f\" | awk '{print $1}'\ndone\n",
        "all: build\n\nbuild:\n\tcmake --build build -j$(nproc)\n\n.PHONY: all build\n",
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Q&amp;A</title></head>\n"
        "<body><p class='x'>Hello,&nbsp;world!</p></body></html>\n",
        "{\"id\":42,\"name\":\"kov\",\"tags\":[\"a\",\"b\"],\"nested\":{\"pi\":3.14159,\"ok\":true,\"none\":null}}\n",
        "checks:\n  test:\n    argv: [go, test, ./...]\n    timeout_s: 600\nrouter:\n  explore: 0.05\n",
    };
    return code;
}

const std::vector<std::string>& prose() {
    // Prose in many scripts, including right-to-left text, combining vowel signs, and full-width
    // and half-width forms.
    static const std::vector<std::string> texts = {
        "The quick brown fox jumps over the lazy dog. It's 9:30 a.m.; we'll leave at 10 o'clock, won't we?",
        "Ça va? L'été dernier, nous étions à Zürich — où l'on parle « français » aussi. Œuvre, naïve, façade.",
        "Größere Straßen führen über die Brücke; die Bürger äußern Ärger.",
        "Съешь же ещё этих мягких французских булок, да выпей чаю. Ёлка, Йошкар-Ола — 2024 г.",
        "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. Η γλώσσα μου έδωσαν ελληνική· το σπίτι φτωχικό.",
        "صِف خَلقَ خَودِ كَمِثلِ الشَمسِ إِذ بَزَغَت — يَحظى الضَجيعُ بِها نَجلاءَ مِعطارِ. ١٢٣٤٥٦",
        "שלום עולם! זהו טקסט בעברית עם ניקוד: בְּרֵאשִׁית.",
        "नमस्ते दुनिया। यह हिन्दी में लिखा गया वाक्य है। क्षत्रिय, ज्ञान, श्री।",
        "我能吞下玻璃而不伤身体。今天是2024年5月17日，天气很好！你好，世界。",
        "いろはにほへと　ちりぬるを。カタカナとひらがな、漢字が混ざった文章です。ｶﾀｶﾅ",
        "다람쥐 헌 쳇바퀴에 타고파. 안녕하세요, 세계! 한국어 문장입니다.",
        "เป็นมนุษย์สุดประเสริฐเลิศคุณค่า กว่าบรรดาฝูงสัตว์เดรัจฉาน",
        "Tiếng Việt có dấu: Trăm năm trong cõi người ta, chữ tài chữ mệnh khéo là ghét nhau.",
        "ＡＢＣ　ｄｅｆ　１２３！？（全角）　＠＃＄％",
    };
    return texts;
}

const std::vector<std::string>& symbolsAndEmoji() {
    // Skin-tone modifiers, ZWJ sequences, regional-indicator flags, tag sequences, keycaps,
    // stacked combining marks and zero-width characters, written as escapes where they would not
    // be visible.
    static const std::vector<std::string> texts = {
        "👍 👍🏻 👍🏼 👍🏽 👍🏾 👍🏿",
        "👨‍👩‍👧‍👦 family, 👩🏿‍💻 coder, 🏳️‍🌈 flag, 🧑🏽‍🤝‍🧑🏻 pair",
        "🇺🇸🇯🇵🇩🇪🇫🇷 flags🇬🇧 and 🏴󠁧󠁢󠁳󠁣󠁴󠁿 Scotland",
        "1️⃣ 2️⃣ #️⃣ keycaps, ©️ ®️ ™️ ❤️‍🔥",
        "e\u0301 a\u0300\u0316\u0317 o\u0308\u0304 Z\u0334\u0321\u032a\u0327a\u0335l\u0337g\u0336o\u0338",
        "x\u200by\u200cz\u200dw\u2060v",
        "€100 £5 ¥1000 ½ ¼ ⅔ Ⅻ ① ² ³ ٣ ๓ ௫",
        "∀x∈ℝ: x²≥0 ⇒ √(x²)=|x| ∴ ∑∞ ≈ ∫",
        "→ ← ↑ ↓ ★ ☆ ♠ ♣ ♥ ♦ ☃ ☂ …",
    };
    return texts;
}

const std::vector<std::string>& markersAndContractions() {
    // The markers appear here as plain text. The contractions vary in case, include the long s,
    // and put the apostrophe at text edges, before digits or accented letters, and after white
    // space.
    static const std::vector<std::string> texts = {
        "<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>",
        "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n",
        "text<|endoftext|>more text <|endoftext|> <|endoftext|><|endoftext|>",
        "'LL 'VE 'RE 'S 'T 'M 'D", "I'LL WE'VE THEY'RE IT'S DON'T I'M I'D",
        "'ll 've 're 's 't 'm 'd", "'Ll 'lL 'Ve 'rE 'sT",
        "'ſ 'ſt x'ſx", "'x 'q ''s ''' 's's 'S'S", " 's \t'd \n'm", "'", "''", "'\n", "' ", "'1", "'é",
        "rock 'n' roll, '90s, 'tis, y'all", "l’été don’t it’s",  // typographic apostrophes are not contractions
    };
    return texts;
}

// White space that is white space to the encoder (and some that is not).
const std::vector<char32_t>& spaceLike() {
    // Twenty-three code points, each of them also placed in the random palette.
    static const std::vector<char32_t> cps = {
        U'\t', U'\n', U'\v', U'\f', U'\r', U' ', 0x1C, 0x1F, 0x85, 0xA0, 0x1680, 0x180E, 0x2000, 0x2007,
        0x200A, 0x200B, 0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF,
    };
    return cps;
}

std::vector<std::string> whiteSpace() {
    std::vector<std::string> texts;
    for (char32_t cp : spaceLike()) {
        std::string c = utf8(cp);
        // Each '%' becomes the character. For U+00A0, "1%2" becomes "1", the character, then "2".
        // With 23 characters and 11 contexts this gives 253 texts.
        for (const char* ctx : {"a%b", "%word", "%%x", "x%\n", "x %  y", "1%2", "!%!", "%", "%%", "x%%", "%\r\n%"}) {
            std::string t;
            for (const char* p = ctx; *p; ++p) t += *p == '%' ? c : std::string(1, *p);
            texts.push_back(t);
        }
    }
    texts.push_back("a\r\nb\r\n\r\nc\rd\n\re\r\r\n\nf");
    texts.push_back("lone\rcarriage\rreturns\r");
    texts.push_back("  \r\n  \n\t\n \t x \n\n\n   y   \t\t\n");
    texts.push_back("trailing spaces   ");
    texts.push_back("trailing tab\t");
    texts.push_back("x\t\t\ty\t z");
    // The lengths fall on each side of 16, 32, 64, 128 and 256, and of 80. With 8 texts per length
    // this gives 200 texts.
    for (size_t n : {1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 81, 100, 127, 128, 129, 255, 256, 1000}) {
        texts.push_back(repeat(" ", n));
        texts.push_back(std::string("x").append(repeat(" ", n)).append("y"));
        texts.push_back(repeat("\t", n) + "z");
        texts.push_back(repeat("\n", n));
        texts.push_back(std::string("a").append(repeat("\r\n", n)).append("b"));
        texts.push_back(repeat(" \t", n) + "\n");
        texts.push_back(repeat("7", n));
        texts.push_back(std::string("v").append(repeat("0", n)).append("x"));
    }
    return texts;
}

// A palette weighted towards the characters at piece boundaries.
std::vector<std::string> randomTexts(std::mt19937& rng, size_t count, size_t minLen, size_t maxLen) {
    // Built once, on the first call; later calls share it.
    static const std::vector<std::string> palette = [] {
        std::vector<std::string> p;
        for (const char* s : {"a", "b", "z", "A", "Q", "s", "t", "l", "e", "d", "m", "v", "r", "S", "L",  // letters
                              "0", "1", "9", "'", "'", "'", " ", " ", " ", " ", "\t", "\n", "\n", "\r",  // boundaries
                              ".", ",", "!", "?", "-", "_", "/", "+", "=", "(", ")", "{", "}", "\"", "#", "<", "|",
                              ">", "@", "\\", "`", "~", "$", "%", "^", "&", "*", ";", ":", "[", "]"}) {
            p.emplace_back(s);
        }
        for (char32_t cp : {0xE9, 0xDF, 0x17F, 0x436, 0x3B1, 0x5D0, 0x627, 0x4E2D, 0xD55C, 0x3042, 0x30AB,  // letters
                            0x663, 0xBD, 0x216B, 0x2460, 0xFF11,                                           // numbers
                            0x301, 0x308, 0x200D, 0xFE0F, 0x1F600, 0x1F44D, 0x1F3FD, 0x1F1FA,               // marks, emoji
                            0x20AC, 0xA9, 0x2192, 0x3001, 0xFF01})
            p.push_back(utf8(cp));
        for (char32_t cp : spaceLike()) p.push_back(utf8(cp));
        return p;
    }();
    // Every entry is equally likely, so a string listed more than once, such as the apostrophe
    // three times and the space four times, comes up more often.
    std::uniform_int_distribution<size_t> pick(0, palette.size() - 1);
    // uniform_int_distribution needs minLen not to exceed maxLen.
    std::uniform_int_distribution<size_t> length(minLen, maxLen);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string t;
        size_t n = length(rng);
        // Length counts palette entries, not bytes: three picks may come to as many as 12 bytes,
        // when each is a four-byte emoji.
        for (size_t k = 0; k < n; ++k) t += palette[pick(rng)];
        texts.push_back(std::move(t));
    }
    return texts;
}

// A spread of code points over every plane, each in a few contexts that
// reveal whether it is a letter, a number, white space or none of these.
std::vector<std::string> codePointSample() {
    std::vector<std::string> texts;
    std::string batch;
    int inBatch = 0;
    // Steps by 251 code points through every plane: 0x80, 0x17B, and so on, up to 0x10FFFF.
    for (char32_t cp = 0x80; cp <= 0x10FFFF; cp += 251) {
        // Surrogates are not scalar values and have no UTF-8 form of their own, so they are
        // skipped.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string c = utf8(cp);
        // Puts the character between letters, between digits, doubled before an apostrophe, and
        // after a space. For é this gives "aéb 1é2 éé' é" and a newline.
        batch += "a" + c + "b 1" + c + "2 " + c + c + "' " + c + "\n";
        // Sixteen code points go into each text, which keeps the number of texts small.
        if (++inBatch == 16) {
            texts.push_back(std::move(batch));
            batch.clear();
            inBatch = 0;
        }
    }
    // Keeps the last, partly filled batch.
    if (!batch.empty()) texts.push_back(batch);
    // Every two-byte code point, 0x80 to 0x7FF, gets a text of its own: 1920 texts.
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        texts.push_back(std::string("x").append(utf8(cp)).append("y ").append(utf8(cp)).append("1"));
    }
    return texts;
}

}  // namespace

std::vector<std::string> referenceCorpus() {
    std::vector<std::string> texts;
    auto add = [&](const std::vector<std::string>& more) { texts.insert(texts.end(), more.begin(), more.end()); };
    add(sourceCode());
    add(prose());
    add(symbolsAndEmoji());
    add(markersAndContractions());
    add(whiteSpace());
    add(codePointSample());
    // One generator serves the three calls below in turn. The short texts are drawn first, so
    // changing their count shifts every text after them.
    std::mt19937 rng(20240517);
    add(randomTexts(rng, 4000, 1, 12));
    add(randomTexts(rng, 1000, 12, 80));
    add(randomTexts(rng, 50, 200, 2000));
    // Everything at once, so pieces meet across the seams of the texts above.
    std::string all;
    // Only the four hand-written groups are joined; the generated texts are left out.
    for (const auto& group : {sourceCode(), prose(), symbolsAndEmoji(), markersAndContractions()}) {
        for (const auto& t : group) all += t;
    }
    texts.push_back(all);
    return texts;
}

std::vector<std::string> longPieceCorpus() {
    std::vector<std::string> texts;
    // Single-letter runs just below and above 100, then much longer ones up to 16384.
    for (size_t n : {97, 98, 99, 100, 500, 1023, 4096, 16384}) texts.push_back(repeat("a", n));
    texts.push_back(repeat("ab", 2000));
    texts.push_back(repeat("Zz", 1500));
    texts.push_back(repeat("=", 5000));
    texts.push_back(repeat("-_", 2000));
    texts.push_back(" " + repeat("*", 3000));
    texts.push_back(repeat(" ", 8000));
    texts.push_back(repeat("\n", 3000));
    texts.push_back(repeat("\t ", 2000) + "\n");
    // The length is given in characters: 2000 copies of the two-byte é come to 4000 bytes.
    texts.push_back(repeat("é", 2000));
    texts.push_back(repeat("ж", 3000));
    texts.push_back(repeat("😀", 1000));
    // A combining mark repeated with no base letter in front of it.
    texts.push_back(repeat("\u0301", 1500));
    std::mt19937 rng(7);
    // The alphabet is taken by value, and each call draws from the shared generator, so the order
    // of the calls below fixes their contents.
    auto randomRun = [&](std::vector<char32_t> alphabet, size_t n) {
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        std::string s;
        for (size_t i = 0; i < n; ++i) s += utf8(alphabet[pick(rng)]);
        return s;
    };
    std::vector<char32_t> lower, mixed, cjk, hangul, cyrillic, symbols;
    for (char32_t c = 'a'; c <= 'z'; ++c) lower.push_back(c);
    mixed = lower;
    for (char32_t c = 'A'; c <= 'Z'; ++c) mixed.push_back(c);
    // Every third ideograph from U+4E00 gives 1000 characters.
    for (char32_t c = 0x4E00; c < 0x4E00 + 3000; c += 3) cjk.push_back(c);
    // Every seventh syllable from U+AC00 gives 286 syllables.
    for (char32_t c = 0xAC00; c < 0xAC00 + 2000; c += 7) hangul.push_back(c);
    // The 32 Cyrillic letters from U+0430 to U+044F.
    for (char32_t c = 0x430; c <= 0x44F; ++c) cyrillic.push_back(c);
    // ASCII punctuation only, each mark widened to a code point.
    for (char c : std::string("!#$%&()*+,-./:;<=>?@[]^_`{|}~\"\\")) symbols.push_back(char32_t(c));
    texts.push_back(randomRun(lower, 5000));
    texts.push_back(randomRun(mixed, 3000));
    texts.push_back(randomRun({'a', 'b'}, 4000));
    texts.push_back(randomRun(cjk, 2000));
    texts.push_back(randomRun(hangul, 1500));
    texts.push_back(randomRun(cyrillic, 3000));
    texts.push_back(randomRun(symbols, 4000));
    return texts;
}

}  // namespace kov::tokens::test
