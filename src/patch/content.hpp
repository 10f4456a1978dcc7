// The tolerant in-process applier: hunks applied to a file's text by their
// content, found near their header's line number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "patch/parse.hpp"

namespace kov::patch {

// The content with the hunks applied in order. Each hunk's expected lines are
// looked up from the end of the previous hunk on, with exact lines first,
// then ignoring trailing blanks, then ignoring surrounding blanks; context
// keeps the file's own text. The final-newline state never changes.
Result<std::string> ApplyContent(std::string_view content, const std::vector<Hunk>& hunks);

// The start index, at or after first, at which block occurs in lines under
// the first matcher that finds it at all, nearest to wanted (the earlier on a
// tie); -1 when no matcher finds it.
int64_t locate(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& block, int64_t wanted,
               int64_t first);

}  // namespace kov::patch
