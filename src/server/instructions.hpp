// What the host's model reads about when to reach for our tools. Hosts show
// it to the model in every session (often before the tool descriptions), so
// it stays short and leaves to the descriptions what they already say: its
// tokens count against the catalogue's budget.
#pragma once

namespace kov::server {

inline constexpr const char* kInstructions =
    "Delegate each self-contained subtask that a whitelisted check can verify to kov_delegate. Run tests, linters "
    "and type checks with kov_check instead of a shell. Call kov_task start/stop around each task; kov_undo reverts "
    "an applied change.";

}  // namespace kov::server
