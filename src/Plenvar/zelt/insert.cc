/*
 * Stores a document in collection to_ of the opened project p_. It fixes the options, takes the
 * key text, runs the matching insert triggers in order and hands the result to the project.
 */
#include "Plenvar/zelt/insert.h"

#include "Plenvar/zelt/cust_error/prj_error.h"

namespace korvald::zelt {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool TriggerMatches(std::string_view pattern, std::string_view path) {
  // A pattern ending in * matches when the rest of it appears anywhere in the path; any other
  // pattern must end the path. An empty pattern or "*" alone matches every folder.
  if (!pattern.empty() && pattern.back() == '*') {
    return path.find(pattern.substr(0, pattern.size() - 1)) != std::string_view::npos;
  }
  return EndsWith(path, pattern);
}

}  // namespace

Status InsertT::Insert(const encoders::Document& doc) {
  if (!p_) return Fail(cust_error::IncorrectBaseNotOpened);
  return InsertWithOption(doc, p_->options().CalcOption(to_));
}

Status InsertT::Insert(const Doc& map) {
  if (!p_) return Fail(cust_error::IncorrectBaseNotOpened);
  auto doc = encoders::Document::FromMap(map);
  if (!doc) return Fail(doc.error());
  return Insert(*doc);
}

Status InsertT::InsertWithOption(const encoders::Document& doc, const OptionsInstT& opt) {
  if (!p_) return Fail(cust_error::IncorrectBaseNotOpened);
  // The key comes from doc before any trigger runs, so a replacement is stored under the original
  // key.
  auto key = doc.Key(opt.PK);
  if (!key) return Fail(key.error());
  auto folder = p_->FolderPath(to_);
  if (!folder) return Fail(folder.error());
  // A trailing slash is added so that a pattern such as "logs/" matches the folder "data/logs" by
  // suffix.
  const std::string trigger_path = EndsWith(*folder, "/") ? *folder : *folder + "/";

  encoders::Document current = doc;
  for (const auto& [pattern, hook] : p_->options().TriggerInsert) {
    if (!hook || !TriggerMatches(pattern, trigger_path)) continue;
    auto outcome = hook(*p_, to_, current, opt);
    if (!outcome) return Fail(outcome.error());
    // A cancelling trigger ends the insert with success and stores nothing; later triggers do not
    // run.
    if (outcome->cancel) return {};
    if (outcome->replacement) current = *outcome->replacement;
  }
  return p_->InsertDocument(*folder, *key, current, opt);
}

}  // namespace korvald::zelt
