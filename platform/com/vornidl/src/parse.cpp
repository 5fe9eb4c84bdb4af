// The IDL parser: tokens, the library's declarations, and the checks that name a file and line.
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "types.h"
#include "vornidl/idl.h"

namespace vorn::idl {
namespace {

// A default Token is kEnd, which stands both for the end of the text and, in Attr::arg, for a
// missing argument. The line is the one the token starts on.
struct Token {
  enum Kind { kEnd, kIdent, kNumber, kString, kPunct } kind = kEnd;
  std::string text;
  int line = 0;
};

// One entry of a [...] list, kept unjudged: attributes() only collects entries, and the
// declaration that receives the list decides which names and argument kinds it takes.
struct Attr {
  std::string name;
  Token arg;        // the argument's token (kEnd: none)
  bool negative = false;
  std::string raw;  // uuid's text
  int line = 0;
};

// Recursive descent over the text, with one method per construct. Tokens are lexed on demand
// through next() and peek(), and the first error throws, so no method has to recover or return a
// partial result. Names are stored as text and not resolved here; that is left to Checker, which
// needs the complete list of declarations.
class Parser {
 public:
  Parser(const std::string& text, const std::string& file) : s_(text), file_(file) {}

  // Reads an optional attribute list, then exactly one library block. Declarations are appended in
  // source order, and Checker later uses their positions to tell whether a type is defined before
  // it is used.
  Library library() {
    Library lib;
    lib.file = file_;
    std::vector<Attr> attrs;
    Token t = next();
    if (t.kind == Token::kPunct && t.text == "[") {
      attrs = attributes();
      t = next();
    }
    if (t.kind == Token::kEnd) fail(t.line, "no library in the file");
    if (t.kind == Token::kPunct && t.text == "#") fail(t.line, "preprocessor lines are not supported");
    if (t.kind != Token::kIdent || t.text != "library") {
      // These words start valid IDL elsewhere, so they get a message of their own instead of the
      // general "expected 'library'".
      if (t.kind == Token::kIdent && (t.text == "import" || t.text == "cpp_quote" || t.text == "interface" ||
                                      t.text == "dispinterface" || t.text == "coclass" || t.text == "typedef"))
        fail(t.line, "'" + t.text + "' outside a library is not supported");
      fail(t.line, "expected 'library', found '" + t.text + "'");
    }
    lib.line = t.line;
    lib.name = ident("a library name");
    for (const Attr& a : attrs) {
      if (a.name == "uuid") lib.uuid = guid(a), uuidSeen_ = true;
      else if (a.name == "version") version(a, &lib.major, &lib.minor);
      else if (a.name == "helpstring") lib.help = string(a);
      else if (a.name == "lcid") lib.lcid = static_cast<uint32_t>(integer(a, 0, 0xFFFFFFFFLL));
      else notAllowed(a, "a library");
    }
    // Tested after the loop because attributes come in any order. The flag records that a uuid was
    // given without relying on the value stored in lib.uuid.
    if (!uuidSeen_) fail(lib.line, "library " + lib.name + " needs a uuid");
    punct("{");
    while (true) {
      Token k = next();
      if (k.kind == Token::kPunct && k.text == "}") break;
      if (k.kind == Token::kEnd) fail(k.line, "library " + lib.name + " is not closed");
      if (k.kind == Token::kPunct && k.text == ";") continue;
      std::vector<Attr> da;
      if (k.kind == Token::kPunct && k.text == "[") {
        da = attributes();
        k = next();
      }
      // importlib only sets a flag here and opens no file. The flag is what needStdole() tests
      // when a declaration uses IUnknown, IDispatch, GUID or OLE_COLOR. With attributes in front,
      // the word falls through to the "not supported" error below.
      if (k.kind == Token::kIdent && k.text == "importlib" && da.empty()) {
        punct("(");
        Token f = next();
        if (f.kind != Token::kString) fail(f.line, "importlib needs a file name in quotes");
        if (f.text != "stdole2.tlb") fail(f.line, "importlib(\"" + f.text + "\"): only \"stdole2.tlb\" is known");
        punct(")");
        punct(";");
        lib.stdole = true;
        continue;
      }
      if (k.kind == Token::kIdent && k.text == "interface") lib.decls.push_back(interface(da, k.line));
      else if (k.kind == Token::kIdent && k.text == "dispinterface") lib.decls.push_back(dispinterface(da, k.line));
      else if (k.kind == Token::kIdent && k.text == "coclass") lib.decls.push_back(coclass(da, k.line));
      else if (k.kind == Token::kIdent && k.text == "typedef") lib.decls.push_back(typedefDecl(k.line));
      else if (k.kind == Token::kEnd) fail(k.line, "library " + lib.name + " is not closed");
      else fail(k.line, "'" + k.text + "' is not supported in a library");
    }
    // Stray semicolons may follow the closing brace, but a second library or any other token is an
    // error.
    Token rest = next();
    while (rest.kind == Token::kPunct && rest.text == ";") rest = next();
    if (rest.kind != Token::kEnd) fail(rest.line, "'" + rest.text + "' after the library");
    return lib;
  }

  [[noreturn]] void fail(int line, const std::string& message) const { throw Error(file_, line, message); }

