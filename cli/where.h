// `--where EXPR`: records chosen by their content. An expression compares
// single-valued fields with numbers, texts and enum names:
//
//   AID_technique == F_XPS and AID_spectrum_start > 500
//   AID_region_name ~ 'Si*' or not FID_aborted
//
// Operators: == != < <= > >= (numbers; == and != also texts and enum
// values), ~ and !~ (a text against a shell-style pattern), a field alone
// (the record holds it), and, or, not, parentheses. Texts are quoted with
// ' or ", or written bare when they hold no space or operator. A record
// without a compared field does not match the comparison. Every field is
// checked against the dictionary when the expression is read: an unknown
// field or a value of the wrong type is refused then, with a message.
#ifndef DSET_CLI_WHERE_H
#define DSET_CLI_WHERE_H

#include <dset/obj_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dset::tool {

class WhereExpr {
 public:
  // Reads `text`; null with the reason in *error when it is malformed,
  // names an unknown field or compares a field with a value of another
  // type. An empty text gives null with *error empty: no filter.
  static std::unique_ptr<WhereExpr> Parse(std::string_view text, std::string *error);

  // True when the OBJECT's content matches.
  bool Matches(const OBJECT *object) const;

  // The IDs of the fields the expression reads.
  std::vector<int32_t> Fields() const;

  struct Node;
  ~WhereExpr();
  WhereExpr(const WhereExpr &) = delete;
  WhereExpr &operator=(const WhereExpr &) = delete;

 private:
  WhereExpr();
  std::vector<Node> nodes_;  // nodes_[0] is the root
  friend class WhereParser;
};

}  // namespace dset::tool

#endif  // DSET_CLI_WHERE_H
