// Parser of the compact resource source.
//
//   include "common.vrc"
//   string 61273 "Stop the procedure?"
//   strings { 61274 "Question"  61410 "No tracker at %s." }
//   format 61410 "%s"                      placeholders every translation must keep
//   bitmap 139 "square.bmp"                numbered or named ("JACKU") bitmap from a file
//   icon 128 "qtune.ico"
//   dialog 164 "Main menu" 0 0 320 200 {  caption may also be caption=<string id>
//     menu 32773 "Open result file"
//     button 1051 10 10 80 20 "Pointing" ax default
//     label 1047 10 40 200 12 string=61298 back=0xC0C0C0
//     grid 1031 10 60 300 100 ax rows=20 cols=5 fixedrows=1 fixedcols=1
//   }
//
// Control lines: kind id x y w h ["text"] then flags (default disabled hidden ax checked
// notab tab group) and key=value settings (string=, bitmap=, and kind-specific ones).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rc_model.h"

namespace vorn::rc {

// Turns compact resource source into a ResourceSet in a single pass. The Lexer hands out one token
// at a time and the Parser keeps exactly one unread token, choosing a statement by its first word
// and storing results straight into the caller's set. An include runs a nested Parser over the
// same set, so definitions from every file land together. Helpers consume what they accept and
// return false on error, and that false travels up to parseSource(). Nothing is rolled back: after
// a failure the set keeps what was stored before it.
std::string resKey(uint32_t id) { return std::to_string(id); }
// Upper-casing makes names match in any case: "jacku" and "Jacku" both give "JACKU". The inner
// cast keeps bytes above 127 from reaching toupper() as negative values, which it does not accept.
std::string resKey(const std::string& name) {
  std::string s = name;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// Kinds accepted inside a dialog block, compared case-sensitively. "menu" is absent because
// dialogStmt() handles it before consulting this list.
const char* const kKinds[] = {"label",  "button", "option",   "checkbox", "textbox",
                              "number", "textinput", "spin",  "grid",     "panel",
                              "progress", "picture", "groupbox", "listbox", "combobox"};

// A default token is End, so the lexer reports the end of input simply by resetting the token. A
// setting with a quoted value, such as key="a b", is still a Word, not a String.
struct Token {
  enum Kind { Word, String, Open, Close, End } kind = End;
  std::string text;
  std::string key;  // for key=value words: the key ("" otherwise)
  int line = 0;
};

class Lexer {
 public:
  Lexer(const std::string& t) : s_(t) {}
  // Reaching the end of input is a success with kind End; false comes only from a malformed
  // string.
  bool next(Token& tok, std::string* err) {
    skip();
    tok = Token{};
    // Taken after skip() and before reading, so the token carries the line it starts on. Error
    // messages and the end-of-line rule for control flags depend on that.
    tok.line = line_;
    if (p_ >= s_.size()) return true;
    char c = s_[p_];
    if (c == '{') { ++p_; tok.kind = Token::Open; return true; }
    if (c == '}') { ++p_; tok.kind = Token::Close; return true; }
    if (c == '"') {
      tok.kind = Token::String;
      return readString(tok.text, err);
    }
    tok.kind = Token::Word;
    while (p_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[p_])) && s_[p_] != '{' &&
           s_[p_] != '}' && s_[p_] != '"' && s_[p_] != '#') {
      tok.text += s_[p_++];
      // Only the first '=' splits: a=b=c gives key "a" and text "b=c", because key is no longer
      // empty at the second one.
      if (tok.text.back() == '=' && tok.key.empty()) {
        tok.key = tok.text.substr(0, tok.text.size() - 1);
        tok.text.clear();
        // A quote directly after '=' starts a quoted value, which lets a setting hold spaces,
        // braces or '#'.
        if (p_ < s_.size() && s_[p_] == '"') return readString(tok.text, err);
      }
    }
    return true;
  }

