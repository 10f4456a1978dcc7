#include "patch/content.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/strings.hpp"

namespace kov::patch {

namespace {

enum class Matcher { exact, trailingBlanks, surroundingBlanks };
constexpr std::array kMatchers{Matcher::exact, Matcher::trailingBlanks, Matcher::surroundingBlanks};

std::string_view normalize(std::string_view s, Matcher m) {
    switch (m) {
        case Matcher::exact:
            return s;
        case Matcher::trailingBlanks:
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
            return s;
        case Matcher::surroundingBlanks:
            return base::trimSpace(s);
    }
    return s;
}

// Polynomial hashes modulo 2^61-1 over line identifiers, so that a candidate
// position is tested in constant time; a hash hit is confirmed line by line.
constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 0x1f3d5b79a1b2c3d5ULL % kMod;

__extension__ typedef unsigned __int128 Wide;

uint64_t mulMod(uint64_t a, uint64_t b) {
    Wide p = static_cast<Wide>(a) * b;
    uint64_t r = static_cast<uint64_t>(p & kMod) + static_cast<uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
}

uint64_t addMod(uint64_t a, uint64_t b) {
    uint64_t r = a + b;
    return r >= kMod ? r - kMod : r;
}

uint64_t weight(int64_t id) {
    uint64_t x = static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x % (kMod - 1) + 1;
}

// The file's lines indexed under each matcher, built when a matcher is
// first needed. Finding a block costs the positions of its rarest line that
// lie nearer to the wanted index than the match, not a scan of the file, so
// many hunks over a large file stay linear.
class LineIndex {
public:
    explicit LineIndex(const std::vector<std::string_view>& lines) : lines_(lines) {}

    int64_t find(const std::vector<std::string_view>& block, int64_t wanted, int64_t first) {
        const int64_t n = static_cast<int64_t>(lines_.size());
        const int64_t m = static_cast<int64_t>(block.size());
        if (first < 0) first = 0;
        if (m == 0 || m > n - first) return -1;
        for (size_t k = 0; k < kMatchers.size(); ++k) {
            int64_t at = findWith(table(k), kMatchers[k], block, wanted, first);
            if (at >= 0) return at;
        }
        return -1;
    }

private:
    struct Table {
        bool built = false;
        std::unordered_map<std::string_view, int64_t> ids;
        std::vector<int64_t> seq;        // identifier of each file line
        std::vector<int64_t> offsets;    // positions of identifier i: at[offsets[i] .. offsets[i+1])
        std::vector<int64_t> at;
        std::vector<uint64_t> prefix;    // prefix[i]: hash of seq[0 .. i)
    };

    Table& table(size_t k) {
        Table& t = tables_[k];
        if (!t.built) build(t, kMatchers[k]);
        return t;
    }

    void build(Table& t, Matcher m) {
        const size_t n = lines_.size();
        if (powers_.size() != n + 1) {
            powers_.assign(n + 1, 1);
            for (size_t i = 1; i <= n; ++i) powers_[i] = mulMod(powers_[i - 1], kBase);
        }
        t.seq.resize(n);
        t.prefix.assign(n + 1, 0);
        t.ids.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            auto [it, added] = t.ids.try_emplace(normalize(lines_[i], m), static_cast<int64_t>(t.ids.size()));
            t.seq[i] = it->second;
            t.prefix[i + 1] = addMod(mulMod(t.prefix[i], kBase), weight(it->second));
        }
        t.offsets.assign(t.ids.size() + 1, 0);
        for (int64_t id : t.seq) ++t.offsets[id + 1];
        for (size_t i = 1; i < t.offsets.size(); ++i) t.offsets[i] += t.offsets[i - 1];
        t.at.resize(n);
        std::vector<int64_t> fill(t.offsets.begin(), t.offsets.end() - 1);
        for (size_t i = 0; i < n; ++i) t.at[fill[t.seq[i]]++] = static_cast<int64_t>(i);
        t.built = true;
    }

    uint64_t windowHash(const Table& t, int64_t p, int64_t m) const {
        uint64_t head = mulMod(t.prefix[p], powers_[m]);
        return addMod(t.prefix[p + m], kMod - head);
    }

