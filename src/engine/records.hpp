// The records the engine passes between its operations and hands to the
// tool server as replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/filestate.hpp"
#include "base/json.hpp"
#include "calib/pair.hpp"
#include "config/config.hpp"

namespace kov::engine {

// A task as the engine reads it back from the journal.
struct Task {
    std::string ID;
    std::string Title;
    std::string Type;
    std::string BaseRev;  // the revision the task's diff is taken against
    std::vector<std::string> ExpectFail;
};

// One file a delegation lists.
struct FileInput {
    std::string Path;  // repository-relative, forward slashes
    base::FileState State;
    std::string SHA;  // content digest, "absent" for a file that does not exist yet
};

struct DelegateArgs {
    std::string Task;
    std::vector<std::string> Files;
    std::string Check;
    std::string Type;
    int64_t EstLines = 0;
    std::optional<double> HostConfidence;
    int64_t MaxAttempts = 0;
    double BudgetUSD = 0;
    std::string ChangeID;
    std::vector<std::string> ExpectFail;
    bool ForceApply = false;
};

struct DelegateReply {
    std::string Repo;
    std::string Status;
    std::string ChangeID;
    std::optional<double> Belief;
    std::optional<double> Q;
    std::optional<double> QStar;
    std::vector<std::string> FilesChanged;
    std::string DiffPreview;
    std::string DiffPath;
    std::string CheckSummary;
    std::optional<std::vector<std::string>> BaseFailures;
    std::optional<std::vector<std::string>> NewFailures;
    std::optional<std::vector<std::string>> Fixed;
    std::vector<std::string> AllowedFailures;
    // Entries a list leaves out to keep the reply within its budget
    // ("more_base_failures" and so on, left out when 0).
    int64_t MoreBaseFailures = 0;
    int64_t MoreNewFailures = 0;
    int64_t MoreFixed = 0;
    int64_t MoreAllowedFailures = 0;
    std::vector<std::string> AllowedCases;
    std::string DecidedBy;
    std::optional<double> CostGonkaUSD;
    std::optional<double> EstSavingUSD;
    std::string EstSavingKData;  // raw JSON: a number or null
    bool Explore = false;
    std::optional<calib::Evidence> Evidence;
    std::string Reason;

    base::Json toJson() const;
    // A reply as a changes row stored it; none when the text is not one.
    static std::optional<DelegateReply> fromJson(const std::string& text);
};

// A changes row as loadChange reads it back.
struct changeRow {
    std::string ID;
    std::string TaskID;
    std::string Status;
    std::string TaskText;
    std::vector<std::string> Files;
    std::string DiffPath;
    std::string SnapshotDir;
    std::string CheckName;
    std::string Type;
    std::string Worktree;
    std::string DecidedBy;
    std::map<std::string, std::string> BaseSHA;
    double GonkaUSD = 0;
    int64_t PatchTokens = 0;
};

// Tells the host how a long call moves along; may be empty.
using Progress = std::function<void(const std::string& message)>;

struct CheckArgs {
    std::string Cmd;
    std::string TaskID;
};

// One failure as a kov_check reply lists it; every key is left out when
// empty or 0.
struct ErrorItem {
    std::string Test;
    std::string File;
    int64_t Line = 0;
    std::string Msg;  // at most kMaxErrorMsg bytes

    base::Json toJson() const;
};
inline constexpr size_t kMaxErrorMsg = 200;

struct CheckReply {
    std::string Repo;
    bool Passed = false;
    double Belief = 0;
    calib::Evidence Evidence;
    std::string Summary;
    // Why the run stopped before the runner's own end; empty when it
    // reached it. Tests it never reached are neither passed nor failed.
    std::string Stopped;
    std::vector<ErrorItem> Errors;
    int64_t MoreErrors = 0;
    std::string LogPath;
    // Present only for a failed run; an empty list is written as null.
    std::optional<std::vector<std::string>> ExpectedFailures;
    std::optional<std::vector<std::string>> UnexpectedFailures;
    // Entries the lists leave out to keep the reply within its budget.
    int64_t MoreExpectedFailures = 0;
    int64_t MoreUnexpectedFailures = 0;
    bool PendingGate = false;
    std::string Note;

    base::Json toJson() const;
};

struct TaskArgs {
    std::string Action;
    std::string Title;
    std::string Type;
    std::string Size;
    std::vector<std::string> ExpectFail;
    bool Test = false;
};

struct TaskReply {
    std::string Repo;
    std::string TaskID;
    std::string Status;
    std::string Closed;
    std::optional<int64_t> LinesAdded;
    std::optional<int64_t> LinesRemoved;
    std::optional<int64_t> Delegations;
    std::optional<int64_t> Applied;
    std::string Note;  // why the line counts are unknown

    base::Json toJson() const;
};

struct UndoArgs {
    std::string ChangeID;
};

struct UndoReply {
    std::string Repo;
    std::string Status;
    std::vector<std::string> Restored;
    std::string Reason;

    base::Json toJson() const;
};

}  // namespace kov::engine
