// Values that must never leave the machine in any of the usual spellings:
// the credentials of the server's environment that checks are not given.
// Model-written code can print them from a failing test in plain text,
// base64 or hex; the guard knows every one of those forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kov::secrets {

class ValueGuard {
public:
    ValueGuard() = default;
    // Values shorter than kMinValueBytes are left out: too short to tell from
    // ordinary text.
    explicit ValueGuard(const std::vector<std::string>& values);
    // Guards these values too.
    void Add(const std::vector<std::string>& values);

    // Whether the text holds one of the values as it is, in base64 (standard
    // or URL-safe alphabet, starting at any of the three byte alignments a
    // value can have inside a longer encoded text) or in hex (either case).
    bool Finds(std::string_view text) const;
    bool empty() const { return forms_.empty(); }

    static constexpr size_t kMinValueBytes = 8;

private:
    std::vector<std::string> forms_;
};

// What to guard of a file under the secret masks: each line, and the value
// of each assignment (after the first "=" or ":", without blanks and quotes),
// so that a test printing the file or one entry of it is caught.
std::vector<std::string> SecretFileValues(std::string_view content);

// What may be shown of a text that a check printed: every line that looks
// like a credential (Scan) or holds one of the guarded values is replaced by
// kWithheldLine.
std::string WithholdSecretLines(std::string_view text, const ValueGuard& values);

inline constexpr std::string_view kWithheldLine = "[line withheld: it looks like a secret]";

}  // namespace kov::secrets
