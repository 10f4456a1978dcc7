/*
 * Reads session log trees a second time by a direct reading of the meter's rules, giving the
 * differential test its expected values. ClaudeCode decodes each line of matching project files
 * under Decoder's rules and keeps the last usage per message id in first-seen order. It also pairs
 * each Read tool_use with a later tool_result in the same file to count that result's tokens.
 * Codex emits one usage per token_count event, carrying cwd and model forward from earlier lines
 * of the same file. Both skip files modified before the window and lines longer than kMaxLine.
 */
#include "reference.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tokens/tokens.hpp"

namespace kov::meter::reference {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Decoding a key the way a decoder into a fixed record does: missing or null
// is the zero value, another type fails the whole record.
struct Decoder {
    // Once false it stays false; the caller checks it after all keys of a record are read and
    // drops the whole record.
    bool ok = true;
    std::string str(const json& obj, const char* key) {
        if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
        // The comma expression clears ok and still returns the zero value.
        if (!obj[key].is_string()) return ok = false, "";
        return obj[key].get<std::string>();
    }
    int64_t num(const json& obj, const char* key) {
        if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return 0;
        // Only JSON integers pass, so a float or a string such as "lots" fails the record.
        if (!obj[key].is_number_integer()) return ok = false, 0;
        return obj[key].get<int64_t>();
    }
    // The pointer refers into obj, so it is valid only while obj lives.
    const json* object(const json& obj, const char* key) {
        if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return nullptr;
        if (!obj[key].is_object()) return ok = false, nullptr;
        return &obj[key];
    }
};

struct Block {
    std::string type, name, id, toolUseID, text;
    // Kept as raw JSON: input is checked later for a file_path, content is turned into result
    // text.
    json input, content;
};

// A JSON value as a list of content blocks, or none when it is not one.
std::optional<std::vector<Block>> blocks(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<Block> out;
    for (const json& e : v) {
        // A null entry becomes an all-empty block instead of failing the list.
        if (e.is_null()) {
            out.emplace_back();
            continue;
        }
        // Any other non-object entry rejects the whole list.
        if (!e.is_object()) return std::nullopt;
        Decoder d;
        Block b{d.str(e, "type"), d.str(e, "name"), d.str(e, "id"), d.str(e, "tool_use_id"), d.str(e, "text"),
                e.value("input", json()), e.value("content", json())};
        // A wrongly typed field in any one block, such as a numeric text, rejects the entire list.
        if (!d.ok) return std::nullopt;
        out.push_back(std::move(b));
    }
    return out;
}

bool parseTime(const std::string& s, Nanos& out) {
    int y, mo, d, h, mi, se, n = 0;
    // %n records how many characters the date and time consumed; it must be exactly 19, and at
    // least one more character (the zone) must follow. "2025-06-01T10:00:00Z" passes, but a space
    // in place of T stops the scan.
    if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &n) != 6 ||
        n != 19)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = se;
    // The fields are taken as UTC.
    const time_t secs = timegm(&tm);
    // timegm normalises out-of-range fields; a real time comes back unchanged.
    if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi ||
        tm.tm_sec != se)
        return false;
    size_t i = 19;
    std::string frac;
    // A dot must be followed by at least one digit; the fraction may have any length.
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) frac += s[i];
        if (frac.empty()) return false;
    }
    // Padded or cut to nine digits: ".5" becomes 500000000 ns and ".1234567891" becomes 123456789.
    frac = (frac + "000000000").substr(0, 9);
    long offset = 0;
    const std::string zone = s.substr(i);
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && isdigit(zone[1]) &&
               isdigit(zone[2]) && isdigit(zone[4]) && isdigit(zone[5])) {
        const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
        if (oh > 23 || om > 59) return false;
        // Positive for zones ahead of UTC, and subtracted below: "10:00:00+02:00" gives 08:00:00
        // UTC.
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    // Whole seconds in UTC scaled to nanoseconds, plus the fraction.
    out = (static_cast<Nanos>(secs) - offset) * 1'000'000'000 + std::stoll(frac);
    return true;
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<std::string> out;
    // A file that cannot be opened reads as empty and gives no lines.
    std::string all = ss.str(), cur;
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(start, nl - start);
        // One trailing carriage return is dropped. A final newline gives no empty last line,
        // because the loop stops at the end of the text; empty lines in the middle are kept.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

// Regular files under dir (links not followed), names in byte order, depth first.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // Errors are ignored, so an unreadable directory contributes nothing.
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& p : entries) {
        // symlink_status does not follow links, so a link is neither a directory nor a regular
        // file and is skipped.
        const auto st = fs::symlink_status(p, ec);
        if (fs::is_directory(st)) walk(p, out);
        else if (fs::is_regular_file(st)) out.push_back(p);
    }
}

