/*
 * Builds the rank table from its text form. Load decodes each line's base64 token into one shared
 * arena, then checks that ranks and tokens are unique and that every single byte is present. After
 * that it sizes the hash slots and filter and fills them through insert, together with the direct
 * tables for one- and two-byte keys. Slots hold arena offsets rather than pointers, so the arena
 * may grow while lines are being read.
 */
#include "tokens/ranks.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

namespace kov::tokens {
namespace {

// Longest token the slot layout can hold, and the arena size its offsets reach.
constexpr size_t kMaxTokenLength = 255;
// 2^24 bytes, the most a 24-bit slot offset can address.
constexpr size_t kMaxArena = size_t(1) << 24;
// Ranks index per-rank arrays while merging, so they must stay small.
constexpr uint32_t kMaxRank = (uint32_t(1) << 24) - 1;

// Maps a base64 character to its six-bit value; -1 for anything outside the alphabet.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with "=" padding to a multiple of four characters.
bool decodeBase64(std::string_view in, std::string& out) {
    out.clear();
    if (in.empty() || in.size() % 4 != 0) return false;
    size_t pad = 0;
    // For example "QQ==" has pad 2: it decodes to 0x41 0x00 0x00, and the resize keeps only "A".
    if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        int v;
        // "=" is accepted only in the trailing pad positions and adds zero bits there.
        if (i >= in.size() - pad) {
            if (in[i] != '=') return false;
            v = 0;
        } else {
            v = base64Value(in[i]);
            if (v < 0) return false;
        }
        acc = (acc << 6) | uint32_t(v);
        if (i % 4 == 3) {
            out.push_back(char(acc >> 16));
            out.push_back(char(acc >> 8));
            out.push_back(char(acc));
            acc = 0;
        }
    }
    out.resize(out.size() - pad);
    return true;
}

}  // namespace

Result<Ranks> Ranks::Load(std::string_view text) {
    struct Entry {
        uint32_t offset;
        uint32_t len;
        uint32_t rank;
    };
    Ranks r;
    std::vector<Entry> entries;
    std::string token;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline. Blank lines still advance lineNo, so errors name the
        // real line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return errorf("line {}: want \"BASE64 RANK\"", lineNo);
        if (!decodeBase64(line.substr(0, sp), token)) return errorf("line {}: invalid base64", lineNo);
        std::string_view num = line.substr(sp + 1);
        uint32_t rank = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), rank);
        // The rank must be the whole rest of the line and fit kMaxRank; "12x" or "-1" fail here.
        if (ec != std::errc() || end != num.data() + num.size() || rank > kMaxRank) {
            return errorf("line {}: invalid rank", lineNo);
        }
        if (token.size() > kMaxTokenLength) return errorf("line {}: token longer than {} bytes", lineNo, kMaxTokenLength);
        // The check uses the arena's size before this token is appended, so every offset stays
        // within 24 bits.
        if (r.arena_.size() + token.size() > kMaxArena) return errorf("line {}: table too large", lineNo);
        entries.push_back({uint32_t(r.arena_.size()), uint32_t(token.size()), rank});
        r.arena_ += token;
    }
    if (entries.empty()) return errorf("no tokens");
    uint32_t maxRank = 0;
    for (const Entry& e : entries) maxRank = std::max(maxRank, e.rank);
    // Ranks may have gaps; a gap keeps kNoRank in slotOfRank_, so token() returns empty for it.
    std::vector<bool> seen(size_t(maxRank) + 1);
    for (const Entry& e : entries) {
        if (seen[e.rank]) return errorf("rank {} given twice", e.rank);
        seen[e.rank] = true;
    }
    r.rankLimit_ = uint32_t(seen.size());
    r.slotOfRank_.assign(seen.size(), kNoRank);

    // A load factor under one half keeps probe sequences short.
    size_t slots = std::bit_ceil(entries.size() * 2 + entries.size() / 2);
    r.slots_ = BlockArray<Slot>(slots);
    std::fill(r.slots_.data(), r.slots_.data() + slots, Slot{});
    // Eight filter bits per slot, about twenty per key: a miss passes the
    // filter one time in twenty.
    r.filter_.assign(std::max<size_t>(slots / 8, 1), 0);
    r.filterMask_ = r.filter_.size() - 1;
    r.pairRanks_.assign(size_t(1) << 16, kNoRank);
    std::fill(std::begin(r.byteRanks_), std::end(r.byteRanks_), kNoRank);
    r.mask_ = slots - 1;
    // With 256 slots the shift is 56, so h >> shift_ takes the hash's top eight bits as the home
    // slot.
    r.shift_ = 64 - unsigned(std::countr_zero(slots));
    for (const Entry& e : entries) {
        std::string_view key(r.arena_.data() + e.offset, e.len);
        r.maxLen_ = std::max<size_t>(r.maxLen_, e.len);
        // Probes the slots filled so far, so a second copy of the same bytes is rejected.
        if (r.findInTable(key.data(), key.size()) != kNoRank) return errorf("duplicate token with rank {}", e.rank);
        r.slotOfRank_[e.rank] = uint32_t(r.insert(key, e.rank, e.offset));
        // One- and two-byte keys also go into direct arrays; find() answers them without hashing.
        if (key.size() == 1) r.byteRanks_[uint8_t(key[0])] = e.rank;
        if (key.size() == 2) r.pairRanks_[uint8_t(key[0]) | uint8_t(key[1]) << 8] = e.rank;
    }
    r.count_ = entries.size();
    // Guarantees that merging can always fall back to single-byte tokens.
    for (int b = 0; b < 256; ++b) {
        if (r.byteRanks_[b] == kNoRank) return errorf("no token for the single byte 0x{:02x}", b);
    }
    return r;
}

size_t Ranks::insert(std::string_view key, uint32_t rank, uint32_t offset) {
    uint64_t head = loadHead(key.data(), key.size());
    uint64_t h = hashOf(head, key.data(), key.size());
    // Sets the same filter bit that findInTable tests before probing.
    filter_[(h >> 6) & filterMask_] |= uint64_t(1) << (h & 63);
    size_t i = h >> shift_;
    while (slots_[i].rank != kNoRank) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.head = head;
    s.rank = rank;
    s.offset = offset;
    s.len = uint32_t(key.size());
    return i;
}

}  // namespace kov::tokens