 private:
  // ---- tokens ----
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') ++line_, ++pos_;
      else if (std::isspace(static_cast<unsigned char>(c))) ++pos_;
      else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        // Remembers the opening line, since an unclosed comment is noticed only at the end of the
        // text, where line_ has moved on.
        int start = line_;
        pos_ += 2;
        while (pos_ + 1 < s_.size() && !(s_[pos_] == '*' && s_[pos_ + 1] == '/')) {
          if (s_[pos_] == '\n') ++line_;
          ++pos_;
        }
        if (pos_ + 1 >= s_.size()) fail(start, "comment is not closed");
        pos_ += 2;
      } else break;
    }
  }
  // Reads one token straight from the text at pos_. Callers use next() or peek() instead, because
  // tokens waiting in ahead_ come before anything read here.
  Token lex() {
    skipSpace();
    Token t;
    t.line = line_;
    // At the end of the text this returns kEnd however often it is called, so loops may peek past
    // the end but must test for kEnd to stop.
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
      t.kind = Token::kIdent;
      t.text = s_.substr(b, pos_ - b);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Takes letters, digits and dots greedily, so 0xFF, 1.0 and even 12abc are one token each.
      // Whether the text is a valid number is left to number(), version() and param(). A minus
      // sign is never part of the token.
      size_t b = pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
      t.kind = Token::kNumber;
      t.text = s_.substr(b, pos_ - b);
    } else if (c == '"') {
      ++pos_;
      t.kind = Token::kString;
      while (true) {
        if (pos_ >= s_.size() || s_[pos_] == '\n') fail(t.line, "string is not closed");
        char d = s_[pos_++];
        if (d == '"') break;
        if (d == '\\') {
          if (pos_ >= s_.size()) fail(t.line, "string is not closed");
          char e = s_[pos_++];
          if (e == 'n') d = '\n';
          else if (e == 't') d = '\t';
          else if (e == '\\' || e == '"') d = e;
          else fail(t.line, std::string("unknown escape '\\") + e + "' in a string");
        }
        t.text += d;
      }
    } else {
      // Any other character becomes a one-character token, known or not. The parser rejects it
      // where it does not fit.
      ++pos_;
      t.kind = Token::kPunct;
      t.text = std::string(1, c);
    }
    return t;
  }
  // Takes from the back of ahead_, so tokens are put back in reverse: the one to be read first is
  // pushed last.
  Token next() {
    if (!ahead_.empty()) {
      Token t = ahead_.back();
      ahead_.pop_back();
      return t;
    }
    return lex();
  }
  // Lexes only when nothing is waiting, so repeated peeks return the same token. It also moves
  // pos_ past that token, which matters to the raw uuid read in attributes().
  Token peek() {
    if (ahead_.empty()) ahead_.push_back(lex());
    return ahead_.back();
  }
  bool peekPunct(const char* p) {
    Token t = peek();
    return t.kind == Token::kPunct && t.text == p;
  }
  // Consumes one token and requires it to be this character. The kind is compared too, so a quoted
  // "(" does not pass for a parenthesis.
  void punct(const char* p) {
    Token t = next();
    if (t.kind != Token::kPunct || t.text != p)
      fail(t.line, std::string("expected '") + p + "', found '" + (t.kind == Token::kEnd ? "end of file" : t.text) + "'");
  }
  std::string ident(const char* what) {
    Token t = next();
    if (t.kind != Token::kIdent) fail(t.line, std::string("expected ") + what);
    return t.text;
  }

  // ---- attributes ----
  std::vector<Attr> attributes() {
    // Called with the opening bracket already consumed; consumes the closing one. An empty list
    // and a trailing comma both fail, since an attribute name must follow '[' and each ','.
    std::vector<Attr> out;
    while (true) {
      Token n = next();
      if (n.kind != Token::kIdent) fail(n.line, "expected an attribute");
      Attr a;
      a.name = n.text;
      a.line = n.line;
      if (peekPunct("(")) {
        next();
        if (a.name == "uuid") {
          // The GUID text runs to the closing parenthesis.
          if (!ahead_.empty()) fail(a.line, "bad uuid");
          // Reads the characters directly, because the lexer would cut a GUID into numbers, names
          // and dashes at arbitrary places. This works only while ahead_ is empty, when pos_
          // stands right after the parenthesis; a waiting token would already have swallowed part
          // of the text.
          size_t b = pos_;
          while (pos_ < s_.size() && s_[pos_] != ')' && s_[pos_] != '\n') ++pos_;
          a.raw = s_.substr(b, pos_ - b);
          a.arg.kind = Token::kString;
        } else {
          Token v = next();
          // The lexer yields the minus as its own token, so it is noted here and applied by
          // number() later.
          if (v.kind == Token::kPunct && v.text == "-") {
            a.negative = true;
            v = next();
          }
          // For id() the token read here is the closing parenthesis, which gives this message
          // rather than a confusing one about a missing ')'.
          if (v.kind == Token::kPunct) fail(v.line, "attribute " + a.name + " has no argument");
          a.arg = v;
        }
        punct(")");
      }
      // Refusing repeats here lets the loops over attributes simply assign, with no worry that a
      // later entry overrides an earlier one.
      for (const Attr& o : out)
        if (o.name == a.name) fail(a.line, "attribute " + a.name + " is given twice");
      out.push_back(a);
      Token sep = next();
      if (sep.kind == Token::kPunct && sep.text == "]") return out;
      if (sep.kind != Token::kPunct || sep.text != ",") fail(sep.line, "expected ',' or ']' in attributes");
    }
  }
  [[noreturn]] void notAllowed(const Attr& a, const char* where) {
    fail(a.line, "attribute " + a.name + " is not supported on " + where);
  }
  void noArg(const Attr& a) {
    if (a.arg.kind != Token::kEnd) fail(a.line, "attribute " + a.name + " takes no argument");
  }
  std::string string(const Attr& a) {
    if (a.arg.kind != Token::kString || a.name == "uuid") fail(a.line, a.name + " needs a text in quotes");
    return a.arg.text;
  }
  // Converts with base 0, so 0x10 is 16 and 010 is 8. Leftover characters, as in 12abc or 1.5, and
  // values beyond 64 bits are errors. Number tokens start with a digit, so v is not negative and
  // negating it cannot overflow.
  int64_t number(const Token& t, bool negative, int line) {
    if (t.kind != Token::kNumber) fail(line, "expected a number");
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.text.c_str(), &end, 0);
    if (errno || *end) fail(line, "bad number '" + t.text + "'");
    return negative ? -v : v;
  }
  // Both bounds are inclusive and apply after the sign. Callers cast the result to a narrower
  // type, so the bounds they pass must suit that cast.
  int64_t integer(const Attr& a, int64_t lo, int64_t hi) {
    if (a.arg.kind == Token::kEnd) fail(a.line, a.name + " needs a number");
    int64_t v = number(a.arg, a.negative, a.line);
    if (v < lo || v > hi) fail(a.line, a.name + "(" + std::to_string(v) + ") is out of range");
    return v;
  }
  // Works on the token's text rather than a floating value, so 1.10 gives minor 10, not 1. Without
  // a dot the minor is 0; "1." and "1.2.3" are refused.
  void version(const Attr& a, uint16_t* major, uint16_t* minor) {
    if (a.arg.kind != Token::kNumber || a.negative) fail(a.line, "version needs major.minor");
    const std::string& t = a.arg.text;
    size_t dot = t.find('.');
    auto part = [&](const std::string& p) -> uint16_t {
      // Five digits at most keeps stoul from overflowing; the next test then refuses 65536 to
      // 99999, which do not fit 16 bits.
      if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        fail(a.line, "bad version '" + t + "'");
      unsigned long v = std::stoul(p);
      if (v > 0xFFFF) fail(a.line, "bad version '" + t + "'");
      return static_cast<uint16_t>(v);
    };
    *major = part(t.substr(0, dot));
    *minor = dot == std::string::npos ? 0 : part(t.substr(dot + 1));
  }
  // Accepts the 8-4-4-4-12 form, with or without quotes and with white space anywhere, but not in
  // braces. The 32 hex digits are gathered without dashes and then cut at fixed offsets.
  win::GUID guid(const Attr& a) {
    std::string t;
    for (char c : a.raw)
      if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    static const int groups[] = {8, 4, 4, 4, 12};
    size_t p = 0;
    std::string hexs;
    for (int g = 0; g < 5; ++g) {
      // Each group but the first must be preceded by a dash. The p++ steps over it, and the length
      // test before it keeps the index within the text.
      if (g && (p >= t.size() || t[p++] != '-')) fail(a.line, "bad uuid '" + a.raw + "'");
      for (int i = 0; i < groups[g]; ++i, ++p)
        if (p >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[p]))) fail(a.line, "bad uuid '" + a.raw + "'");
        else hexs += t[p];
    }
    if (p != t.size()) fail(a.line, "bad uuid '" + a.raw + "'");
    // Every character in hexs has passed isxdigit and no slice is longer than 8 digits, so stoull
    // cannot fail here. Digits 0-7 go to Data1, 8-11 to Data2, 12-15 to Data3, and the rest by
    // pairs to Data4.
    auto hx = [&](size_t at, size_t n) { return std::stoull(hexs.substr(at, n), nullptr, 16); };
    win::GUID g{};
    g.Data1 = static_cast<uint32_t>(hx(0, 8));
    g.Data2 = static_cast<uint16_t>(hx(8, 4));
    g.Data3 = static_cast<uint16_t>(hx(12, 4));
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hx(16 + 2 * i, 2));
    return g;
  }
  // Shared by all declaration kinds. uuid, version and helpstring are accepted on each of them;
  // flags lists the argumentless names that this kind takes as well.
  template <class T>
  void typeAttrs(const std::vector<Attr>& attrs, T* d, const char* where, std::initializer_list<const char*> flags) {
    for (const Attr& a : attrs) {
      if (a.name == "uuid") d->uuid = guid(a);
      else if (a.name == "version") version(a, &d->major, &d->minor);
      else if (a.name == "helpstring") d->help = string(a);
      else {
        // The flags list decides what is accepted and the chain below what is stored. A new flag
        // needs both: listed without a branch, it would be accepted and then ignored.
        bool known = false;
        for (const char* f : flags) known = known || a.name == f;
        if (!known) notAllowed(a, where);
        noArg(a);
        if (a.name == "dual") d->dual = true;
        else if (a.name == "oleautomation") d->oleautomation = true;
        else if (a.name == "object") d->object = true;
        else if (a.name == "hidden") d->hidden = true;
        else if (a.name == "nonextensible") d->nonextensible = true;
        else if (a.name == "noncreatable") d->noncreatable = true;
        else if (a.name == "control") d->control = true;
      }
    }
  }

  // ---- types ----
  TypeRef type(int depth = 0) {
    // Reads a type name and the stars after it, for example "unsigned long**" as the name
    // "unsigned long" with two pointers. Whether the name exists is not looked at here.
    TypeRef r;
    Token t = next();
    r.line = t.line;
    if (t.kind != Token::kIdent) fail(t.line, "expected a type");
    // Bounds the recursion through SAFEARRAY(...), so deeply nested input ends in an error instead
    // of exhausting the stack.
    if (depth > 4) fail(t.line, "types nest too deep");
    if (t.text == "const") fail(t.line, "'const' is not supported");
    if (t.text == "unsigned" || t.text == "signed") {
      Token u = next();
      if (u.kind != Token::kIdent) fail(u.line, "expected a type after '" + t.text + "'");
      r.name = t.text + " " + u.text;
    } else if (t.text == "enum" || t.text == "struct") {
      // The keyword is dropped, so "enum Color" and "Color" give the same name, and Checker does
      // not compare the keyword with the declaration's kind.
      r.name = ident("a type name");
    } else if (t.text == "SAFEARRAY") {
      r.name = t.text;
      punct("(");
      r.element = std::make_shared<TypeRef>(type(depth + 1));
      punct(")");
    } else {
      r.name = t.text;
    }
    while (peekPunct("*")) {
      next();
      ++r.pointers;
    }
    return r;
  }

  // ---- declarations ----
  Decl interface(const std::vector<Attr>& attrs, int line) {
    Decl d;
    d.kind = Decl::kInterface;
    d.line = line;
    d.name = ident("an interface name");
    typeAttrs(attrs, &d, "an interface", {"dual", "oleautomation", "object", "hidden", "nonextensible"});
    if (peekPunct(";")) fail(line, "forward declarations are not supported");
    if (peekPunct(":")) {
      next();
      // Taken by peeking before the name is consumed, so that Checker can report base errors on
      // the base's line, which may differ from the interface's.
      d.baseLine = peek().line;
      d.base = ident("a base interface");
    }
    punct("{");
    while (!peekPunct("}")) {
      if (peek().kind == Token::kEnd) fail(line, "interface " + d.name + " is not closed");
      d.methods.push_back(method());
    }
    next();
    return d;
  }

  // Reads the attributes, result type, name and parameters up to the semicolon. The attributes are
  // applied only after the name is known, so that errors can mention it.
  Method method() {
    Method m;
    std::vector<Attr> attrs;
    if (peekPunct("[")) {
      next();
      attrs = attributes();
    }
    m.result = type();
    m.line = m.result.line;
    m.name = ident("a method name");
    int kinds = 0;
    for (const Attr& a : attrs) {
      // The range covers both signed and unsigned spellings of a 32-bit id. For example,
      // 0xFFFFFFFC is 4294967292, passes the test and is stored as -4, the same as id(-4).
      if (a.name == "id") m.id = static_cast<int32_t>(integer(a, INT32_MIN, UINT32_MAX));
      else if (a.name == "helpstring") m.help = string(a);
      else if (a.name == "propget") noArg(a), m.kind = Method::kGet, ++kinds;
      else if (a.name == "propput") noArg(a), m.kind = Method::kPut, ++kinds;
      else if (a.name == "propputref") noArg(a), m.kind = Method::kPutRef, ++kinds;
      else notAllowed(a, "a method");
    }
    if (kinds > 1) fail(m.line, m.name + ": only one of propget, propput and propputref");
    punct("(");
    // "(void)" means no parameters, but void may also begin a parameter's type, so the token after
    // it decides.
    if (peek().kind == Token::kIdent && peek().text == "void") {
      Token v = next();
      if (peekPunct(")")) {
        next();
        punct(";");
        return m;
      }
      // The token after void is already waiting in ahead_. Pushing void on top of it restores the
      // source order for param().
      ahead_.push_back(v);
    }
    if (peekPunct(")")) {
      next();
      punct(";");
      return m;
    }
    while (true) {
      m.params.push_back(param());
      Token sep = next();
      if (sep.kind == Token::kPunct && sep.text == ")") break;
      if (sep.kind != Token::kPunct || sep.text != ",") fail(sep.line, "expected ',' or ')' in parameters");
    }
    punct(";");
    return m;
  }

  // Collects the flags without judging how they combine. Rules such as [retval] needing [out]
  // depend on the type or the other parameters and are left to Checker::methods().
  Param param() {
    Param p;
    std::vector<Attr> attrs;
    if (peekPunct("[")) {
      next();
      attrs = attributes();
    }
    p.type = type();
    p.line = p.type.line;
    p.name = ident("a parameter name");
    if (peekPunct("[")) fail(p.line, "fixed arrays are supported only in structs");
    for (const Attr& a : attrs) {
      if (a.name == "in") noArg(a), p.in = true;
      else if (a.name == "out") noArg(a), p.out = true;
      else if (a.name == "retval") noArg(a), p.retval = true;
      else if (a.name == "optional") noArg(a), p.optional = true;
      else if (a.name == "lcid") noArg(a), p.lcid = true;
      else if (a.name == "defaultvalue") {
        // The token's form picks the literal kind: "x" is a string, 1.5 and 1e3 are floats, 12 is
        // an integer. The 0x test keeps 0x1E an integer, 30, although it contains an E.
        if (a.arg.kind == Token::kString) p.defaultValue.kind = Literal::kString, p.defaultValue.s = a.arg.text;
        else if (a.arg.kind == Token::kNumber &&
                 a.arg.text.find_first_of(".eE") != std::string::npos && a.arg.text.rfind("0x", 0) != 0) {
          char* end = nullptr;
          double f = std::strtod(a.arg.text.c_str(), &end);
          if (*end) fail(a.line, "bad number '" + a.arg.text + "'");
          p.defaultValue.kind = Literal::kFloat;
          p.defaultValue.f = a.negative ? -f : f;
        } else if (a.arg.kind == Token::kNumber) {
          p.defaultValue.kind = Literal::kInt;
          p.defaultValue.i = number(a.arg, a.negative, a.line);
        } else fail(a.line, "defaultvalue needs a number or a text");
      } else notAllowed(a, "a parameter");
    }
    return p;
  }

  // Serves both dispinterface properties and struct fields. allowDims separates them: only struct
  // fields may have bounds such as a[2][3], which gives dims 2 and 3.
  Field field(bool allowDims, const char* where) {
    Field f;
    std::vector<Attr> attrs;
    if (peekPunct("[")) {
      next();
      attrs = attributes();
    }
    f.type = type();
    f.line = f.type.line;
    f.name = ident("a field name");
    for (const Attr& a : attrs) {
      if (a.name == "id") f.id = static_cast<int32_t>(integer(a, INT32_MIN, UINT32_MAX));
      else if (a.name == "helpstring") f.help = string(a);
      else notAllowed(a, where);
    }
    while (peekPunct("[")) {
      next();
      if (!allowDims) fail(f.line, "fixed arrays are supported only in structs");
      Token n = next();
      int64_t v = number(n, false, n.line);
      // Zero is refused, and the upper limit of 16777215 keeps the cast to 32 bits exact.
      if (v <= 0 || v > 0xFFFFFF) fail(n.line, "bad array bound " + n.text);
      f.dims.push_back(static_cast<uint32_t>(v));
      punct("]");
    }
    punct(";");
    return f;
  }

  Decl dispinterface(const std::vector<Attr>& attrs, int line) {
    Decl d;
    d.kind = Decl::kDispinterface;
    d.line = line;
    d.name = ident("a dispinterface name");
    typeAttrs(attrs, &d, "a dispinterface", {"hidden", "nonextensible"});
    if (peekPunct(";")) fail(line, "forward declarations are not supported");
    punct("{");
    // Sections only move forward: properties, then methods, each at most once. Either may be left
    // out, but a member before the first heading is an error.
    int section = 0;  // 1 properties, 2 methods
    while (!peekPunct("}")) {
      Token t = peek();
      if (t.kind == Token::kEnd) fail(line, "dispinterface " + d.name + " is not closed");
      if (t.kind == Token::kIdent && (t.text == "properties" || t.text == "methods")) {
        next();
        // "properties" and "methods" are headings only when a colon follows, so a second token
        // must be read to tell a heading from a type of that name.
        Token c = next();
        if (c.kind == Token::kPunct && c.text == ":") {
          int s = t.text == "properties" ? 1 : 2;
          if (s <= section) fail(t.line, "'" + t.text + ":' out of order");
          section = s;
          continue;
        }
        // Not a heading, so both tokens go back, the later one first, and field() or method()
        // reads them in source order.
        ahead_.push_back(c);
        ahead_.push_back(t);
      }
      if (section == 0) fail(t.line, "expected 'properties:' or 'methods:'");
      if (section == 1) d.fields.push_back(field(false, "a property"));
      else d.methods.push_back(method());
    }
    next();
    return d;
  }

  // Records each listed interface with its keyword and flags. The names may refer to declarations
  // further down, because Checker looks them up only after the whole library is read.
  Decl coclass(const std::vector<Attr>& attrs, int line) {
    Decl d;
    d.kind = Decl::kCoclass;
    d.line = line;
    d.name = ident("a coclass name");
    typeAttrs(attrs, &d, "a coclass", {"noncreatable", "hidden", "control"});
    punct("{");
    while (!peekPunct("}")) {
      if (peek().kind == Token::kEnd) fail(line, "coclass " + d.name + " is not closed");
      ClassMember m;
      std::vector<Attr> ma;
      if (peekPunct("[")) {
        next();
        ma = attributes();
      }
      Token k = next();
      m.line = k.line;
      if (k.kind != Token::kIdent || (k.text != "interface" && k.text != "dispinterface"))
        fail(k.line, "expected 'interface' or 'dispinterface' in a coclass");
      m.isDispinterface = k.text == "dispinterface";
      m.name = ident("an interface name");
      for (const Attr& a : ma) {
        if (a.name == "default") noArg(a), m.isDefault = true;
        else if (a.name == "source") noArg(a), m.isSource = true;
        else notAllowed(a, "a coclass member");
      }
      punct(";");
      d.members.push_back(m);
    }
    next();
    return d;
  }

  // The name comes after the closing brace, so errors inside the body use the line of the typedef
  // or of the field instead of the name.
  Decl typedefDecl(int line) {
    Decl d;
    d.line = line;
    std::vector<Attr> attrs;
    if (peekPunct("[")) {
      next();
      attrs = attributes();
    }
    Token k = next();
    if (k.kind != Token::kIdent || (k.text != "enum" && k.text != "struct"))
      fail(k.line, "only typedef enum and typedef struct are supported");
    d.kind = k.text == "enum" ? Decl::kEnum : Decl::kStruct;
    typeAttrs(attrs, &d, k.text == "enum" ? "an enum" : "a struct", {});
    // The tag is read and dropped; only the name after the brace is declared, so a type must be
    // referred to by that one.
    if (peek().kind == Token::kIdent) next();  // the tag
    punct("{");
    if (d.kind == Decl::kEnum) {
      // Holds the value for the next item without an explicit one. With { A, B = 5, C } the items
      // get 0, 5 and 6. It is 64 bits wide so that counting past the 32-bit range shows up in the
      // test below instead of wrapping.
      int64_t value = 0;
      while (!peekPunct("}")) {
        Field f;
        std::vector<Attr> ia;
        if (peekPunct("[")) {
          next();
          ia = attributes();
        }
        Token n = next();
        if (n.kind != Token::kIdent) fail(n.line, "expected an enum item");
        f.name = n.text;
        f.line = n.line;
        for (const Attr& a : ia) {
          if (a.name == "helpstring") f.help = string(a);
          else notAllowed(a, "an enum item");
        }
        if (peekPunct("=")) {
          next();
          bool neg = false;
          Token v = next();
          if (v.kind == Token::kPunct && v.text == "-") neg = true, v = next();
          value = number(v, neg, v.line);
        }
        if (value < INT32_MIN || value > UINT32_MAX) fail(f.line, f.name + " is out of range");
        // Values from 0x80000000 to 0xFFFFFFFF are allowed and stored as the negative number with
        // the same bits, so 0xFFFFFFFF becomes -1.
        f.value = static_cast<int32_t>(value);
        ++value;
        d.fields.push_back(f);
        // A comma may be followed by the closing brace, so a trailing comma after the last item is
        // accepted.
        if (peekPunct(",")) next();
        else if (!peekPunct("}")) fail(peek().line, "expected ',' or '}' in an enum");
      }
      if (d.fields.empty()) fail(line, "an enum needs items");
    } else {
      while (!peekPunct("}")) {
        if (peek().kind == Token::kEnd) fail(line, "struct is not closed");
        d.fields.push_back(field(true, "a struct field"));
      }
      if (d.fields.empty()) fail(line, "a struct needs fields");
    }
    next();
    d.name = ident("a type name");
    punct(";");
    return d;
  }

  // A reference, not a copy: the text passed to the constructor must outlive the parser.
  const std::string& s_;
  std::string file_;
  size_t pos_ = 0;
  int line_ = 1;
  // Tokens read but not yet used, the next one at the back. It can hold two when a method has to
  // put back a pair.
  std::vector<Token> ahead_;
  bool uuidSeen_ = false;
};

