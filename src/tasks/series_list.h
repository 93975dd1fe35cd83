// The series list of a backup task: the text of its "series" parameter resolved against the
// series of a base.
//
// The text is split at ","; each item (blanks around it ignored) is applied in order to a list
// that starts empty:
//   "*"       appends every series of the base (in id order)
//   "3-7"     appends every series whose id lies between the two numbers, both included, in
//             either order ("7-3" is the same); blanks around the dash are allowed
//   "-5"      removes every series with that id from the list so far
//   "5"       appends the series with that id when the base has it, otherwise nothing
// Anything else (an empty item, a sign, a letter) makes the whole list invalid. A series may
// appear more than once. An invalid or empty result is IncorrectSeriesList.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "Velkorn/series.h"
#include "cust_error/error.h"

namespace korvald::tasks {

cust_error::Result<std::vector<velkorn::SeriesT>> BuildSeriesList(
    std::string_view text, const std::map<int64_t, velkorn::SeriesT>& all);

}  // namespace korvald::tasks
