// Placeholders of printf formats: parsing a format into its arguments, and comparing two formats.
#include "format_check.h"

#include <cctype>
#include <cstring>

namespace vorn::rc {

// Reduces a printf format to the list of argument classes a caller must pass, and accepts a
// translated text only if its list equals that of the format the program uses. formatArgs walks
// each conversion through flags, width, precision, length and letter, and stops at the first one
// it cannot classify, leaving the reason in why and args partly filled. formatsMatch runs it on
// both strings and compares the lists, so "%d of %s" may become "%5u: %s" but not "%s: %d".
bool formatArgs(const std::string& f, std::vector<std::string>& args, std::string* why) {
  args.clear();
  auto fail = [&](const std::string& m) {
    if (why) *why = m;
    return false;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t p = i + 1;
    if (p >= f.size()) return fail("lone '%' at the end");
    if (f[p] == '%') {
      i = p;
      continue;
    }
    // A digit run followed by '$' is a positional argument.
    size_t q = p;
    while (q < f.size() && std::isdigit(static_cast<unsigned char>(f[q]))) ++q;
    if (q < f.size() && q > p && f[q] == '$') return fail("positional argument");
    while (p < f.size() && std::strchr("-+ #0'", f[p])) ++p;
    // A '*' takes its own int argument ahead of the value, so "%*d" yields int,int while "%5d"
    // yields one int.
    if (p < f.size() && f[p] == '*') {
      args.push_back("int");
      ++p;
    } else {
      while (p < f.size() && std::isdigit(static_cast<unsigned char>(f[p]))) ++p;
    }
    if (p < f.size() && f[p] == '.') {
      ++p;
      if (p < f.size() && f[p] == '*') {
        args.push_back("int");
        ++p;
      } else {
        while (p < f.size() && std::isdigit(static_cast<unsigned char>(f[p]))) ++p;
      }
    }
    std::string len;
    while (p < f.size() && std::strchr("hlLqjzt", f[p])) len += f[p++];
    if (p >= f.size()) return fail("unfinished conversion");
    char c = f[p];
    std::string cls;
    if (std::strchr("diouxXc", c)) {
      // The h and hh lengths fall into class int because variadic arguments narrower than int are
      // promoted to it. Signed and unsigned letters share a class as well.
      if (len.empty() || len == "h" || len == "hh") cls = "int";
      else if (len == "l") cls = c == 'c' ? "wint" : "long";
      else if (len == "ll" || len == "q" || len == "j") cls = "llong";
      else if (len == "z") cls = "size";
      else if (len == "t") cls = "ptrdiff";
      else return fail(std::string("bad length '") + len + "'");
    } else if (std::strchr("eEfFgGaA", c)) {
      if (len.empty() || len == "l") cls = "double";
      else if (len == "L") cls = "ldouble";
      else return fail(std::string("bad length '") + len + "'");
    } else if (c == 's') {
      if (len.empty()) cls = "str";
      else if (len == "l") cls = "wstr";
      else return fail("bad length for %s");
    } else if (c == 'p') {
      cls = "ptr";
    } else if (c == 'n') {
      return fail("%n is not allowed");
    } else {
      return fail(std::string("unknown conversion '%") + c + "'");
    }
    args.push_back(cls);
    i = p;
  }
  return true;
}

bool formatsMatch(const std::string& text, const std::string& expected, std::string* why) {
  std::vector<std::string> a, b;
  std::string w;
  // The declared format is parsed first, so that an error in it is reported under its own prefix
  // instead of being blamed on the text.
  if (!formatArgs(expected, b, &w)) {
    if (why) *why = "declared format: " + w;
    return false;
  }
  if (!formatArgs(text, a, &w)) {
    if (why) *why = w;
    return false;
  }
  if (a != b) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (auto& x : v) s += (s.empty() ? "" : ",") + x;
      return "(" + s + ")";
    };
    if (why) *why = "placeholders " + join(a) + " where " + join(b) + " is expected";
    return false;
  }
  return true;
}

}  // namespace vorn::rc
