/*
 * Random identifiers and SHA-256 digests, both rendered by hexEncode as lowercase hex, two digits
 * per byte with the high nibble first.
 */
#include "base/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

namespace kov::base {

std::string hexEncode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string newID(std::string_view prefix) {
    unsigned char buf[6];
    // RAND_bytes returns 1 only on success; any other result aborts the process instead of handing
    // out an identifier that might repeat.
    if (RAND_bytes(buf, sizeof buf) != 1) {
        // Without a random source no identifier can be trusted to be unique.
        std::fputs("kov-mcp: no cryptographic random source\n", stderr);
        std::abort();
    }
    return std::string(prefix) + hexEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len receives the digest size, 32 bytes for SHA-256, which hexEncode turns into 64 digits.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace kov::base
