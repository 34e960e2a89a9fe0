// `--where EXPR`: a small recursive-descent reader of filter expressions
// and their evaluation on an OBJECT. Hand-written: the language is a dozen
// tokens, and each comparison is checked against the dictionary as it is
// read so that the message can name the field and its type.
#include "where.h"

#include <dset/fields.h>
#include <fmt/format.h>
#include <fnmatch.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "field_view.h"
#include "records.h"
#include "text_encoding.h"

namespace dset::tool {

// Turns a filter text into a flat vector of nodes and then tests that vector against one OBJECT at
// a time. Parse first cuts the whole text into tokens; WhereParser then reads them by one method
// per precedence level and appends nodes, operands before the node that joins them. Nodes name
// their operands by position in nodes_, and position 0 receives the root once parsing succeeds.
// Fields and values are resolved while parsing, so Matches only walks the finished nodes, reads
// fields and compares.
enum class Cmp { kEq, kNe, kLt, kLe, kGt, kGe, kMatch, kNoMatch };

// The kind decides which members count: kAnd and kOr use a and b, kNot uses a alone, kHas uses id,
// and kCompare uses id, cmp and the one of number, enum_value or text that value_kind names.
struct WhereExpr::Node {
  enum Kind { kAnd, kOr, kNot, kHas, kCompare } kind = kHas;
  int a = -1, b = -1;  // operands (nodes_ positions)
  int32_t id = 0;      // the field
  Cmp cmp = Cmp::kEq;
  ValueKind value_kind = ValueKind::kNumber;
  double number = 0;
  int32_t enum_value = 0;
  std::string text;
};

namespace {

struct Token {
  enum Kind { kEnd, kWord, kQuoted, kOp, kOpen, kClose, kAnd, kOr, kNot } kind = kEnd;
  std::string text;
  size_t at = 0;  // offset in the expression, for messages
};

bool IsOpChar(char c) { return c == '=' || c == '!' || c == '<' || c == '>' || c == '~'; }

// Splits the expression; false with a message on an unterminated quote or
// a stray character.
bool Tokens(std::string_view s, std::vector<Token> *out, std::string *error) {
  size_t i = 0;
  // The loop succeeds only through the kEnd token, so a successful list is never empty and ends in
  // kEnd. The parser's Peek and Next depend on that.
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    Token t;
    t.at = i;
    if (i == s.size()) {
      out->push_back(t);
      return true;
    }
    const char c = s[i];
    if (c == '(' || c == ')') {
      t.kind = c == '(' ? Token::kOpen : Token::kClose;
      ++i;
    } else if (c == '\'' || c == '"') {
      // There is no escape character: the text runs to the next quote of the same sort, so a text
      // holding ' has to stand in " and the reverse.
      const size_t end = s.find(c, i + 1);
      if (end == std::string_view::npos) {
        *error = fmt::format("unterminated {} at position {}", c == '\'' ? "'" : "\"", i + 1);
        return false;
      }
      t.kind = Token::kQuoted;
      t.text = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '&' || c == '|') {
      if (i + 1 >= s.size() || s[i + 1] != c) {
        *error = fmt::format("'{}' at position {}: write and, or ({}{})", c, i + 1, c, c);
        return false;
      }
      t.kind = c == '&' ? Token::kAnd : Token::kOr;
      i += 2;
    } else if (IsOpChar(c)) {
      // A run of operator characters is one token, so != is not read as ! and =. A lone ! means
      // not, while a run such as =! stays a kOp that Primary refuses as unknown.
      size_t n = 1;
      while (i + n < s.size() && IsOpChar(s[i + n])) ++n;
      t.text = s.substr(i, n);
      i += n;
      t.kind = t.text == "!" ? Token::kNot : Token::kOp;
      if (t.text == "=") t.text = "==";
      if (t.text == "~=") t.text = "~";
    } else {
      // The earlier branches have ruled out every character that stops this scan, so a word has at
      // least one character and the outer loop advances. Signs, dots and stars belong to words:
      // -1.5 and Si* need no quotes.
      size_t end = i;
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) &&
             !IsOpChar(s[end]) && s[end] != '(' && s[end] != ')' && s[end] != '\'' &&
             s[end] != '"' && s[end] != '&' && s[end] != '|') {
        ++end;
      }
      t.text = s.substr(i, end - i);
      i = end;
      // Keywords are recognised in lower case and unquoted only; 'and' in quotes remains a text
      // value.
      t.kind = t.text == "and" ? Token::kAnd
               : t.text == "or" ? Token::kOr
               : t.text == "not" ? Token::kNot
                                 : Token::kWord;
    }
    out->push_back(std::move(t));
  }
}