 private:
  // A comment is skipped up to its line break but not past it, so the next turn of the loop still
  // counts the line.
  void skip() {
    while (p_ < s_.size()) {
      if (s_[p_] == '\n') { ++line_; ++p_; }
      else if (std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
      else if (s_[p_] == '#') { while (p_ < s_.size() && s_[p_] != '\n') ++p_; }
      else break;
    }
  }
  // Entered with p_ on the opening quote; on success p_ is just past the closing one.
  bool readString(std::string& out, std::string* err) {
    ++p_;  // opening quote
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      // A raw line break is refused, so a string never spans lines and line_ needs no update here.
      // Line breaks in text are written as \n.
      if (c == '\n') { *err = "line break inside a string"; return false; }
      if (c != '\\') { out += c; continue; }
      // A backslash as the very last character falls out to the unterminated-string error below.
      if (p_ >= s_.size()) break;
      char e = s_[p_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
          int v = 0, n = 0;
          // Takes one or two hex digits: \xE9 gives 14 * 16 + 9 = 233, and \x41B gives 'A'
          // followed by a plain 'B'.
          while (n < 2 && p_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[p_]))) {
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(s_[p_])) ? s_[p_] - '0'
                                                                            : (std::tolower(s_[p_]) - 'a' + 10));
            ++p_;
            ++n;
          }
          // Zero is refused because a NUL inside the text would cut it short for anything reading
          // it as a C string.
          if (n == 0 || v == 0) { *err = "bad \\x escape"; return false; }
          out += static_cast<char>(v);
          break;
        }
        default: *err = std::string("unknown escape \\") + e; return false;
      }
    }
    if (p_ >= s_.size()) { *err = "unterminated string"; return false; }
    ++p_;
    return true;
  }
  std::string s_;
  size_t p_ = 0;
  int line_ = 1;
};

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The whole text must
// be consumed, so "12a" fails. v may be overwritten even when the result is false.
bool toInt(const std::string& s, long long& v) {
  if (s.empty()) return false;
  const char* b = s.c_str();
  char* e = nullptr;
  // strtoll() sets errno on overflow but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  v = std::strtoll(b, &e, 0);
  return errno == 0 && e && *e == '\0';
}

// Between calls tok_ holds the next unread token. Each helper checks it, and on success advances
// past what it used; code that tests tok_ directly must call advance() itself.
class Parser {
 public:
  Parser(const std::string& text, const std::string& file, const std::string& base, ResourceSet& out,
         int depth)
      : lex_(text), file_(file), base_(base), out_(out), depth_(depth) {}

