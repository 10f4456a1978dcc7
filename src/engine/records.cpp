/*
 * Turns the engine's reply records into JSON for the tool server, and reads a stored delegation
 * reply back. Each toJson always writes a few identity keys and leaves the rest out when they are
 * empty, zero or absent. DelegateReply::fromJson inverts DelegateReply::toJson: an optional list
 * written as [] comes back engaged and empty, a missing one stays absent, and counts that were
 * left out read back as 0. The file-local list helper builds every JSON string array here.
 */
#include "engine/records.hpp"

namespace kov::engine {

using base::Json;

namespace {

// An empty vector gives [], not null; CheckReply::toJson wraps this when it wants null for an
// empty list.
Json list(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

}  // namespace

// Only repo and status are always written. The optional lists are written whenever engaged, so an
// engaged empty BaseFailures gives "base_failures": [], which fromJson tells apart from a missing
// key.
Json DelegateReply::toJson() const {
    Json j;
    j["repo"] = Repo;
    j["status"] = Status;
    if (!ChangeID.empty()) j["change_id"] = ChangeID;
    if (Belief) j["belief"] = base::roundTo(*Belief, 3);
    if (Q) j["q"] = base::roundTo(*Q, 3);
    if (QStar) j["q_star"] = base::roundTo(*QStar, 3);
    if (!FilesChanged.empty()) j["files_changed"] = list(FilesChanged);
    if (!DiffPreview.empty()) j["diff_preview"] = DiffPreview;
    if (!DiffPath.empty()) j["diff_path"] = DiffPath;
    if (!CheckSummary.empty()) j["check_summary"] = CheckSummary;
    if (BaseFailures) j["base_failures"] = list(*BaseFailures);
    if (MoreBaseFailures != 0) j["more_base_failures"] = MoreBaseFailures;
    if (NewFailures) j["new_failures"] = list(*NewFailures);
    if (MoreNewFailures != 0) j["more_new_failures"] = MoreNewFailures;
    if (Fixed) j["fixed"] = list(*Fixed);
    if (MoreFixed != 0) j["more_fixed"] = MoreFixed;
    if (!AllowedFailures.empty()) j["allowed_failures"] = list(AllowedFailures);
    if (MoreAllowedFailures != 0) j["more_allowed_failures"] = MoreAllowedFailures;
    if (!AllowedCases.empty()) j["allowed_cases"] = list(AllowedCases);
    if (!DecidedBy.empty()) j["decided_by"] = DecidedBy;
    if (CostGonkaUSD) j["cost_gonka_usd"] = base::roundTo(*CostGonkaUSD, 6);
    if (EstSavingUSD) j["est_saving_usd"] = base::roundTo(*EstSavingUSD, 6);
    // The field holds JSON text, a number or null, and goes in as a JSON value rather than a
    // quoted string; parse is called with exceptions turned off.
    if (!EstSavingKData.empty()) j["est_saving_k_data"] = Json::parse(EstSavingKData, nullptr, false);
    // Written only when true; fromJson treats a missing key as false.
    if (Explore) j["explore"] = true;
    if (Evidence) j["evidence"] = calib::ToJson(*Evidence);
    if (!Reason.empty()) j["reason"] = Reason;
    return j;
}

std::optional<DelegateReply> DelegateReply::fromJson(const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    // With exceptions off, text that does not parse yields a non-object and is rejected here, as
    // is an object with no status.
    if (!j.is_object() || !j.contains("status")) return std::nullopt;
    // A missing key or a non-array gives an empty list, and non-string elements are skipped, so
    // ["a", 3] reads as {"a"}.
    auto strings = [&](const char* key) {
        std::vector<std::string> out;
        if (auto it = j.find(key); it != j.end() && it->is_array()) {
            for (const auto& v : *it) {
                if (v.is_string()) out.push_back(v.get<std::string>());
            }
        }
        return out;
    };
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto text_ = [&](const char* key) { return j.value(key, ""); };
    // Only integer values count; 2.0 or a missing key reads as 0, matching toJson, which leaves
    // zero counts out.
    auto count = [&](const char* key) -> int64_t {
        auto it = j.find(key);
        return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    DelegateReply r;
    r.Repo = text_("repo");
    r.Status = text_("status");
    r.ChangeID = text_("change_id");
    r.Belief = number("belief");
    r.Q = number("q");
    r.QStar = number("q_star");
    r.FilesChanged = strings("files_changed");
    r.DiffPreview = text_("diff_preview");
    r.DiffPath = text_("diff_path");
    r.CheckSummary = text_("check_summary");
    // Set only when the key is present, so an absent list stays nullopt and a stored [] becomes an
    // engaged empty vector.
    if (j.contains("base_failures")) r.BaseFailures = strings("base_failures");
    if (j.contains("new_failures")) r.NewFailures = strings("new_failures");
    if (j.contains("fixed")) r.Fixed = strings("fixed");
    r.AllowedFailures = strings("allowed_failures");
    r.MoreBaseFailures = count("more_base_failures");
    r.MoreNewFailures = count("more_new_failures");
    r.MoreFixed = count("more_fixed");
    r.MoreAllowedFailures = count("more_allowed_failures");
    r.AllowedCases = strings("allowed_cases");
    r.DecidedBy = text_("decided_by");
    r.CostGonkaUSD = number("cost_gonka_usd");
    r.EstSavingUSD = number("est_saving_usd");
    // Whatever JSON value is stored is written back as text, so a stored null comes back as
    // "null".
    if (auto it = j.find("est_saving_k_data"); it != j.end()) r.EstSavingKData = base::writeJson(*it);
    r.Explore = j.value("explore", false);
    if (auto it = j.find("evidence"); it != j.end()) r.Evidence = calib::EvidenceFromJson(*it);
    r.Reason = text_("reason");
    return r;
}

Json ErrorItem::toJson() const {
    // Starting from an object means an item with every field empty still gives {} rather than
    // null.
    Json j = Json::object();
    if (!Test.empty()) j["test"] = Test;
    if (!File.empty()) j["file"] = File;
    if (Line != 0) j["line"] = Line;
    if (!Msg.empty()) j["msg"] = Msg;
    return j;
}

Json CheckReply::toJson() const {
    // A split that found nothing is written as null, as the host has seen it.
    auto nullable = [](const std::vector<std::string>& v) { return v.empty() ? Json() : list(v); };
    Json j;
    j["repo"] = Repo;
    j["passed"] = Passed;
    // repo, passed, belief, evidence and log_path are always written, log_path even when empty.
    j["belief"] = base::roundTo(Belief, 3);
    j["evidence"] = calib::ToJson(Evidence);
    if (!Summary.empty()) j["summary"] = Summary;
    if (!Stopped.empty()) j["stopped"] = Stopped;
    if (!Errors.empty()) {
        Json items = Json::array();
        for (const auto& e : Errors) items.push_back(e.toJson());
        j["errors"] = std::move(items);
    }
    if (MoreErrors != 0) j["more_errors"] = MoreErrors;
    j["log_path"] = LogPath;
    if (ExpectedFailures) j["expected_failures"] = nullable(*ExpectedFailures);
    if (MoreExpectedFailures != 0) j["more_expected_failures"] = MoreExpectedFailures;
    if (UnexpectedFailures) j["unexpected_failures"] = nullable(*UnexpectedFailures);
    if (MoreUnexpectedFailures != 0) j["more_unexpected_failures"] = MoreUnexpectedFailures;
    if (PendingGate) j["pending_gate"] = true;
    if (!Note.empty()) j["note"] = Note;
    return j;
}

Json TaskReply::toJson() const {
    Json j;
    j["repo"] = Repo;
    j["task_id"] = TaskID;
    j["status"] = Status;
    // Closed goes out under the key closed_previous.
    if (!Closed.empty()) j["closed_previous"] = Closed;
    // An engaged count is written even when 0, so zero lines stays distinct from unknown, which
    // leaves the key out.
    if (LinesAdded) j["lines_added"] = *LinesAdded;
    if (LinesRemoved) j["lines_removed"] = *LinesRemoved;
    if (Delegations) j["delegations"] = *Delegations;
    if (Applied) j["applied"] = *Applied;
    if (!Note.empty()) j["note"] = Note;
    return j;
}

Json UndoReply::toJson() const {
    Json j;
    j["repo"] = Repo;
    j["status"] = Status;
    // Restored is written only when non-empty.
    if (!Restored.empty()) j["restored"] = list(Restored);
    if (!Reason.empty()) j["reason"] = Reason;
    return j;
}

}  // namespace kov::engine
