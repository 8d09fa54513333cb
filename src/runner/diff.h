#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::runner {

// A unified diff of old_text against new_text by lines, with 3 lines of
// context and `path` in both header lines ("--- path", "+++ path"). Lines end
// at "\n" only; a "\r" stays part of its line. A line without a final "\n" is
// followed by "\ No newline at end of file". Equal texts give "".
//
// The diff is minimal where that is cheap to find; where it is not, parts of
// it are coarser (a changed stretch replaced whole) but still exact. Memory
// stays linear in the size of the texts and time linear plus a fixed amount
// of search (two unrelated 8 MiB texts take a few tenths of a second).
std::string UnifiedDiff(std::string_view path, std::string_view old_text,
                        std::string_view new_text);

// The same with a chosen limit on the search work; 0 skips the search and
// replaces everything between the first and the last difference whole. For
// tests of the coarse path.
std::string UnifiedDiffWithWorkLimit(std::string_view path,
                                     std::string_view old_text,
                                     std::string_view new_text,
                                     int64_t work_limit);

struct DiffLineCounts {
  int64_t added = 0;
  int64_t removed = 0;
};

// Counts a diff's lines: the diff split at every "\n", the two header lines
// left out, the pieces beginning with "+" are added and those beginning with
// "-" are removed, whatever follows the prefix.
DiffLineCounts CountDiffLines(std::string_view diff);

}  // namespace tarvo::runner
