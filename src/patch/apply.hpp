// Applying diffs: to a work copy (git first, then the tolerant in-process
// applier), and to in-memory file states through scratch trees, where git
// also re-expresses a change as one canonical diff.
//
// Every scratch tree is a temporary directory owned by the call that makes
// it ("kov-canon-", "kov-check-", "kov-apply-") and removed on every way out,
// so concurrent calls do not interfere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filestate.hpp"
#include "patch/parse.hpp"

namespace kov::patch {

inline constexpr ErrorKind ErrNoChange{"the patch changes nothing"};

// Applies the diff under dir: with git when it takes the diff (all or
// nothing), otherwise file by file in memory and written only when every
// file patch applied. Returns the method used, "git" or "content".
Result<std::string> ApplyInDir(const Context& ctx, const std::string& dir, std::string_view diff,
                               const std::vector<FilePatch>& patches);

// git apply in dir with the diff on standard input; checkOnly only tests
// whether it applies.
Status gitApply(const Context& ctx, const std::string& dir, std::string_view diff, bool checkOnly);

// git in dir with line-ending conversion and path quoting off and "main" as
// the initial branch; standard output on success.
Result<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// The diff from before to after, as git writes it. Only paths of the after
// map can appear in it. Fails with ErrNoChange when they are all unchanged.
Result<std::string> Canonical(const Context& ctx, const base::StateMap& before, const base::StateMap& after);

// Whether the diff applies to the states (no error when it does).
Status CheckApplies(const Context& ctx, const base::StateMap& states, std::string_view diff);

// The states of the input's paths after applying the diff with git. Files the
// diff creates outside those paths are not reported.
Result<base::StateMap> ApplyToStates(const Context& ctx, const base::StateMap& states, std::string_view diff);

}  // namespace kov::patch
