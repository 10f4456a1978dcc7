/*
 * ValueGuard turns each guarded value into the spellings a check might print it in: the raw bytes,
 * hex in two cases, and base64 in the standard and URL-safe alphabets at three byte offsets. These
 * forms are kept sorted and without duplicates, and Finds is a plain substring search over them.
 * SecretFileValues pulls the values to guard out of a secrets file. WithholdSecretLines combines
 * the pattern Scan with a ValueGuard and replaces every line that either of them flags.
 */
#include "secrets/values.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/ids.hpp"
#include "base/strings.hpp"
#include "secrets/secrets.hpp"

namespace kov::secrets {

namespace {

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL,
    // hence the extra byte; the returned count excludes the NUL. For example, 5 bytes give a
    // 9-byte buffer and n = 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The part of the base64 of value that is the same wherever the value
// starts: after `shift` bytes of something else, the first characters
// also carry bits of those bytes, and unless the value ends a group of
// three the last one carries bits of what follows.
std::string stableBase64(std::string_view value, size_t shift) {
    // The zero bytes stand for whatever precedes the value in a longer encoded text.
    std::string padded(shift, '\0');
    padded += value;
    std::string text = base64(padded);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The first shift+1 characters carry bits of the leading bytes. For example, an 8-byte value
    // at shift 1 pads to 9 bytes, which encode to 12 characters with no '='. Here lead is 2 and
    // tail is 0, so characters 2 to 11 are kept.
    const size_t lead = shift == 0 ? 0 : shift + 1;
    const size_t tail = padded.size() % 3 == 0 ? 0 : 1;
    // Nothing stable is left for a very short input; Add skips an empty result.
    if (text.size() <= lead + tail) return "";
    return text.substr(lead, text.size() - lead - tail);
}

}  // namespace

ValueGuard::ValueGuard(const std::vector<std::string>& values) { Add(values); }

void ValueGuard::Add(const std::vector<std::string>& values) {
    for (const auto& v : values) {
        // Values shorter than the minimum get no forms at all, so empty lines from
        // SecretFileValues vanish here.
        if (v.size() < kMinValueBytes) continue;
        forms_.push_back(v);
        // Both the encoder's spelling and its upper-case copy are pushed; when they are equal, the
        // sort and unique below drop the copy.
        std::string hex = base::hexEncode(v);
        forms_.push_back(hex);
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
        forms_.push_back(hex);
        for (size_t shift = 0; shift < 3; ++shift) {
            const std::string b64 = stableBase64(v, shift);
            if (b64.empty()) continue;
            forms_.push_back(b64);
            std::string urlSafe = b64;
            std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
            std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
            forms_.push_back(urlSafe);
        }
    }
    // The sort and dedup cover the forms from every Add call, not only this one.
    std::sort(forms_.begin(), forms_.end());
    forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

bool ValueGuard::Finds(std::string_view text) const {
    // The cost grows with the number of forms times the text length, and the first hit stops the
    // search.
    return std::any_of(forms_.begin(), forms_.end(),
                       [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

// For example, the line `TOKEN = "abcdefghij"` yields the whole trimmed line and abcdefghij. A
// line without "=" or ":" yields only itself.
std::vector<std::string> SecretFileValues(std::string_view content) {
    std::vector<std::string> values;
    for (const auto& line : base::splitLines(content)) {
        const std::string whole = base::trim(line);
        values.push_back(whole);
        // The value starts after the first "=" or ":", so in "a=b:c" it is "b:c".
        const size_t sep = whole.find_first_of("=:");
        if (sep == std::string::npos) continue;
        std::string value = base::trim(std::string_view(whole).substr(sep + 1));
        // Quotes are stripped only when the same quote character opens and closes the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::string WithholdSecretLines(std::string_view text, const ValueGuard& values) {
    std::set<int> flagged;
    // Scan numbers lines from 1, as this loop does, so its Line values match lineNo directly.
    for (const auto& f : Scan("check output", text)) flagged.insert(f.Line);
    std::string out;
    out.reserve(text.size());
    int lineNo = 0;
    size_t start = 0;
    // Using <= means a text ending in "\n" gets a final empty line, and the output keeps that
    // trailing newline.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // A guard that could not be built flags the text as a whole (line 0).
        const bool secret = flagged.contains(++lineNo) || flagged.contains(0) || values.Finds(line);
        out += secret ? kWithheldLine : line;
        // No newline is added after the last line, so the output has as many lines as the input.
        if (last) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace kov::secrets
