/*
 * Resolves one collection's effective options by layering the Direct entries of its path prefixes
 * over the store defaults, so a deeper entry overrides a shallower one.
 */
#include "Plenvar/zelt/options.h"

namespace korvald::zelt {

OptionsInstT OptionsT::CalcOption(std::string_view path) const {
  OptionsInstT r = Opt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t pos = 0;
  while (!path.empty()) {
    size_t slash = path.find('/', pos);
    // For "a/b" the lookups are "a" and then "a/b"; when no slash is left, substr takes the whole
    // path.
    std::string prefix(path.substr(0, slash));
    auto it = Direct.find(prefix);
    if (it != Direct.end()) {
      const OptionsInstT& e = it->second;
      if (!e.PK.empty()) r.PK = e.PK;
      if (!e.Tag.empty()) r.Tag = e.Tag;
      if (!e.SecureKey.empty()) r.SecureKey = e.SecureKey;
      r.Encryption = e.Encryption;
      if (e.Encoder != nullptr) r.Encoder = e.Encoder;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (r.Encoder == nullptr) r.Encoder = &encoders::Json();
  return r;
}

}  // namespace korvald::zelt