    int64_t findWith(const Table& t, Matcher matcher, const std::vector<std::string_view>& block, int64_t wanted,
                     int64_t first) const {
        const int64_t m = static_cast<int64_t>(block.size());
        const int64_t last = static_cast<int64_t>(lines_.size()) - m;
        std::vector<int64_t> ids(block.size());
        uint64_t hash = 0;
        size_t anchor = 0;
        int64_t anchorCount = -1;
        for (size_t j = 0; j < block.size(); ++j) {
            auto it = t.ids.find(normalize(block[j], matcher));
            if (it == t.ids.end()) return -1;  // a line the file does not have
            ids[j] = it->second;
            hash = addMod(mulMod(hash, kBase), weight(ids[j]));
            int64_t count = t.offsets[ids[j] + 1] - t.offsets[ids[j]];
            if (anchorCount < 0 || count < anchorCount) {
                anchor = j;
                anchorCount = count;
            }
        }
        // Candidate starts are the anchor line's positions shifted back by its
        // offset in the block, limited to [first, last].
        const int64_t shift = static_cast<int64_t>(anchor);
        const int64_t* begin = t.at.data() + t.offsets[ids[anchor]];
        const int64_t* end = t.at.data() + t.offsets[ids[anchor] + 1];
        const int64_t* lo = std::lower_bound(begin, end, first + shift);
        const int64_t* hi = std::upper_bound(lo, end, last + shift);
        if (lo >= hi) return -1;
        // Walk outwards from the wanted index, nearest first, the earlier
        // start winning a tie.
        const int64_t* right = std::lower_bound(lo, hi, wanted + shift);
        const int64_t* left = right;
        auto matches = [&](int64_t p) {
            if (windowHash(t, p, m) != hash) return false;
            return std::equal(ids.begin(), ids.end(), t.seq.begin() + p);
        };
        while (left > lo || right < hi) {
            bool takeLeft = left > lo;
            if (takeLeft && right < hi) takeLeft = wanted - (left[-1] - shift) <= (*right - shift) - wanted;
            int64_t p = takeLeft ? *--left - shift : *right++ - shift;
            if (matches(p)) return p;
        }
        return -1;
    }

    const std::vector<std::string_view>& lines_;
    std::vector<uint64_t> powers_;
    std::array<Table, 3> tables_;
};

std::vector<std::string_view> splitContent(std::string_view content, bool endsWithNewline) {
    std::vector<std::string_view> lines = base::split(content, '\n');
    if (endsWithNewline) lines.pop_back();
    return lines;
}

std::vector<std::string_view> oldBlockOf(const Hunk& h) {
    std::vector<std::string_view> out;
    for (std::string_view line : h.Lines) {
        if (line.empty()) out.emplace_back();
        else if (line[0] == ' ' || line[0] == '-') out.push_back(line.substr(1));
    }
    return out;
}

std::vector<std::string_view> newBlockOf(const Hunk& h) {
    std::vector<std::string_view> out;
    for (std::string_view line : h.Lines) {
        if (line.empty()) out.emplace_back();
        else if (line[0] == ' ' || line[0] == '+') out.push_back(line.substr(1));
    }
    return out;
}

}  // namespace

int64_t locate(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& block, int64_t wanted,
               int64_t first) {
    LineIndex index(lines);
    return index.find(block, wanted, first);
}

Result<std::string> ApplyContent(std::string_view content, const std::vector<Hunk>& hunks) {
    const bool endsWithNewline = content.empty() || content.back() == '\n';
    const std::vector<std::string_view> lines = splitContent(content, endsWithNewline);
    const int64_t n = static_cast<int64_t>(lines.size());
    LineIndex index(lines);

    // Hunks apply in file order, so everything before the floor is final:
    // the result so far lives in `out` (its size is the floor) and the file
    // from there on is still lines[rest ..]. An index i at or past the floor
    // of the patched file is lines[rest + i - floor].
    std::vector<std::string_view> out;
    out.reserve(lines.size());
    int64_t rest = 0;
    int64_t offset = 0;  // lines added by earlier hunks, net

    auto keepOriginalUpTo = [&](int64_t end) {
        out.insert(out.end(), lines.begin() + rest, lines.begin() + end);
        rest = end;
    };

    for (size_t k = 0; k < hunks.size(); ++k) {
        const Hunk& h = hunks[k];
        const int64_t floor = static_cast<int64_t>(out.size());
        const auto oldBlock = oldBlockOf(h);
        if (!oldBlock.empty()) {
            const int64_t wanted = h.OldStart + offset - 1;
            const int64_t at = index.find(oldBlock, wanted - floor + rest, rest);
            if (at < 0) return errorf("hunk {} does not match the file content", k + 1);
            keepOriginalUpTo(at);
            const size_t before = out.size();
            int64_t cursor = at;
            for (std::string_view line : h.Lines) {
                if (line.empty() || line[0] == ' ') out.push_back(lines[cursor++]);
                else if (line[0] == '-') ++cursor;
                else if (line[0] == '+') out.push_back(line.substr(1));
            }
            rest = cursor;
            offset += static_cast<int64_t>(out.size() - before) - static_cast<int64_t>(oldBlock.size());
        } else {
            const auto added = newBlockOf(h);
            const int64_t start = h.OldStart == 0 ? 0 : h.OldStart + offset;
            const int64_t total = floor + (n - rest);
            const int64_t insertAt = floor > start ? floor : std::min(start, total);
            keepOriginalUpTo(rest + (insertAt - floor));
            out.insert(out.end(), added.begin(), added.end());
            offset += static_cast<int64_t>(added.size());
        }
    }
    keepOriginalUpTo(n);

    size_t size = out.size();
    for (auto line : out) size += line.size();
    std::string result;
    result.reserve(size);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) result += '\n';
        result += out[i];
    }
    if (endsWithNewline && !out.empty()) result += '\n';
    return result;
}

}  // namespace kov::patch