  // error must point to an empty string, since fail() writes only into an empty one.
  bool run(std::string* error) {
    err_ = error;
    if (!advance()) return false;
    while (tok_.kind != Token::End) {
      if (tok_.kind != Token::Word || !tok_.key.empty()) return fail("statement expected");
      std::string kw = tok_.text;
      // Kept because tok_ has moved past the statement by the time a duplicate or unknown word is
      // reported.
      stmtLine_ = tok_.line;
      if (!advance()) return false;
      bool ok;
      if (kw == "string") ok = stringStmt();
      else if (kw == "strings") ok = stringsBlock();
      else if (kw == "format") ok = formatStmt();
      else if (kw == "bitmap") ok = fileStmt(out_.bitmaps);
      else if (kw == "icon") ok = fileStmt(out_.icons);
      else if (kw == "include") ok = includeStmt();
      else if (kw == "dialog") ok = dialogStmt();
      else return fail("unknown statement '" + kw + "'", stmtLine_);
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool fail(const std::string& m, int line = 0) {
    if (err_ && err_->empty()) *err_ = file_ + ":" + std::to_string(line ? line : tok_.line) + ": " + m;
    return false;
  }
  bool advance() {
    std::string e;
    if (!lex_.next(tok_, &e)) return fail(e);
    return true;
  }
  // Both bounds are inclusive. toInt() must come before the range tests because it is what sets v,
  // and the token is consumed only after all of them pass.
  bool number(long long& v, const char* what, long long lo, long long hi) {
    if (tok_.kind != Token::Word || !tok_.key.empty() || !toInt(tok_.text, v) || v < lo || v > hi)
      return fail(std::string(what) + " expected");
    return advance();
  }
  bool str(std::string& s, const char* what) {
    if (tok_.kind != Token::String) return fail(std::string(what) + " expected");
    s = tok_.text;
    return advance();
  }
  // Numbers are normalised, so 0x8B and 139 both become the key "139". A name has to start with a
  // letter, which keeps it apart from malformed numbers such as "12a".
  bool resName(std::string& key) {
    if (tok_.kind != Token::Word || !tok_.key.empty()) return fail("resource id or name expected");
    long long v;
    if (toInt(tok_.text, v)) {
      if (v < 1 || v > 0xFFFF) return fail("resource id out of range 1..65535");
      key = resKey(static_cast<uint32_t>(v));
    } else {
      if (!std::isalpha(static_cast<unsigned char>(tok_.text[0]))) return fail("bad resource name");
      key = resKey(tok_.text);
    }
    return advance();
  }
  // emplace() leaves an existing entry alone, so a second definition is an error, not a
  // replacement. The set is shared with includes, so a clash between two files is caught too.
  // Inside a strings block the reported line is that of the "strings" keyword.
  bool addString(long long id, const std::string& text) {
    if (!out_.strings.emplace(static_cast<uint32_t>(id), text).second)
      return fail("string " + std::to_string(id) + " defined twice", stmtLine_);
    return true;
  }
  bool stringStmt() {
    long long id;
    std::string t;
    if (!number(id, "string id", 0, 0xFFFF) || !str(t, "string text")) return false;
    return addString(id, t);
  }
  bool stringsBlock() {
    if (tok_.kind != Token::Open) return fail("'{' expected");
    if (!advance()) return false;
    while (tok_.kind != Token::Close) {
      if (tok_.kind == Token::End) return fail("'}' missing");
      long long id;
      std::string t;
      if (!number(id, "string id", 0, 0xFFFF) || !str(t, "string text") || !addString(id, t)) return false;
    }
    return advance();
  }
  // A later format for the same id replaces the earlier one. The string itself need not be defined
  // yet; nothing is compared here.
  bool formatStmt() {
    long long id;
    std::string t;
    if (!number(id, "string id", 0, 0xFFFF) || !str(t, "placeholders")) return false;
    out_.formats[static_cast<uint32_t>(id)] = t;
    return true;
  }
  // With base "res", "a.bmp" becomes "res/a.bmp" while "/x/a.bmp" stays as it is. An empty base
  // leaves the name relative to the working directory.
  std::string resolve(const std::string& name) const {
    if (!name.empty() && name[0] == '/') return name;
    return base_.empty() ? name : base_ + "/" + name;
  }
  // Serves both bitmaps and icons, which differ only in the table passed in. Repeating a key
  // replaces the earlier bytes, unlike strings and dialogs, where it is an error.
  bool fileStmt(std::map<std::string, std::vector<uint8_t>>& table) {
    std::string key, name;
    if (!resName(key) || !str(name, "file name")) return false;
    std::ifstream in(resolve(name), std::ios::binary);
    if (!in) return fail("cannot read '" + resolve(name) + "'");
    out_.inputs.push_back(resolve(name));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    table[key] = std::move(bytes);
    return true;
  }
  bool includeStmt() {
    std::string name;
    if (!str(name, "file name")) return false;
    // The top file has depth 0, so files at depths 1 to 9 are parsed and an include inside depth 9
    // fails. This is also what stops a file that includes itself.
    if (depth_ > 8) return fail("includes nested too deep");
    std::string path = resolve(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read '" + path + "'");
    out_.inputs.push_back(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Names inside the included file are resolved against that file's own directory, not the
    // including one's.
    std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
    Parser sub(ss.str(), path, dir, out_, depth_ + 1);
    // Passing err_ on means a nested error keeps the inner file's name and line.
    return sub.run(err_);
  }
  // The dialog is built in a local and enters the set only after its closing brace, so a broken
  // block leaves no partial dialog behind.
  bool dialogStmt() {
    DialogTemplate d;
    if (!resName(d.key)) return false;
    if (out_.dialogs.count(d.key)) return fail("dialog " + d.key + " defined twice");
    if (tok_.kind == Token::String) {
      d.caption = tok_.text;
      // The caption is optional: quoted text, caption=<id>, or nothing, in which case the
      // coordinates follow at once.
      if (!advance()) return false;
    } else if (tok_.kind == Token::Word && tok_.key == "caption") {
      long long v;
      if (!toInt(tok_.text, v) || v < 1 || v > 0xFFFF) return fail("caption string id expected");
      d.captionStringId = static_cast<uint32_t>(v);
      if (!advance()) return false;
    }
    long long x, y, w, h;
    if (!number(x, "x", -32768, 32767) || !number(y, "y", -32768, 32767) || !number(w, "width", 0, 32767) ||
        !number(h, "height", 0, 32767))
      return false;
    // Copied out before the loop, because the same x, y, w and h are reused for every control.
    d.x = int32_t(x), d.y = int32_t(y), d.w = int32_t(w), d.h = int32_t(h);
    if (tok_.kind != Token::Open) return fail("'{' expected");
    if (!advance()) return false;
    while (tok_.kind != Token::Close) {
      if (tok_.kind == Token::End) return fail("'}' missing");
      if (tok_.kind != Token::Word || !tok_.key.empty()) return fail("control kind expected");
      std::string kind = tok_.text;
      // Marks the line that the control's flags must share, and the line to report for an unknown
      // kind.
      int line = tok_.line;
      if (!advance()) return false;
      if (kind == "menu") {
        MenuItem m;
        long long id;
        if (!number(id, "menu command id", 1, 0xFFFF) || !str(m.text, "menu text")) return false;
        m.id = int32_t(id);
        d.menu.push_back(m);
        continue;
      }
      bool known = false;
      for (const char* k : kKinds) known = known || kind == k;
      if (!known) {
        // tok_ already holds the token after the kind, so the line is put back for the message.
        tok_.line = line;
        return fail("unknown control kind '" + kind + "'");
      }
      ControlTemplate c;
      c.kind = kind;
      long long id;
      // A control id may be -1 or 0, while menu command ids start at 1.
      if (!number(id, "control id", -1, 0xFFFF) || !number(x, "x", -32768, 32767) ||
          !number(y, "y", -32768, 32767) || !number(w, "width", 0, 32767) || !number(h, "height", 0, 32767))
        return false;
      c.id = int32_t(id), c.x = int32_t(x), c.y = int32_t(y), c.w = int32_t(w), c.h = int32_t(h);
      if (tok_.kind == Token::String) {
        c.text = tok_.text;
        if (!advance()) return false;
      }
      // Flags and settings run to the end of the line.
      while (tok_.kind == Token::Word && tok_.line == line) {
        // References into tok_, so they must not be used after the advance() at the end of the
        // loop.
        const std::string& k = tok_.key;
        const std::string& v = tok_.text;
        if (k.empty()) {
          if (v == "default") c.flags |= kFlagDefault;
          else if (v == "disabled") c.flags |= kFlagDisabled;
          else if (v == "hidden") c.flags |= kFlagHidden;
          else if (v == "ax") c.flags |= kFlagAx;
          else if (v == "checked") c.flags |= kFlagChecked;
          else if (v == "notab") c.flags |= kFlagNoTab;
          else if (v == "tab") c.flags |= kFlagTab;
          else if (v == "group") c.flags |= kFlagGroup;
          else return fail("unknown control flag '" + v + "'");
        } else if (k == "string") {
          long long s;
          // Zero is refused because in the template it means "no string id".
          if (!toInt(v, s) || s < 1 || s > 0xFFFF) return fail("string id expected after string=");
          c.stringId = uint32_t(s);
        } else if (k == "bitmap") {
          long long b;
          // A number goes through the same key form as the bitmap statement, so bitmap=0x8B finds
          // bitmap 139. Existence is not tested here, so the bitmap may be defined later.
          c.bitmap = toInt(v, b) ? resKey(uint32_t(b)) : resKey(v);
        } else {
          // Any other key is kept unchecked, in source order and with repeats.
          c.props.emplace_back(k, v);
        }
        if (!advance()) return false;
      }
      d.controls.push_back(std::move(c));
    }
    if (!advance()) return false;
    // Duplicates were refused at the top and nothing inside the block adds dialogs, so this
    // insertion takes effect.
    out_.dialogs.emplace(d.key, std::move(d));
    return true;
  }

  Lexer lex_;
  std::string file_, base_;
  // Owned by the caller and shared by nested parsers.
  ResourceSet& out_;
  int depth_;
  Token tok_;
  int stmtLine_ = 0;
  std::string* err_ = nullptr;
};

}  // namespace

// out is not cleared, so several sources can be merged into one set. The local string gives fail()
// the empty target it needs, and lets the caller pass a null error.
bool parseSource(const std::string& text, const std::string& fileName, const std::string& baseDir,
                 ResourceSet& out, std::string* error) {
  std::string e;
  Parser p(text, fileName, baseDir, out, 0);
  bool ok = p.run(&e);
  if (!ok && error) *error = e;
  return ok;
}

bool parseFile(const std::string& path, ResourceSet& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot read";
    return false;
  }
  // Recorded before parsing, so a file comes ahead of whatever it includes, and is listed even
  // when parsing then fails.
  out.inputs.push_back(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  return parseSource(ss.str(), path, dir, out, error);
}

}  // namespace vorn::rc
