// Fixed-capacity splitter for the text lines of the controller protocol.
#pragma once
#include <string>
#include <vector>

namespace qlink {

class TokenList {
 public:
  // maxLength: longest token kept; maxTokens: capacity; separators end a token and are kept
  // as one-character tokens; whiteSpace ends a token and is dropped (a character in both sets
  // is white space).
  TokenList(int maxLength, int maxTokens, const char* separators, const char* whiteSpace);

  // Splits text and returns the number of tokens stored.
  int split(const char* text);
  // Token i, upper-cased in place ("" for an index out of range).
  const char* token(int i);
  int count() const { return static_cast<int>(tokens_.size()); }
  // True when the last split cut a token to maxLength or dropped tokens beyond maxTokens.
  bool truncated() const { return truncated_; }

  int maxLength() const { return maxLength_; }
  int maxTokens() const { return maxTokens_; }

 private:
  bool isWhite(char c) const;
  bool isSeparator(char c) const;

  int maxLength_;
  int maxTokens_;
  std::string separators_;
  std::string whiteSpace_;
  std::vector<std::string> tokens_;
  bool truncated_ = false;
};

// The splitters the library uses.
TokenList makePathTokens();       // controller paths
TokenList makeReplyTokens();      // reply lines
TokenList makeParmLineTokens();   // parameter lines
TokenList makeLoginTokens();      // login reply
TokenList makeTimeTokens();       // time texts
TokenList makeDateTokens();       // date texts

}  // namespace qlink
