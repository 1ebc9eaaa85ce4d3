/*
 * Turns command-line words into the RPMB settings of a run, one option per call. A word is split
 * into name and value, matched against the known names, and its value checked before it is stored;
 * the result tells the caller how many words to step over. Rules that join two options wait for
 * CheckRpmbOptions, which belongs after the last word because options may come in any order.
 */
#include "platform/rpmb/RpmbOptions.h"

#include <charconv>
#include <limits>
#include <string>

#include "HostError.h"

namespace Platform {

namespace {

[[noreturn]] void Malformed(std::string_view Option, std::string_view Value,
                            std::string_view Expected) {
  throw Host::UsageError(std::string(Option) + ": '" + std::string(Value) + "' is not " +
                         std::string(Expected));
}

// A whole decimal number of type Number, or nothing.
template <typename Number>
std::optional<Number> Decimal(std::string_view Text) {
  Number Value = 0;
  if (Text.empty() || Text.front() == '+') {
    return std::nullopt;
  }
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // Parsing stops at the first character that does not fit, so "12x" is refused here, and a number
  // too large for the type sets Error. A minus sign is accepted only for signed types.
  if (Error != std::errc() || End != Text.data() + Text.size()) {
    return std::nullopt;
  }
  return Value;
}

} // namespace

size_t ParseRpmbOption(std::span<const std::string_view> Arguments, size_t Index,
                       RpmbRunOptions &Options) {
  const std::string_view Word = Arguments[Index];
  std::string_view Name = Word;
  std::optional<std::string_view> Inline;
  // Only the first '=' splits the word: "--refuse-write=3=-2" gives the value "3=-2", whose own
  // '=' is split further down.
  if (const size_t Equals = Word.find('='); Word.starts_with("--") && Equals != Word.npos) {
    Name = Word.substr(0, Equals);
    Inline = Word.substr(Equals + 1);
  }

  const bool Flag = Name == "--rpmb-stats" || Name == "--rpmb-log";
  const bool Valued = Name == "--store" || Name == "--cut-after-writes" ||
                      Name == "--torn-frames" || Name == "--refuse-write";
  if (!Flag && !Valued) {
    return 0;
  }
  if (Flag) {
    if (Inline) {
      throw Host::UsageError(std::string(Name) + " takes no value");
    }
    (Name == "--rpmb-stats" ? Options.PrintStatistics : Options.LogRequests) = true;
    return 1;
  }

  size_t Taken = 1;
  std::string_view Value;
  if (Inline) {
    Value = *Inline;
  } else if (Index + 1 < Arguments.size() && !Arguments[Index + 1].starts_with("--")) {
    // A next word starting with "--" counts as another option, so "--store --rpmb-log" lacks a
    // value; such a file name must follow '='.
    Value = Arguments[Index + 1];
    Taken = 2;
  } else {
    throw Host::UsageError(std::string(Name) + " needs a value");
  }

  if (Name == "--store") {
    if (Value.empty()) {
      Malformed(Name, Value, "a file name");
    }
    Options.StorePath = std::filesystem::path(Value);
  } else if (Name == "--cut-after-writes") {
    const auto Count = Decimal<uint64_t>(Value);
    // The service cuts at this count plus one, which would wrap to 0 for the largest value and
    // match no write.
    if (!Count || *Count == std::numeric_limits<uint64_t>::max()) {
      Malformed(Name, Value, "a count of writes (0 or more)");
    }
    Options.Faults.CutAfterWrites = *Count;
  } else if (Name == "--torn-frames") {
    const auto Frames = Decimal<uint32_t>(Value);
    if (!Frames) {
      Malformed(Name, Value, "a count of 256-byte frames (0 or more)");
    }
    Options.Faults.TornFrames = *Frames;
  } else {
    const size_t Equals = Value.find('=');
    // Without an '=' this takes the whole value, and the absent status then causes the refusal.
    const auto Number = Decimal<uint64_t>(Value.substr(0, Equals));
    const auto Status =
        Equals == Value.npos ? std::nullopt : Decimal<int32_t>(Value.substr(Equals + 1));
    if (!Number || !Status) {
      Malformed(Name, Value, "N=STATUS (a write number and a signed status, e.g. 3=-2)");
    }
    if (*Number == 0) {
      Malformed(Name, Value, "a valid write number: writes are numbered from 1");
    }
    if (*Status == 0) {
      Malformed(Name, Value, "a refusal: status 0 would report an unapplied write as done");
    }
    // Naming the same write again replaces its earlier status.
    Options.Faults.RefusedWrites[*Number] = *Status;
  }
  return Taken;
}

void CheckRpmbOptions(const RpmbRunOptions &Options) {
  if (Options.Faults.TornFrames != 0 && !Options.Faults.CutAfterWrites) {
    throw Host::UsageError("--torn-frames needs --cut-after-writes: it says how much of "
                           "the cut write lands");
  }
}

} // namespace Platform