// ---- checks ----

class Checker {
 public:
  // Keeps a reference, so the library must outlive the checker and its declarations must not be
  // moved meanwhile: decl() hands out pointers into them.
  Checker(const Library& lib) : lib_(lib) {}

  // Two passes: the first enters every declared name in index_, the second checks the contents.
  // Lookups can therefore find later declarations, and a use that needs an earlier definition is
  // refused by comparing positions instead.
  void run() {
    for (size_t i = 0; i < lib_.decls.size(); ++i) {
      const Decl& d = lib_.decls[i];
      name(d.name, d.line);
      if (index_.count(d.name) || builtIn(d.name) || stdoleName(d.name))
        fail(d.line, "'" + d.name + "' is already defined");
      index_[d.name] = i;
    }
    for (size_t i = 0; i < lib_.decls.size(); ++i) {
      const Decl& d = lib_.decls[i];
      if (d.kind != Decl::kStruct && d.kind != Decl::kEnum && !d.uuid) fail(d.line, d.name + " needs a uuid");
      switch (d.kind) {
        case Decl::kInterface: interface(d, i); break;
        case Decl::kDispinterface: dispinterface(d); break;
        case Decl::kCoclass: coclass(d); break;
        case Decl::kStruct: record(d, i); break;
        case Decl::kEnum: enumeration(d); break;
      }
    }
  }

