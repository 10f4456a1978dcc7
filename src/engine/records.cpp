#include "engine/records.hpp"

namespace kov::engine {

using base::Json;

namespace {

Json list(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

}  // namespace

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
    if (NewFailures) j["new_failures"] = list(*NewFailures);
    if (Fixed) j["fixed"] = list(*Fixed);
    if (!AllowedFailures.empty()) j["allowed_failures"] = list(AllowedFailures);
    if (!AllowedCases.empty()) j["allowed_cases"] = list(AllowedCases);
    if (!DecidedBy.empty()) j["decided_by"] = DecidedBy;
    if (CostGonkaUSD) j["cost_gonka_usd"] = base::roundTo(*CostGonkaUSD, 6);
    if (EstSavingUSD) j["est_saving_usd"] = base::roundTo(*EstSavingUSD, 6);
    if (!EstSavingKData.empty()) j["est_saving_k_data"] = Json::parse(EstSavingKData, nullptr, false);
    if (Explore) j["explore"] = true;
    if (Evidence) j["evidence"] = calib::ToJson(*Evidence);
    if (!Reason.empty()) j["reason"] = Reason;
    return j;
}

Json TaskReply::toJson() const {
    Json j;
    j["repo"] = Repo;
    j["task_id"] = TaskID;
    j["status"] = Status;
    if (!Closed.empty()) j["closed_previous"] = Closed;
    if (LinesAdded) j["lines_added"] = *LinesAdded;
    if (LinesRemoved) j["lines_removed"] = *LinesRemoved;
    if (Delegations) j["delegations"] = *Delegations;
    if (Applied) j["applied"] = *Applied;
    return j;
}

Json UndoReply::toJson() const {
    Json j;
    j["repo"] = Repo;
    j["status"] = Status;
    if (!Restored.empty()) j["restored"] = list(Restored);
    if (!Reason.empty()) j["reason"] = Reason;
    return j;
}

}  // namespace kov::engine
