/*
 * Turns a selection text into an ordered list of series by cutting it at commas and applying each
 * trimmed item, left to right, to one growing vector. `Trim` strips only spaces and tabs, and `Id`
 * accepts only text that is all digits and fits in int64_t. The four item forms are told apart by
 * their first character and then by a dash inside.
 */
#include "tasks/series_list.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "cust_error/catalogue.h"

namespace korvald::tasks {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A series id of decimal digits only.
std::optional<int64_t> Id(std::string_view s) {
  s = Trim(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits that overflow int64_t, such as "99999999999999999999", come back as result_out_of_range
  // and give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

cust_error::Result<std::vector<velkorn::SeriesT>> BuildSeriesList(
    std::string_view text, const std::map<int64_t, velkorn::SeriesT>& all) {
  std::vector<velkorn::SeriesT> out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    // The last item has no comma after it, so npos takes the rest of the text. In "1,,2" the
    // middle item is empty, fails `Id` and ends the whole list.
    std::string_view item = Trim(
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item == "*") {
      for (const auto& [id, s] : all) out.push_back(s);
    } else if (!item.empty() && item.front() == '-') {
      auto id = Id(item.substr(1));
      if (!id) return cust_error::Fail(cust_error::IncorrectSeriesList);
      std::erase_if(out, [&](const velkorn::SeriesT& s) { return s.Id == *id; });
    } else if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      auto a = Id(item.substr(0, dash));
      auto b = Id(item.substr(dash + 1));
      // "5-" fails here because its right side is empty.
      if (!a || !b) return cust_error::Fail(cust_error::IncorrectSeriesList);
      auto [lo, hi] = std::minmax(*a, *b);
      // `lower_bound` starts at the first id not below lo. With `all` = {2, 4, 9} and "7-3", lo=3
      // and hi=7 append only 4.
      for (auto it = all.lower_bound(lo); it != all.end() && it->first <= hi; ++it)
        out.push_back(it->second);
    } else {
      auto id = Id(item);
      if (!id) return cust_error::Fail(cust_error::IncorrectSeriesList);
      // An id the base lacks is skipped, not an error.
      if (auto it = all.find(*id); it != all.end()) out.push_back(it->second);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // An all-removing text such as "*,-1" against a base holding only series 1 ends here.
  if (out.empty()) return cust_error::Fail(cust_error::IncorrectSeriesList);
  return out;
}

}  // namespace korvald::tasks