 private:
  [[noreturn]] void fail(int line, const std::string& m) const { throw Error(lib_.file, line, m); }
  bool builtIn(const std::string& n) const { return baseType(n) != nullptr; }
  // The header declares every name in C++: a C++ keyword is refused.
  void name(const std::string& n, int line) const {
    static const std::set<std::string> keywords = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
        "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
        "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
        "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
        "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
        "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
        "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};
    if (keywords.count(n)) fail(line, "'" + n + "' is a C++ keyword");
  }
  // Names that type() and the interface checks handle without a declaration. They are reserved
  // even when the library does not import stdole2.tlb.
  bool stdoleName(const std::string& n) const {
    return n == "IUnknown" || n == "IDispatch" || n == "GUID" || n == "OLE_COLOR";
  }
  void needStdole(int line, const std::string& n) const {
    if (!lib_.stdole) fail(line, n + " needs importlib(\"stdole2.tlb\")");
  }
  // Returns null for a name the library does not declare, which includes built-in types, IUnknown
  // and IDispatch.
  const Decl* decl(const std::string& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? nullptr : &lib_.decls[it->second];
  }
  // Throws std::out_of_range for an undeclared name, so call it only after decl() has found the
  // name.
  size_t position(const std::string& n) const { return index_.at(n); }

