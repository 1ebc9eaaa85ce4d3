// A varctl command read from words as a test writes them, and the message of
// the usage error words give instead.
#pragma once

#include <string>
#include <vector>

#include "HostError.h"
#include "varctl/VarctlCommand.h"

inline Varctl::Command Parse(const std::vector<std::string> &Words) {
  return Varctl::ParseCommand(std::vector<std::string_view>(Words.begin(), Words.end()));
}

// Empty when the words make a command.
inline std::string Refusal(const std::vector<std::string> &Words) {
  try {
    Parse(Words);
    return "";
  } catch (const Host::UsageError &Error) {
    return Error.what();
  }
}
