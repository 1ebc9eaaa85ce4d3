// An option table read from words: a row takes its option and, when it has
// one, the value after it; a word that is no row is left for the caller; a
// value that is missing or is itself an option is refused; the usage lines
// come from the same rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostError.h"
#include "front/OptionRow.h"

namespace {

struct Picked {
  bool Flag = false;
  std::optional<std::string> File;
};

const Front::OptionTable<Picked> ROWS = {
    {"--flag", "", "a flag", [](Picked &P, std::string_view) { P.Flag = true; }},
    {"--file", "FILE", "a file", [](Picked &P, std::string_view V) { P.File = std::string(V); }},
    {"--a-rather-long-option", "VALUE", "long", [](Picked &, std::string_view) {}},
};

struct Reading {
  const char *Name;
  std::vector<std::string_view> Words;
  bool Taken;
  size_t IndexAfter;
  bool Flag;
  std::optional<std::string> File;
};

TEST(OptionRow, TakesItsOptionAndItsValueAndLeavesOtherWords) {
  const Reading Cases[] = {
      {"a flag takes one word", {"--flag", "--file", "f"}, true, 1, true, std::nullopt},
      {"a valued option takes two", {"--file", "f", "x"}, true, 2, false, "f"},
      {"an empty value is a value", {"--file", ""}, true, 2, false, ""},
      {"another word is left", {"list", "--flag"}, false, 0, false, std::nullopt},
      {"an option of no row is left", {"--other", "f"}, false, 0, false, std::nullopt},
  };
  for (const Reading &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Picked P;
    size_t Index = 0;
    EXPECT_EQ(Front::TakeOption(ROWS, Case.Words, &Index, P), Case.Taken);
    EXPECT_EQ(Index, Case.IndexAfter);
    EXPECT_EQ(P.Flag, Case.Flag);
    EXPECT_EQ(P.File, Case.File);
    EXPECT_EQ(Front::HasOption(ROWS, Case.Words[0]), Case.Taken);
  }
}

TEST(OptionRow, RefusesAValueThatIsMissingOrIsAnotherOption) {
  for (const std::vector<std::string_view> &Words :
       {std::vector<std::string_view>{"--file"},
        std::vector<std::string_view>{"--file", "--flag"}}) {
    SCOPED_TRACE(Words.size());
    Picked P;
    size_t Index = 0;
    try {
      Front::TakeOption(ROWS, Words, &Index, P);
      ADD_FAILURE() << "no usage error";
    } catch (const Host::UsageError &Error) {
      EXPECT_STREQ(Error.what(), "--file needs FILE");
    }
    EXPECT_FALSE(P.File);
  }
}

TEST(OptionRow, UsageLinesPutTheHelpInOneColumnUnlessTheOptionIsLonger) {
  EXPECT_EQ(Front::UsageLines(ROWS, " (here)"), "  --flag              a flag (here)\n"
                                                "  --file FILE         a file (here)\n"
                                                "  --a-rather-long-option VALUE long (here)\n");
}

} // namespace
