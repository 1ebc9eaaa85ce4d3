// The options of a command line as a table: each row names an option, the
// word its value is shown as and what it does to the options being read, so
// that reading an option and its line of usage text come from one place.
// The run options and the platform front's own options are such tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Front {

// One option: its name, the word its value is shown as (empty for a flag),
// its help and what it does.
template <typename OPTIONS>
struct OptionRow {
  std::string_view Name;
  std::string_view Value;
  std::string_view Help;
  std::function<void(OPTIONS &, std::string_view)> Apply;
};

template <typename OPTIONS>
using OptionTable = std::vector<OptionRow<OPTIONS>>;

// The value of an option at Words[*Index], moving *Index onto it: absent or
// starting with "--" ("--trace-file --trace" forgot the file) throws
// Host::UsageError ("OPTION needs WANTED").
std::string_view OptionValue(const std::vector<std::string_view> &Words, size_t *Index,
                             std::string_view Wanted);

// TRUE when Word names a row of Rows.
template <typename OPTIONS>
bool HasOption(const OptionTable<OPTIONS> &Rows, std::string_view Word) {
  return std::any_of(Rows.begin(), Rows.end(),
                     [&](const OptionRow<OPTIONS> &Row) { return Row.Name == Word; });
}

// When Words[*Index] names a row of Rows, applies it (its value is the next
// word) and moves *Index past what it took; FALSE for any other word. Throws
// Host::UsageError for a missing value and whatever the row's Apply throws.
template <typename OPTIONS>
bool TakeOption(const OptionTable<OPTIONS> &Rows, const std::vector<std::string_view> &Words,
                size_t *Index, OPTIONS &Options) {
  for (const OptionRow<OPTIONS> &Row : Rows) {
    if (Row.Name != Words[*Index])
      continue;
    std::string_view Value;
    if (!Row.Value.empty())
      Value = OptionValue(Words, Index, Row.Value);
    Row.Apply(Options, Value);
    ++*Index;
    return true;
  }
  return false;
}

// Rows as lines of a usage text: "  --name VALUE" padded to a column, the
// help and Suffix.
template <typename OPTIONS>
std::string UsageLines(const OptionTable<OPTIONS> &Rows, std::string_view Suffix) {
  std::string Text;
  for (const OptionRow<OPTIONS> &Row : Rows) {
    std::string Left = "  " + std::string(Row.Name);
    if (!Row.Value.empty())
      Left += " " + std::string(Row.Value);
    Left.resize(std::max<size_t>(Left.size() + 1, 22), ' ');
    Text += Left + std::string(Row.Help) + std::string(Suffix) + "\n";
  }
  return Text;
}

} // namespace Front