  // A type's checks; where: the position of the declaring struct (by-value uses must come before it).
  void type(const TypeRef& t, size_t where, bool inStruct) const {
    if (t.name == "SAFEARRAY") {
      // Elements may be pointers only to interfaces: SAFEARRAY(IUnknown*) passes, SAFEARRAY(long*)
      // does not.
      if (t.element->pointers && !isInterface(*t.element)) fail(t.line, "SAFEARRAY of pointers is not supported");
      if (t.element->name == "SAFEARRAY") fail(t.line, "SAFEARRAY of SAFEARRAY is not supported");
      // SIZE_MAX turns the order check off, so an array's element type may be declared later in
      // the file, even inside a struct.
      type(*t.element, SIZE_MAX, false);
      // type() accepts a plain void, because a method may return it. Each place where void makes
      // no sense, such as this one, a parameter, a property or a field, has to refuse it itself.
      if (t.element->name == "void") fail(t.line, "SAFEARRAY(void) is not supported");
      return;
    }
    if (const BaseType* b = baseType(t.name)) {
      if (b->vt == win::VT_VOID && t.pointers) fail(t.line, "void* is not supported");
      if ((b->vt == win::VT_UNKNOWN || b->vt == win::VT_DISPATCH)) {
        needStdole(t.line, t.name);
        if (!t.pointers) fail(t.line, t.name + " needs a pointer");
      }
      return;
    }
    if (t.name == "GUID" || t.name == "OLE_COLOR") {
      needStdole(t.line, t.name);
      return;
    }
    const Decl* d = decl(t.name);
    if (!d) fail(t.line, "unknown type '" + t.name + "'");
    if (d->kind == Decl::kCoclass) fail(t.line, "coclass " + t.name + " is not a type");
    if ((d->kind == Decl::kInterface || d->kind == Decl::kDispinterface) && !t.pointers)
      fail(t.line, t.name + " needs a pointer");
    // Only by-value uses depend on order. The struct's own position counts as too late, so a
    // struct holding itself by value is stopped here as well.
    if ((d->kind == Decl::kStruct || d->kind == Decl::kEnum) && !t.pointers && where != SIZE_MAX &&
        position(t.name) >= where)
      fail(t.line, t.name + " is used before its definition");
    (void)inStruct;
  }
  bool isInterface(const TypeRef& t) const {
    if (t.name == "IUnknown" || t.name == "IDispatch") return true;
    const Decl* d = decl(t.name);
    return d && (d->kind == Decl::kInterface || d->kind == Decl::kDispinterface);
  }
  bool isVariant(const TypeRef& t) const { return t.name == "VARIANT" && t.pointers <= 1; }

