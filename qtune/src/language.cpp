// The locale's language by its English name.
#include <cctype>
#include <cstdlib>
#include <string>

#include "vorn/qtune/app.h"

namespace vorn::qtune {

// Takes the first non-empty of LC_ALL, LC_MESSAGES and LANG and turns it into an English language
// name. The leading letters, lower-cased, form a code that is looked up in a small table:
// de_DE.UTF-8 gives de and so German.
std::string LocaleLanguageName() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::string code;
  for (const char* p = value ? value : ""; *p && std::isalpha(static_cast<unsigned char>(*p)); ++p)
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  // An unset locale leaves the code empty, and C.UTF-8 stops at the dot as c; both count as
  // English.
  if (code.empty() || code == "c" || code == "posix") return "English";
  static const struct {
    const char* code;
    const char* name;
  } kNames[] = {{"en", "English"},   {"fr", "French"},     {"de", "German"},   {"es", "Spanish"},
                {"it", "Italian"},   {"nl", "Dutch"},      {"pt", "Portuguese"}, {"sv", "Swedish"},
                {"da", "Danish"},    {"nb", "Norwegian"},  {"fi", "Finnish"},  {"pl", "Polish"},
                {"cs", "Czech"},     {"ru", "Russian"},    {"ja", "Japanese"}, {"zh", "Chinese"},
                {"ko", "Korean"},    {"tr", "Turkish"},    {"hu", "Hungarian"}};
  for (const auto& n : kNames)
    if (code == n.code) return n.name;
  // A code outside the table is returned as it is, so nn_NO yields nn.
  return code;
}

}  // namespace vorn::qtune
