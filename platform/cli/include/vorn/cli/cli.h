// Command-line checks of the programs: usage text, --help, --version, refused options.
#pragma once
#include <string>
#include <vector>

namespace vorn::cli {

struct Option {
  std::string name;   // "--yes", "-n"
  std::string value;  // the value's placeholder ("FILE"); empty for a flag
  std::string help;
};

struct Program {
  std::string name;      // "Qtune"
  std::string synopsis;  // "[ADDRESS]"
  std::string summary;   // what the program does, one or two lines
  std::vector<Option> options;  // besides --help and --version
  int maxOperands = 0;          // arguments that are not options
  std::string details;          // argument, files read and written, data folder, settings
};

// The folders the programs use, for the usage texts: the Windows folder, the data folder and
// "beside the program", with their variables.
extern const char* const kFolderText;
// The display and the unattended driver of the dialog programs.
extern const char* const kDisplayText;

// The usage text --help prints.
std::string usageText(const Program& p);
std::string versionText(const Program& p);

// Checks the arguments before the program does anything else. --help (-h) prints the usage on
// stdout and gives 0; --version prints the version and gives 0; an unknown option, an option
// without its value or more operands than the program takes prints the reason and a pointer to
// --help on stderr and gives 2. Otherwise -1: the program goes on with the arguments as given.
int checkArguments(const Program& p, int argc, char** argv);

}  // namespace vorn::cli