// The number must use up the whole text and be finite: 5e2 gives 500, while 5eV, nan and the
// overflowing 1e400 are refused. *value may have been written even when the answer is false.
bool Number(const std::string &text, double *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(*value);
}

// Indexed by the enumerator's value, so this table must keep the order of Cmp.
const char *CmpText(Cmp c) {
  static const char *const kText[] = {"==", "!=", "<", "<=", ">", ">=", "~", "!~"};
  return kText[static_cast<int>(c)];
}

}  // namespace

// Each rule method stores the position of the node it built in *out and returns true, or sets
// *error_ and returns false, which ends the whole parse. All of them advance the shared pos_, and
// none steps back.
class WhereParser {
 public:
  WhereParser(WhereExpr *expr, std::vector<Token> tokens, std::string *error)
      : expr_(expr), tokens_(std::move(tokens)), error_(error) {}

  bool Run() {
    // For `A and B` the fields land at 1 and 2 and the and node at 3, which is then copied to 0.
    // The copy still points at 1 and 2, so no position needs adjusting.
    expr_->nodes_.emplace_back();  // the root's place
    int root = -1;
    if (!Or(&root)) return false;
    if (Peek().kind != Token::kEnd) return Fail("unexpected '" + Describe(Peek()) + "'");
    expr_->nodes_[0] = expr_->nodes_[static_cast<size_t>(root)];
    return true;
  }

 private:
  const Token &Peek() const { return tokens_[pos_]; }
  // Stays on the final kEnd token instead of passing it, which keeps Peek within the vector.
  const Token &Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  static std::string Describe(const Token &t) {
    switch (t.kind) {
      case Token::kEnd:
        return "end";
      case Token::kOpen:
        return "(";
      case Token::kClose:
        return ")";
      case Token::kAnd:
        return "and";
      case Token::kOr:
        return "or";
      case Token::kNot:
        return "not";
      default:
        return t.text;
    }
  }

  bool Fail(const std::string &what) {
    *error_ = fmt::format("--where: {} at position {}", what, Peek().at + 1);
    return false;
  }

  // Answers a position because a pointer or reference into nodes_ would dangle when the vector
  // grows.
  int Add(WhereExpr::Node node) {
    expr_->nodes_.push_back(std::move(node));
    return static_cast<int>(expr_->nodes_.size() - 1);
  }

  // Operands come from And, so and binds tighter: `a or b and c` is read as a or (b and c).
  bool Or(int *out) {
    if (!And(out)) return false;
    while (Peek().kind == Token::kOr) {
      Next();
      int rhs = -1;
      if (!And(&rhs)) return false;
      WhereExpr::Node n;
      n.kind = WhereExpr::Node::kOr;
      n.a = *out;
      n.b = rhs;
      *out = Add(std::move(n));
    }
    return true;
  }

  bool And(int *out) {
    if (!Not(out)) return false;
    while (Peek().kind == Token::kAnd) {
      Next();
      int rhs = -1;
      if (!Not(&rhs)) return false;
      WhereExpr::Node n;
      n.kind = WhereExpr::Node::kAnd;
      n.a = *out;
      n.b = rhs;
      *out = Add(std::move(n));
    }
    return true;
  }

  bool Not(int *out) {
    // Each level is a call here and in the evaluation: a bound keeps a
    // hostile expression from exhausting the stack.
    if (++depth_ > kMaxDepth) return Fail("expression nested too deeply");
    const bool ok = NotBody(out);
    --depth_;
    return ok;
  }

  // The operand includes a following comparison, so `not a == 5` negates a == 5 as a whole.
  bool NotBody(int *out) {
    if (Peek().kind == Token::kNot) {
      Next();
      int operand = -1;
      if (!Not(&operand)) return false;
      WhereExpr::Node n;
      n.kind = WhereExpr::Node::kNot;
      n.a = operand;
      *out = Add(std::move(n));
      return true;
    }
    return Primary(out);
  }