  void methods(const Decl& d, size_t where, bool dispatch, bool automation) {
    // A property's get, put and putref share an id and a name; a method shares neither.
    std::map<int64_t, std::set<int>> ids;
    std::map<std::string, std::set<int>> names;
    // Returns whether this kind conflicts with those seen under the same key, then records it.
    // Kind 0 is a plain method and tolerates no company; 1 to 3 are get, put and putref and
    // conflict only with themselves or with 0. So get then put passes, while get then get, or get
    // then a method, fails.
    auto clash = [](std::set<int>& seen, int kind) {
      bool bad = seen.count(kind) || seen.count(0) || (kind == 0 && !seen.empty());
      seen.insert(kind);
      return bad;
    };
    for (const Method& m : d.methods) {
      name(m.name, m.line);
      type(m.result, where, false);
      if (dispatch && !m.id) fail(m.line, m.name + " needs id(n) in a dispinterface");
      // dispinterface() passes automation as well, but its methods are exempt from this rule by
      // the dispatch test.
      if (automation && !dispatch && m.result.name != "HRESULT")
        fail(m.result.line, m.name + " must return HRESULT in a dual or oleautomation interface");
      int kind = m.kind == Method::kFunc ? 0 : m.kind == Method::kGet ? 1 : m.kind == Method::kPut ? 2 : 3;
      if (m.id && clash(ids[*m.id], kind)) fail(m.line, "id(" + std::to_string(*m.id) + ") is used twice");
      // Names are compared in lower case, so Count and count clash. A get and a put that differ
      // only in case count as one property.
      if (clash(names[lower(m.name)], kind)) fail(m.line, m.name + " is declared twice");
      if (m.kind == Method::kPut || m.kind == Method::kPutRef) {
        // Must come before the next test, because back() on an empty list is undefined.
        if (m.params.empty()) fail(m.line, m.name + ": a property put needs a value parameter");
        if (m.params.back().out) fail(m.line, m.name + ": a property put's value must be [in]");
      }
      std::set<std::string> pnames;
      bool seenOptional = false;
      for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        name(p.name, p.line);
        type(p.type, where, false);
        if (p.type.name == "void" && !p.type.pointers) fail(p.line, p.name + ": a parameter cannot be void");
        if (!pnames.insert(lower(p.name)).second) fail(p.line, "parameter " + p.name + " is declared twice");
        if (p.out && !p.type.pointers) fail(p.line, p.name + ": an [out] parameter needs a pointer");
        if (p.retval) {
          if (!p.out) fail(p.line, p.name + ": [retval] needs [out]");
          if (i + 1 != m.params.size()) fail(p.line, p.name + ": [retval] must be the last parameter");
          if (m.kind == Method::kPut || m.kind == Method::kPutRef) fail(p.line, p.name + ": [retval] on a property put");
        }
        // Without a default value, only a VARIANT, by value or through one pointer, may be
        // optional.
        if (p.optional && !isVariant(p.type) && p.defaultValue.kind == Literal::kNone)
          fail(p.line, p.name + ": [optional] needs a VARIANT or a defaultvalue");
        if (p.defaultValue.kind != Literal::kNone && p.out) fail(p.line, p.name + ": defaultvalue on an [out] parameter");
        if (p.lcid && !(p.type.name == "long" && !p.type.pointers))
          fail(p.line, p.name + ": [lcid] needs a long");
        // A default value makes a parameter optional even without [optional]. After the first such
        // parameter only optional, [retval] and [lcid] ones may follow: a trailing [out, retval]
        // long* passes, a plain long does not.
        bool opt = p.optional || p.defaultValue.kind != Literal::kNone;
        if (opt) seenOptional = true;
        else if (seenOptional && !p.retval && !p.lcid)
          fail(p.line, p.name + ": a required parameter after an optional one");
      }
    }
  }

  void interface(const Decl& d, size_t i) {
    if (d.base.empty()) fail(d.line, "interface " + d.name + " needs a base interface");
    if (d.base == "IUnknown" || d.base == "IDispatch") {
      needStdole(d.baseLine, d.base);
    } else {
      const Decl* b = decl(d.base);
      if (!b || b->kind != Decl::kInterface) fail(d.baseLine, "base " + d.base + " is not an interface");
      // A base must be declared earlier. Each step up the chain thus goes to a smaller position,
      // so inheritance cannot form a cycle.
      if (position(d.base) >= i) fail(d.baseLine, "base " + d.base + " is used before its definition");
    }
    if (d.dual && !derivesFromDispatch(d)) fail(d.line, "dual interface " + d.name + " must derive from IDispatch");
    methods(d, SIZE_MAX, false, d.dual || d.oleautomation);
  }
  // Walks up the bases. decl() gives null for IUnknown, which ends the walk; it also gives up
  // after 64 steps and then answers false.
  bool derivesFromDispatch(const Decl& d) const {
    const Decl* c = &d;
    for (int n = 0; n < 64 && c; ++n) {
      if (c->base == "IDispatch") return true;
      c = decl(c->base);
    }
    return false;
  }
  // Needs stdole2.tlb whatever its members are. Every property and method must carry an id.
  void dispinterface(const Decl& d) {
    needStdole(d.line, "a dispinterface");
    std::set<int64_t> ids;
    for (const Field& f : d.fields) {
      name(f.name, f.line);
      type(f.type, SIZE_MAX, false);
      if (f.type.name == "void" && !f.type.pointers) fail(f.line, f.name + ": a property cannot be void");
      if (!f.id) fail(f.line, f.name + " needs id(n) in a dispinterface");
      if (!ids.insert(*f.id).second) fail(f.line, "id(" + std::to_string(*f.id) + ") is used twice");
    }
    // Properties and methods share one set of ids. methods() compares methods only with each
    // other, so a clash with a property has to be found here. A method without an id is skipped
    // and reported by methods().
    for (const Method& m : d.methods)
      if (m.id && ids.count(*m.id)) fail(m.line, "id(" + std::to_string(*m.id) + ") is used twice");
    methods(d, SIZE_MAX, true, true);
  }
  void coclass(const Decl& d) {
    if (d.members.empty()) fail(d.line, "coclass " + d.name + " needs an interface");
    std::set<std::string> seen;
    for (const ClassMember& m : d.members) {
      if (!seen.insert(m.name).second) fail(m.line, m.name + " is listed twice");
      // These two have no declaration to look up, so they are settled here and skip the checks
      // below.
      if (m.name == "IUnknown" || m.name == "IDispatch") {
        if (m.isDispinterface) fail(m.line, m.name + " is not a dispinterface");
        needStdole(m.line, m.name);
        continue;
      }
      const Decl* t = decl(m.name);
      if (!t) fail(m.line, "unknown interface '" + m.name + "'");
      if (m.isDispinterface ? t->kind != Decl::kDispinterface : t->kind != Decl::kInterface)
        fail(m.line, m.name + " is not " + (m.isDispinterface ? "a dispinterface" : "an interface"));
    }
  }
  // The struct's position goes to type() with each field, so that a struct or enum held by value
  // must be declared above this one.
  void record(const Decl& d, size_t i) {
    std::set<std::string> names;
    for (const Field& f : d.fields) {
      name(f.name, f.line);
      if (f.type.name == "void" && !f.type.pointers) fail(f.line, f.name + ": a field cannot be void");
      type(f.type, i, true);
      if (f.type.name == d.name && !f.type.pointers) fail(f.line, f.name + ": a struct cannot hold itself");
      // The only pointers a struct may hold are interface pointers.
      if (f.type.pointers && !isInterface(f.type)) fail(f.line, f.name + ": pointer fields are not supported");
      if (!names.insert(lower(f.name)).second) fail(f.line, "field " + f.name + " is declared twice");
    }
  }
  // Item names are compared with their case kept. They must be unique across all enums of the
  // library and differ from every declared type, which works because index_ is complete before
  // this runs.
  void enumeration(const Decl& d) {
    std::set<std::string> names;
    for (const Field& f : d.fields) {
      name(f.name, f.line);
      if (!names.insert(f.name).second || index_.count(f.name)) fail(f.line, f.name + " is already defined");
      if (!enumItems_.insert(f.name).second) fail(f.line, f.name + " is already defined");
    }
  }
  static std::string lower(std::string s) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  const Library& lib_;
  // Maps each declared name to its place in lib_.decls, serving both for lookup and as the order
  // of definition.
  std::map<std::string, size_t> index_;
  std::set<std::string> enumItems_;
};

}  // namespace

// Checks run only on a fully parsed library, so a syntax error anywhere is reported before any
// semantic one. Either step throws Error at its first problem, and a returned library has passed
// both.
Library parse(const std::string& text, const std::string& file) {
  Parser p(text, file);
  Library lib = p.library();
  Checker(lib).run();
  return lib;
}

}  // namespace vorn::idl