bool modifiedBefore(const fs::path& p, Nanos from) {
    struct stat st;
    // A file that cannot be stat'ed counts as not old and is read.
    if (::stat(p.c_str(), &st) != 0) return false;
    return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec < from;
}

std::string resultText(const json& content) {
    // A plain string is the text itself; a list contributes its text blocks joined with no
    // separator; anything else gives empty text.
    if (content.is_string()) return content.get<std::string>();
    auto bs = blocks(content);
    if (!bs) return "";
    std::string out;
    for (const Block& b : *bs)
        if (b.type == "text") out += b.text;
    return out;
}

}  // namespace

Claude ClaudeCode(const std::string& home, const Window& w) {
    Claude out;
    const fs::path root = fs::path(home) / ".claude" / "projects";
    std::error_code ec;
    // No projects directory gives an empty result, not an error.
    if (!fs::exists(root, ec)) return out;
    const std::string encoded = EncodeProject(w.Repo);
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        // A directory is kept when its name is a prefix of the encoded repository or starts with
        // it; the check runs in both directions.
        if (fs::is_directory(fs::symlink_status(e.path(), ec)) &&
            (encoded.rfind(name, 0) == 0 || name.rfind(encoded, 0) == 0))
            dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    // byID keeps the last usage seen for each id, while order remembers where each id first
    // appeared.
    std::map<std::string, Usage> byID;
    std::vector<std::string> order;
    for (const auto& dir : dirs) {
        std::vector<fs::path> files;
        walk(dir, files);
        for (const auto& file : files) {
            const std::string path = file.string();
            // Only .jsonl files are read.
            if (!path.ends_with(".jsonl") || modifiedBefore(file, w.From)) continue;
            // Pending reads are per file: a tool_use id maps to its record's time and file path,
            // so results in another file never match.
            std::map<std::string, std::pair<Nanos, std::string>> pending;
            for (const std::string& line : lines(path)) {
                if (line.size() > kMaxLine) continue;
                json j = json::parse(line, nullptr, false);
                if (j.is_discarded() || !j.is_object()) continue;
                Decoder d;
                const std::string type = d.str(j, "type"), stamp = d.str(j, "timestamp"), cwd = d.str(j, "cwd");
                const json* msg = d.object(j, "message");
                // A missing message reads as an empty object, so the keys below decode to their
                // zero values.
                const json empty = json::object();
                const json& m = msg ? *msg : empty;
                const std::string id = d.str(m, "id"), model = d.str(m, "model");
                const json* usage = d.object(m, "usage");
                int64_t c[4] = {};
                std::vector<std::array<int64_t, 4>> iters;
                if (usage) {
                    const char* keys[4] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                           "cache_creation_input_tokens"};
                    for (int k = 0; k < 4; ++k) c[k] = d.num(*usage, keys[k]);
                    if (usage->contains("iterations") && !(*usage)["iterations"].is_null()) {
                        // A non-array iterations value, or an element that is neither null nor an
                        // object, fails the record.
                        if (!(*usage)["iterations"].is_array()) d.ok = false;
                        else
                            for (const json& it : (*usage)["iterations"]) {
                                std::array<int64_t, 4> one{};
                                if (!it.is_null() && !it.is_object()) d.ok = false;
                                else
                                    for (int k = 0; k < 4; ++k) one[k] = d.num(it, keys[k]);
                                iters.push_back(one);
                            }
                    }
                }
                if (!d.ok) continue;
                Nanos ts;
                // An unparseable timestamp drops the line, tool results on user lines included.
                if (!parseTime(stamp, ts)) continue;
                // Content that is not a valid block list gives no blocks, but the usage itself
                // still counts.
                auto bs = blocks(m.value("content", json())).value_or(std::vector<Block>{});

                // User lines are not checked against the window or cwd. A Read takes the time and
                // path of its tool_use, and its token count comes from the result text.
                if (type == "user") {
                    for (const Block& b : bs) {
                        auto it = pending.find(b.toolUseID);
                        if (it == pending.end() || b.type != "tool_result") continue;
                        out.reads.push_back(Read{b.toolUseID, it->second.first, it->second.second,
                                                 static_cast<int64_t>(tokens::Count(resultText(b.content)))});
                        // Erased so a second result with the same id is not counted again.
                        pending.erase(it);
                    }
                    continue;
                }
                if (type != "assistant" || !w.contains(ts) || !w.relevantCwd(cwd)) continue;
                if (model == "<synthetic>" || id.empty()) continue;
                // When top-level output is zero and iterations exist, all four counts become the
                // iteration sums: iterations of (3 in, 5 out) and (2 in, 7 out) give 5 in and 12
                // out.
                if (c[1] == 0 && !iters.empty()) {
                    for (int k = 0; k < 4; ++k) {
                        c[k] = 0;
                        for (const auto& one : iters) c[k] += one[k];
                    }
                }
                if (!byID.contains(id)) order.push_back(id);
                // A later record with the same id replaces the earlier one, including its time and
                // path, but keeps the first position.
                byID[id] = Usage{id, model, ts, c[0], c[1], c[2], c[3], path};
                for (const Block& b : bs) {
                    // Reads are registered only from assistant records that passed every filter
                    // above, and only for Read tools with an object input.
                    if (b.type != "tool_use" || b.name != "Read" || !b.input.is_object()) continue;
                    Decoder di;
                    const std::string fp = di.str(b.input, "file_path");
                    // A mistyped or empty file_path registers nothing.
                    if (di.ok && !fp.empty()) pending[b.id] = {ts, fp};
                }
            }
        }
    }
    for (const auto& id : order) out.usages.push_back(byID[id]);
    return out;
}

