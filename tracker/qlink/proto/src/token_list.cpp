// TokenList: the fixed-capacity splitter of protocol lines, and the splitters the library uses.
#include "qlinkproto/token_list.h"

#include <cctype>
#include <cstring>

namespace qlink {

// Cuts a line of text into tokens under fixed limits on token length and token count. The makers
// at the end choose those limits and the separator and white-space sets; split() then fills the
// list and token() hands out entries in upper case. Separators are stored as tokens of their own,
// so fields sit at even indexes as long as no field is empty. Another split() discards the earlier
// tokens and the truncated mark.
TokenList::TokenList(int maxLength, int maxTokens, const char* separators, const char* whiteSpace)
    : maxLength_(maxLength < 0 ? 0 : maxLength),
      maxTokens_(maxTokens < 0 ? 0 : maxTokens),
      separators_(separators ? separators : ""),
      whiteSpace_(whiteSpace ? whiteSpace : "") {
  tokens_.reserve(static_cast<size_t>(maxTokens_));
}

bool TokenList::isWhite(char c) const { return whiteSpace_.find(c) != std::string::npos; }

bool TokenList::isSeparator(char c) const {
  // White space wins, so a splitter given the blank in both sets drops blanks instead of storing
  // them.
  return !isWhite(c) && separators_.find(c) != std::string::npos;
}

int TokenList::split(const char* text) {
  tokens_.clear();
  truncated_ = false;
  if (!text) return 0;
  std::string current;
  bool inToken = false;
  auto store = [&](const std::string& t) {
    // A full list ends the split, whereas an overlong token is cut and kept and the split goes on;
    // both set the mark.
    if (static_cast<int>(tokens_.size()) >= maxTokens_) {
      truncated_ = true;
      return false;
    }
    if (static_cast<int>(t.size()) > maxLength_) {
      truncated_ = true;
      tokens_.push_back(t.substr(0, static_cast<size_t>(maxLength_)));
    } else {
      tokens_.push_back(t);
    }
    return true;
  };
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (isWhite(c)) {
      if (inToken && !store(current)) return count();
      current.clear();
      inToken = false;
    } else if (isSeparator(c)) {
      if (inToken && !store(current)) return count();
      current.clear();
      inToken = false;
      if (!store(std::string(1, c))) return count();
    } else {
      current.push_back(c);
      inToken = true;
    }
  }
  if (inToken) store(current);
  return count();
}

const char* TokenList::token(int i) {
  if (i < 0 || i >= count()) return "";
  std::string& t = tokens_[static_cast<size_t>(i)];
  // Changes the stored token itself; the returned pointer must not be used after the next split().
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t.c_str();
}

TokenList makePathTokens() { return TokenList(15, 10, "\\", " \r\n"); }
TokenList makeReplyTokens() { return TokenList(15, 3, " ", " "); }
// "1011=25=5" fills the five places exactly: three fields and two separators.
TokenList makeParmLineTokens() { return TokenList(25, 5, "=", " "); }
TokenList makeLoginTokens() { return TokenList(25, 10, " ", " "); }
TokenList makeTimeTokens() { return TokenList(8, 10, ":.", " "); }
TokenList makeDateTokens() { return TokenList(5, 10, "/", " "); }

}  // namespace qlink