  bool Primary(int *out) {
    if (Peek().kind == Token::kOpen) {
      Next();
      if (!Or(out)) return false;
      if (Peek().kind != Token::kClose) return Fail("')' expected");
      Next();
      return true;
    }
    if (Peek().kind != Token::kWord) {
      return Fail(Peek().kind == Token::kEnd ? "a field expected" : "a field expected before '" +
                                                                        Describe(Peek()) + "'");
    }
    const Token field = Next();
    std::string message;
    const DICT_ENTRY *entry = FindField(field.text, &message);
    if (entry == nullptr || entry->id == 0) {
      *error_ = "--where: " + (message.empty() ? "no such field " + field.text : message);
      return false;
    }
    WhereExpr::Node n;
    n.id = entry->id;
    // Without an operator the field stands alone. A value written straight after it, as in `a 5`,
    // is left unread for the caller to refuse.
    if (Peek().kind != Token::kOp) {
      n.kind = WhereExpr::Node::kHas;
      *out = Add(std::move(n));
      return true;
    }
    const std::string op = Next().text;
    static const std::pair<const char *, Cmp> kOps[] = {
        {"==", Cmp::kEq}, {"!=", Cmp::kNe}, {"<", Cmp::kLt},    {"<=", Cmp::kLe},
        {">", Cmp::kGt},  {">=", Cmp::kGe}, {"~", Cmp::kMatch}, {"!~", Cmp::kNoMatch}};
    bool known = false;
    for (const auto &[text, cmp] : kOps) {
      if (op == text) {
        n.cmp = cmp;
        known = true;
      }
    }
    if (!known) return Fail("unknown operator '" + op + "'");
    // A bare and, or or not is a keyword token, so it needs quotes to serve as a value.
    if (Peek().kind != Token::kWord && Peek().kind != Token::kQuoted) {
      return Fail(fmt::format("a value expected after '{} {}'", field.text, op));
    }
    const Token value = Next();
    // Typed reads n.cmp, so the operator has to be stored before this call.
    if (!Typed(entry, field.text, value, &n)) return false;
    n.kind = WhereExpr::Node::kCompare;
    *out = Add(std::move(n));
    return true;
  }

  // Checks the comparison against the field's type and keeps the value in
  // the form the evaluation compares.
  bool Typed(const DICT_ENTRY *entry, const std::string &name, const Token &value,
             WhereExpr::Node *n) {
    const TYPE_ENTRY *type = entry->type;
    const char *type_name = TypeName(type);
    const long pos = type - g_typetab;
    const bool text = pos == TYPE_EN_CHAR;
    // This is true for ~ and !~ as well. The text branch therefore excludes patterns explicitly,
    // and the enum branch relies on patterns having been refused before it.
    const bool ordering = n->cmp != Cmp::kEq && n->cmp != Cmp::kNe;
    const bool pattern = n->cmp == Cmp::kMatch || n->cmp == Cmp::kNoMatch;
    auto mismatch = [&](const std::string &why) {
      *error_ = fmt::format("--where: {} ({}{}) {}", name, type_name, entry->is_array ? "[]" : "",
                            why);
      return false;
    };
    if (entry->is_array && !text) {
      return mismatch("is an array; only single values and texts can be compared");
    }
    if (type->kind == TYPE_KIND_STRUCT || pos == TYPE_EN_OBJECT || pos == TYPE_EN_VOID) {
      return mismatch("holds no value to compare; write the field alone to test that a record "
                      "holds it");
    }
    if (text) {
      n->value_kind = ValueKind::kText;
      n->text = TypedToStored(value.text);  // typed in UTF-8; the field holds Latin-1
      if (ordering && !pattern) {
        return mismatch(fmt::format("is a text: compare it with ==, !=, ~ or !~, not {}",
                                    CmpText(n->cmp)));
      }
      return true;
    }
    if (pattern) {
      return mismatch(fmt::format("is no text: ~ and !~ match texts only"));
    }
    if (type->kind == TYPE_KIND_ENUM) {
      n->value_kind = ValueKind::kEnum;
      long long number = 0;
      // A bare integer is taken as the enum value without a look at the table, while a quoted one
      // is looked up as a name. Names are tried as typed and then with F_ in front, so XPS also
      // finds F_XPS.
      if (value.kind == Token::kWord && ParseInteger(value.text, INT32_MIN, INT32_MAX, &number)) {
        n->enum_value = static_cast<int32_t>(number);
      } else if (getenumvalue(type, value.text.c_str(), &n->enum_value) != 0 &&
                 getenumvalue(type, ("F_" + value.text).c_str(), &n->enum_value) != 0) {
        std::string names;
        for (int32_t k = 0; k < type->enum_count && k < 6; ++k) {
          names += (k > 0 ? ", " : "") + std::string(type->enum_table[k].name);
        }
        if (type->enum_count > 6) names += ", ...";
        return mismatch(fmt::format("has no value '{}' ({}; dset fields {} lists them)", value.text,
                                    names, name));
      }
      if (ordering) {
        return mismatch(
            fmt::format("is an enum: compare it with == or !=, not {}", CmpText(n->cmp)));
      }
      return true;
    }
    n->value_kind = ValueKind::kNumber;
    // Quotes make a value a text, so '500' is refused for a number field.
    if (value.kind != Token::kWord || !Number(value.text, &n->number)) {
      return mismatch(fmt::format("is a number: '{}' is none", value.text));
    }
    return true;
  }