std::vector<Usage> Codex(const std::string& home, const Window& w) {
    std::vector<Usage> out;
    std::vector<fs::path> files;
    const fs::path root = fs::path(home) / ".codex" / "sessions";
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    walk(root, files);
    for (const auto& file : files) {
        const std::string name = file.filename().string(), path = file.string();
        // Only files named rollout-*.jsonl are read.
        if (!name.starts_with("rollout-") || !name.ends_with(".jsonl") || modifiedBefore(file, w.From)) continue;
        // cwd and model carry forward from earlier lines and start empty for each file.
        std::string cwd, model;
        // Counts every physical line, skipped ones included, so the usage id path#n names the line
        // it came from.
        int64_t number = 0;
        for (const std::string& line : lines(path)) {
            ++number;
            if (line.size() > kMaxLine) continue;
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            Decoder d;
            const std::string type = d.str(j, "type"), stamp = d.str(j, "timestamp");
            const json* p = d.object(j, "payload");
            const json empty = json::object();
            const json& pl = p ? *p : empty;
            const std::string pcwd = d.str(pl, "cwd"), pmodel = d.str(pl, "model"), ptype = d.str(pl, "type");
            const json* info = d.object(pl, "info");
            const json* last = info ? d.object(*info, "last_token_usage") : nullptr;
            int64_t in = 0, cached = 0, outTok = 0;
            if (last) {
                in = d.num(*last, "input_tokens"), cached = d.num(*last, "cached_input_tokens");
                outTok = d.num(*last, "output_tokens");
                // Read only so that a wrongly typed value fails the line; the value itself is not
                // used.
                d.num(*last, "reasoning_output_tokens");
            }
            if (!d.ok) continue;
            if (type == "session_meta") {
                // session_meta sets cwd even to empty, while turn_context below changes cwd only
                // when it gives one but always replaces the model.
                cwd = pcwd;
            } else if (type == "turn_context") {
                if (!pcwd.empty()) cwd = pcwd;
                model = pmodel;
            } else if (type == "event_msg" && ptype == "token_count" && info) {
                Nanos ts;
                if (!parseTime(stamp, ts) || !w.contains(ts) || !w.relevantCwd(cwd)) continue;
                // Input excludes cached tokens: 1000 input with 400 cached gives 600 input and 400
                // cache reads, with cache creation always 0.
                out.push_back(Usage{path + "#" + std::to_string(number), model, ts, in - cached, outTok, cached, 0,
                                    path});
            }
        }
    }
    return out;
}

}  // namespace kov::meter::reference
