// Codex: rollout-*.jsonl files under ~/.codex/sessions. A session_meta line
// names the working directory, a turn_context line the directory and model
// of the turns that follow, and a token_count event carries one call's usage.
#include <fcntl.h>

#include <iterator>
#include <string>

#include "base/files.hpp"
#include "meter/lines.hpp"
#include "meter/meter.hpp"
#include "meter/ondemand.hpp"
#include "meter/walk.hpp"

namespace kov::meter {

namespace {

using json::Got;
namespace od = json::od;

// One rollout file's result. usages keeps the order of the file's lines. skipped counts the lines
// that were too long or that mattered and could not be read.
struct FileScan {
    std::vector<Usage> usages;
    int64_t skipped = 0;
};

// The counters of info.last_token_usage. The reasoning count is read to check
// the line's shape; it enters no figure.
Got readTokens(od::value& info, int64_t& in, int64_t& cached, int64_t& out, int64_t& reasoning) {
    od::object infoObj;
    if (auto e = info.get_object().get(infoObj)) return json::fromError(e);
    od::value last;
    bool hasLast;
    // With no last_token_usage the counters keep the caller's zeros and the result is Ok, so a
    // token_count line without it is still recorded as a usage of all zeros.
    if (Got g = json::field(infoObj, "last_token_usage", last, hasLast); g != Got::Ok || !hasLast) return g;
    od::object u;
    if (auto e = last.get_object().get(u)) return json::fromError(e);
    Got g = json::count(u, "input_tokens", in);
    g = json::worst(g, json::count(u, "cached_input_tokens", cached));
    g = json::worst(g, json::count(u, "output_tokens", out));
    return json::worst(g, json::count(u, "reasoning_output_tokens", reasoning));
}

// cwd_ and model_ are carried from line to line, so lines must reach line() in file order. A
// token_count is credited to the directory and model of the latest session_meta or turn_context
// line above it.
class CodexFile {
public:
    CodexFile(const std::string& path, const Window& w, od::parser& parser) : path_(path), w_(w), parser_(parser) {}

    FileScan scan() {
        // Line numbers count every physical line, skipped ones too.
        out_.skipped = forEachLine(path_, kFirstBuffer, kMaxLine, [&](std::string_view line, size_t number) {
            return this->line(line, number) == Got::Broken;
        });
        return std::move(out_);
    }

private:
    Got line(std::string_view line, size_t number) {
        // Lines of other types (most bytes: the turns' items) are only
        // checked to be JSON.
        if (line.find("\"session_meta\"") == std::string_view::npos &&
            line.find("\"turn_context\"") == std::string_view::npos &&
            line.find("\"token_count\"") == std::string_view::npos)
            return json::isObjectLine(parser_, line) ? Got::Ok : Got::Broken;
        od::document doc;
        if (parser_.iterate(line.data(), line.size(), line.size() + kLinePadding).get(doc)) return Got::Broken;
        od::object obj;
        if (doc.get_object().get(obj)) return Got::Broken;
        std::string_view type;
        if (json::text(obj, "type", type) != Got::Ok) return Got::Broken;
        // Usage comes in event_msg lines. The payload's own type says whether a line is a
        // token_count.
        if (type != "session_meta" && type != "turn_context" && type != "event_msg") return Got::Ok;

        od::object payload;
        bool hasPayload;
        {
            od::value v;
            if (json::field(obj, "payload", v, hasPayload) != Got::Ok) return Got::Broken;
            // A payload that is present but not an object makes the line Broken. A missing payload
            // leaves cwd, model and kind empty.
            if (hasPayload && v.get_object().get(payload)) return Got::Broken;
        }
        std::string_view cwd, model, kind;
        if (hasPayload && (json::text(payload, "cwd", cwd) != Got::Ok || json::text(payload, "model", model) != Got::Ok ||
                           json::text(payload, "type", kind) != Got::Ok))
            return Got::Broken;

        od::value info;
        bool hasInfo = false;
        int64_t in = 0, cached = 0, out = 0, reasoning = 0;
        if (hasPayload) {
            if (json::field(payload, "info", info, hasInfo) != Got::Ok) return Got::Broken;
            if (hasInfo && readTokens(info, in, cached, out, reasoning) != Got::Ok) return Got::Broken;
            // The input count includes the cached part; less input than
            // cache is no usage Codex could have had.
            if (cached > in) return Got::Broken;
        }

        if (type == "session_meta") {
            // session_meta replaces cwd_ even with an empty value. turn_context keeps the earlier
            // directory when it names none, but always replaces the model.
            cwd_ = cwd;
            return Got::Ok;
        }
        if (type == "turn_context") {
            if (!cwd.empty()) cwd_ = cwd;
            model_ = model;
            return Got::Ok;
        }
        if (kind != "token_count" || !hasInfo) return Got::Ok;
        std::string_view stamp;
        Nanos ts;
        if (json::text(obj, "timestamp", stamp) != Got::Ok || !ParseTime(stamp, ts)) return Got::Broken;
        // The window is tested against the directory carried in cwd_, not against any cwd field on
        // this line.
        if (!w_.contains(ts) || !w_.relevantCwd(cwd_)) return Got::Ok;
        // The id "path#line" is unique per physical line, so these usages need no merging by id.
        // Input is stored without the cached part: in 1000 with cached 800 gives 200 input and 800
        // cache reads, with cache writes fixed at 0.
        out_.usages.push_back(Usage{path_ + "#" + std::to_string(number), model_, ts, in - cached, out, cached, 0,
                                    path_});
        return Got::Ok;
    }

    const std::string& path_;
    const Window& w_;
    od::parser& parser_;
    FileScan out_;
    std::string cwd_;
    std::string model_;
};

}  // namespace

// Each file gets its own parser and writes only its own slot in perFile. The merge below walks
// perFile in the order of files, so the result keeps that order.
kov::Result<Scan> Codex(const std::string& home, const Window& w) {
    const auto files = findLogs(base::joinPath(home, ".codex/sessions"), w.From, [](std::string_view n) {
        return n.starts_with("rollout-") && n.ends_with(".jsonl");
    });
    std::vector<FileScan> perFile(files.size());
    forEachFile<od::parser>(
        files.size(), [] { return od::parser(kMaxLine + kLinePadding); },
        [&](od::parser& parser, size_t i) { perFile[i] = CodexFile(files[i], w, parser).scan(); });
    Scan out;
    for (FileScan& f : perFile) {
        std::move(f.usages.begin(), f.usages.end(), std::back_inserter(out.Usages));
        out.Skipped += f.skipped;
    }
    return out;
}

}  // namespace kov::meter
