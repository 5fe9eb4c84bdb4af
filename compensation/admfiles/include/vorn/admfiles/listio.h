// List-directed reading and writing of the solvers, and the fixed-width fields of their tables.
//
// List-directed input: values are separated by blanks, tabs, commas or line ends. A read takes
// its values from the next line on, over as many lines as it needs; whatever is left on its last
// line is skipped, so the next read starts on a new line. A row read wants all of its values on
// one line (blank lines are skipped). A value is a decimal number ("12", "-1.0", ".5e-3", "1D2");
// anything else (words, "nan", "inf", hexadecimal, out of range) is refused with a message that
// names the file and the line.
//
// List-directed output here is one value per line in "%.17g", which "%lf" reads back to the bit.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace vorn::admfiles {

// One item of a list-directed read: exactly one of the two targets is set.
struct ListItem {
  double* real = nullptr;
  int* integer = nullptr;
  static ListItem of(double& v) { return ListItem{&v, nullptr}; }
  static ListItem of(int& v) { return ListItem{nullptr, &v}; }
};

class ListReader {
 public:
  // Reads the whole file; false with a message when it cannot be opened or read.
  bool open(const std::string& path, std::string* error);
  // Reads from text already in memory; `name` stands for the file in messages.
  void assign(std::string text, std::string name);

  // One list-directed read statement. On failure the targets hold what was read so far.
  bool read(std::span<const ListItem> items, std::string* error);
  bool read(std::span<double> values, std::string* error);
  // One row: every value on the next non-blank line; extra values on it are ignored.
  bool readRow(std::span<double> values, std::string* error);
  // True when only blanks and line ends are left.
  bool atEnd() const;

 private:
  bool nextToken(bool sameLine, std::string_view* token);
  void skipRestOfLine();
  std::string where() const;

  std::string text_;
  std::string name_;
  size_t pos_ = 0;
  int line_ = 1;
};

// One list-directed output value with its line end: "%.17g\n".
std::string listValue(double v);
// Fortran-style E16.10: blank or minus, point, ten digits, "E", exponent sign, two digits
// (" .5123000000E+01", "-.1234500000E-03"); an exponent of three digits drops the "E", a larger
// one gives sixteen '*'.
std::string formatE16_10(double v);
// Fortran-style F15.2: right-aligned in 15 with two decimals ("           3.14"); a value that
// does not fit gives fifteen '*'.
std::string formatF15_2(double v);

}  // namespace vorn::admfiles