  // Counts open Not calls, one for the field and one for each enclosing parenthesis or not:
  // `((a))` reaches 3, and 199 parentheses around a field are the most that pass.
  static constexpr int kMaxDepth = 200;
  WhereExpr *expr_;
  std::vector<Token> tokens_;
  std::string *error_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// The constructor and destructor are defined here because the vector needs Node complete, and the
// header only declares it.
WhereExpr::WhereExpr() = default;
WhereExpr::~WhereExpr() = default;

std::unique_ptr<WhereExpr> WhereExpr::Parse(std::string_view text, std::string *error) {
  // Lets the tokenizer and parser write messages without testing for null.
  std::string scratch;
  if (error == nullptr) error = &scratch;
  error->clear();
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return nullptr;
  std::vector<Token> tokens;
  if (!Tokens(text, &tokens, error)) {
    *error = "--where: " + *error;
    return nullptr;
  }
  std::unique_ptr<WhereExpr> expr(new WhereExpr);
  WhereParser parser(expr.get(), std::move(tokens), error);
  if (!parser.Run()) return nullptr;
  return expr;
}

namespace {

bool Compare(const WhereExpr::Node &n, const OBJECT *object) {
  FieldView v;
  // An absent field fails every comparison, != included. So `a != 5` rejects a record without a,
  // but `not a == 5` accepts it.
  if (!FieldOf(object, n.id, &v) || v.count < 1) return false;
  switch (n.value_kind) {
    case ValueKind::kText: {
      const std::string text =
          v.is_array ? v.Text() : std::string(1, *static_cast<const char *>(v.data));
      switch (n.cmp) {
        case Cmp::kEq:
          return text == n.text;
        case Cmp::kNe:
          return text != n.text;
        case Cmp::kMatch:
          // The pattern must cover the whole text: Si does not match Si2p, Si* does. An fnmatch
          // error is nonzero too, so it counts as no match.
          return fnmatch(n.text.c_str(), text.c_str(), 0) == 0;
        case Cmp::kNoMatch:
          return fnmatch(n.text.c_str(), text.c_str(), 0) != 0;
        default:
          return false;
      }
    }
    case ValueKind::kEnum:
      // Typed admits only == and != for enums, so one test serves both: with !=, equal values give
      // true == false, which is false.
      return (v.EnumValue(0) == n.enum_value) == (n.cmp == Cmp::kEq);
    default: {
      // A stored NaN satisfies != and no other operator.
      const double x = v.Number(0);
      switch (n.cmp) {
        case Cmp::kEq:
          return x == n.number;
        case Cmp::kNe:
          return x != n.number;
        case Cmp::kLt:
          return x < n.number;
        case Cmp::kLe:
          return x <= n.number;
        case Cmp::kGt:
          return x > n.number;
        case Cmp::kGe:
          return x >= n.number;
        default:
          return false;
      }
    }
  }
}

bool Eval(const std::vector<WhereExpr::Node> &nodes, int at, const OBJECT *object) {
  const WhereExpr::Node &n = nodes[static_cast<size_t>(at)];
  switch (n.kind) {
    case WhereExpr::Node::kAnd:
      return Eval(nodes, n.a, object) && Eval(nodes, n.b, object);
    case WhereExpr::Node::kOr:
      return Eval(nodes, n.a, object) || Eval(nodes, n.b, object);
    case WhereExpr::Node::kNot:
      return !Eval(nodes, n.a, object);
    // Tests presence alone: a flag field that is held with the value 0 still counts.
    case WhereExpr::Node::kHas: {
      FieldView v;
      return FieldOf(object, n.id, &v);
    }
    case WhereExpr::Node::kCompare:
      return Compare(n, object);
  }
  return false;
}

}  // namespace

bool WhereExpr::Matches(const OBJECT *object) const {
  // The null test comes before evaluation, so even a `not` expression rejects a null object.
  return object != nullptr && !nodes_.empty() && Eval(nodes_, 0, object);
}

std::vector<int32_t> WhereExpr::Fields() const {
  std::vector<int32_t> ids;
  // Starts at 1 because position 0 duplicates the root, which would list a lone field twice. A
  // field named twice in the expression does appear twice.
  for (size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].kind == Node::kHas || nodes_[i].kind == Node::kCompare) {
      ids.push_back(nodes_[i].id);
    }
  }
  return ids;
}

}  // namespace dset::tool
