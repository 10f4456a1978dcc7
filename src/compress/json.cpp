/*
 * Turns a failure or a whole result into a JSON object; a failure writes only its non-empty
 * fields, and a result nests each of its failures that way, in order.
 */
#include "compress/json.hpp"

namespace kov::compress {

base::Json toJson(const Failure& f) {
    base::Json j = base::Json::object();
    if (!f.Test.empty()) j["test"] = f.Test;
    if (!f.File.empty()) j["file"] = f.File;
    if (f.Line != 0) j["line"] = f.Line;
    if (!f.Msg.empty()) j["msg"] = f.Msg;
    return j;
}

base::Json toJson(const Result& r) {
    base::Json failures = base::Json::array();
    for (const auto& f : r.Failures) failures.push_back(toJson(f));
    base::Json j;
    j["runner"] = r.Runner;
    j["summary"] = r.Summary;
    j["failures"] = std::move(failures);
    j["warnings"] = r.Warnings;
    j["build_failed"] = r.BuildFailed;
    j["parsed"] = r.Parsed;
    // The stop reason is written only when the result is incomplete.
    if (!r.Complete) j["stopped"] = r.Stopped;
    j["grouped"] = r.Grouped;
    j["tail"] = r.Tail;
    return j;
}

}  // namespace kov::compress
