#include "Velkorn/Util/bounded_doc.h"

#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvald::util {
namespace {

// The reader's message without its "[json.exception.parse_error.101] " prefix.
std::string Reason(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

// Members an ordered object holds before its keys are indexed: below this a linear search is
// cheaper than the index.
constexpr size_t kIndexFrom = 16;

// The tree builder that the reader calls for every token (the reader's SAX interface). It holds
// the open objects and lists from the root down; the bounds are checked before each value is
// added. A key repeated in one object keeps its first place and takes the last value, as the
// library's own builder does; but an ordered object (insertion order kept, looked up by a linear
// search) gets a hash index of its keys once it is large, so that an object of n keys is built
// in O(n) and not O(n^2).
template <typename J>
class BoundedBuilder {
  using Object = typename J::object_t;
  using Array = typename J::array_t;
  static constexpr bool kOrdered = !std::is_same_v<Object, std::map<std::string, J, std::less<>>>;

  struct Level {
    J* node;
    std::string key;                                                 // the pending member's key
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // ordered objects only
  };

 public:
  BoundedBuilder(J& root, DocLimits limits) : root_(root), lim_(limits) {}

  bool null() { return Scalar(J(nullptr)); }
  bool boolean(bool v) { return Scalar(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return Scalar(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return Scalar(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) {
    return Scalar(J(v));
  }
  bool string(typename J::string_t& v) { return Scalar(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return Scalar(J(std::move(v))); }
  bool start_object(size_t) { return Open(J::value_t::object); }
  bool start_array(size_t) { return Open(J::value_t::array); }
  bool key(typename J::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    fail_ = DocFailT{DocFailT::Why::kSyntax, Reason(ex.what())};
    return false;
  }

  const DocFailT& failure() const { return fail_; }

 private:
  bool Count() {
    if (++values_ <= lim_.values) return true;
    fail_ =
        DocFailT{DocFailT::Why::kTooMany, "more than " + std::to_string(lim_.values) + " values"};
    return false;
  }
  bool Scalar(J&& v) {
    if (!Count()) return false;
    Add(std::move(v));
    return true;
  }
  bool Open(typename J::value_t t) {
    if (!Count()) return false;
    if (static_cast<int>(stack_.size()) >= lim_.depth) {
      fail_ = DocFailT{DocFailT::Why::kTooDeep,
                       "nested deeper than " + std::to_string(lim_.depth) + " levels"};
      return false;
    }
    stack_.push_back(Level{Add(J(t)), {}, nullptr});
    return true;
  }

  // Adds v to the open object or list (as the root when there is none); where it now lives.
  // Nothing above the top level grows while it is open, so the pointers of the stack hold.
  J* Add(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& top = stack_.back();
    if (top.node->is_array()) {
      Array& a = top.node->template get_ref<Array&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Object& o = top.node->template get_ref<Object&>();
    if constexpr (!kOrdered) {
      J& slot = o[std::move(top.key)];
      slot = std::move(v);
      return &slot;
    } else {
      if (J* same = Find(top, o)) {
        *same = std::move(v);
        return same;
      }
      if (top.index) top.index->emplace(top.key, o.size());
      o.Container::emplace_back(std::move(top.key), std::move(v));
      return &o.back().second;
    }
  }

  // The member of `o` under top.key, or null. REQUIRES: o is top's ordered object.
  J* Find(Level& top, Object& o) {
    if (!top.index && o.size() >= kIndexFrom) {
      top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      const typename Object::Container& items = o;
      for (size_t i = 0; i < items.size(); ++i) top.index->emplace(items[i].first, i);
    }
    if (top.index) {
      auto it = top.index->find(top.key);
      if (it == top.index->end()) return nullptr;
      typename Object::Container& items = o;
      return &items[it->second].second;
    }
    for (auto& [k, val] : o) {
      if (k == top.key) return &val;
    }
    return nullptr;
  }

  J& root_;
  const DocLimits lim_;
  std::vector<Level> stack_;
  size_t values_ = 0;
  DocFailT fail_{DocFailT::Why::kSyntax, "syntax error"};
};

}  // namespace

template <typename J>
tl::expected<J, DocFailT> ParseBounded(std::string_view data, DocFormat format, DocLimits limits) {
  J out;
  BoundedBuilder<J> b(out, limits);
  const auto f = format == DocFormat::kJson ? J::input_format_t::json : J::input_format_t::msgpack;
  bool ok = false;
  try {
    ok = J::sax_parse(data.begin(), data.end(), &b, f, /*strict=*/true);
  } catch (const typename J::exception& e) {
    return tl::unexpected(DocFailT{DocFailT::Why::kSyntax, Reason(e.what())});
  }
  if (!ok) return tl::unexpected(b.failure());
  return out;
}

template tl::expected<nlohmann::json, DocFailT> ParseBounded<nlohmann::json>(std::string_view,
                                                                             DocFormat, DocLimits);
template tl::expected<nlohmann::ordered_json, DocFailT> ParseBounded<nlohmann::ordered_json>(
    std::string_view, DocFormat, DocLimits);

}  // namespace korvald::util
