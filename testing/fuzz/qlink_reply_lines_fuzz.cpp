// Fuzz target: the splitting of the controller's reply, login, parameter, path, date and time
// lines (`TokenList` and the library's splitters) and the hexadecimal words of a reply
// (`hexWord`). The first byte chooses the splitter. A split keeps at most its number of tokens,
// each at most its length, none holding white space, a separator standing alone; when nothing
// was cut, the tokens are the line's characters without the white space, in order; a second
// split gives the same tokens. A hexadecimal word is the value of its digits, or 0xFFFFFFFF for a
// text with another character.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "qlinkproto/token_list.h"
#include "qlinkproto/values.h"

namespace {

struct Splitter {
  qlink::TokenList (*make)();
  int maxLength, maxTokens;
  const char* separators;
  const char* white;
};
const Splitter kSplitters[] = {
    {qlink::makeReplyTokens, 15, 3, " ", " "},     {qlink::makeLoginTokens, 25, 10, " ", " "},
    {qlink::makeParmLineTokens, 25, 5, "=", " "},  {qlink::makePathTokens, 15, 10, "\\", " \r\n"},
    {qlink::makeTimeTokens, 8, 10, ":.", " "},     {qlink::makeDateTokens, 5, 10, "/", " "},
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint32_t hexOracle(const std::string& t) {
  uint64_t v = 0;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0xFFFFFFFFu;
    v = (v * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                   : std::tolower(c) - 'a' + 10)) &
        0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const Splitter& s = kSplitters[data[0] % 6];
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\0'));  // lines reach the splitters as C strings

  qlink::TokenList t = s.make();
  if (t.maxLength() != s.maxLength || t.maxTokens() != s.maxTokens) fuzzutil::fail("a splitter of other limits");
  const int n = t.split(line.c_str());
  if (n != t.count() || n > s.maxTokens) fuzzutil::fail("more tokens than the splitter holds");
  std::vector<std::string> tokens;
  std::string joined;
  for (int i = 0; i < n; ++i) {
    const std::string tok = t.token(i);
    if (tok.empty() || static_cast<int>(tok.size()) > s.maxLength) fuzzutil::fail("an empty or over-long token");
    for (char c : tok)
      if (std::strchr(s.white, c)) fuzzutil::fail("white space inside a token");
    if (tok.size() > 1)
      for (char c : tok)
        if (std::strchr(s.separators, c) && !std::strchr(s.white, c)) fuzzutil::fail("a separator inside a token");
    if (tok != upper(tok)) fuzzutil::fail("a token not upper-cased");
    tokens.push_back(tok);
    joined += tok;
  }
  if (!t.truncated()) {
    std::string bare;
    for (char c : line)
      if (!std::strchr(s.white, c)) bare += c;
    if (joined != upper(bare)) fuzzutil::fail("an uncut split lost or changed characters");
  }
  qlink::TokenList again = s.make();
  if (again.split(line.c_str()) != n) fuzzutil::fail("a second split gives another count");
  for (int i = 0; i < n; ++i)
    if (tokens[static_cast<size_t>(i)] != again.token(i)) fuzzutil::fail("a second split gives other tokens");
  if (std::string(t.token(n)) != "" || std::string(t.token(-1)) != "") fuzzutil::fail("a token beyond the list");

  // Reply words: every token of the line, and the line itself.
  tokens.push_back(line);
  for (const std::string& w : tokens)
    if (qlink::hexWord(w.c_str()) != hexOracle(w)) fuzzutil::fail("a hexadecimal word of another value");
  return 0;
}
