// `varctl store show|create|export|import`.

#include "varctl/store/StoreCommands.h"

#include <fstream>
#include <ostream>

#include "HostError.h"
#include "front/ExitStatus.h"
#include "varctl/VariableText.h"
#include "varctl/store/StoreDocument.h"
#include "varctl/store/StoreFile.h"
#include "varctl/store/StoreInspection.h"
#include "varctl/store/VariableImage.h"

namespace StoreTools {

namespace {

using Varctl::Command;
using Varctl::CommandKind;
using Varctl::Json;

Json ReadDocument(const std::string &Path) {
  std::ifstream File(Path);
  if (!File)
    throw Host::Error{"cannot open " + Path};
  // Parsing without exceptions gives a discarded value for bad JSON, which the next test turns
  // into a Host::Error like the other failures here.
  Json Document = Json::parse(File, nullptr, false);
  if (Document.is_discarded())
    throw Host::Error{Path + " is not a JSON document"};
  return Document;
}

// Asks for the start-up verdict before any variable is taken: a store that would be formatted or
// refused gives an error instead of an empty or partial export.
std::vector<StoredVariable> StoreVariables(const std::string &Path) {
  const Bytes Store = ReadStoreFile(Path);
  const StoreInspection Seen = InspectStore(Store);
  if (Seen.Startup.Outcome == Verdict::Formatted || Seen.Startup.Outcome == Verdict::Refused)
    throw Host::Error{Path + ": " + VerdictText(Seen.Startup.Outcome) +
                      ", so it holds no variables to export (see `varctl store show`)"};
  std::vector<StoredVariable> Variables = LiveVariables(NvStoreOf(Store));
  (void)TakeSignersFromCertDb(Variables);
  return Variables;
}

// What a store write does with the variables that do not fit: an import may
// leave them out when asked to, a document is taken whole or not at all.
enum class WhenTooLarge { Fail, FailOfferingTheSkip, Skip };

// Writes a store of Variables to Path, refusing those that do not fit unless
// they are skipped; Doc gets what was kept and skipped.
void WriteStore(const std::string &Path, const std::vector<StoredVariable> &Variables,
                WhenTooLarge TooLargeOnes, Json &Doc, std::ostream &Errors) {
  // All variables are judged before the file is written, so a refusal leaves Path untouched.
  const std::vector<std::string> TooLarge = WhatDoesNotFit(Variables);
  if (!TooLarge.empty() && TooLargeOnes != WhenTooLarge::Skip) {
    // The message has one line per variable after its heading: two that do not fit start it with
    // "2 variables do not fit this store". The option is offered only for an import, the one
    // command that passes FailOfferingTheSkip.
    std::string Message =
        std::to_string(TooLarge.size()) +
        (TooLarge.size() == 1 ? " variable does" : " variables do") + " not fit this store" +
        (TooLargeOnes == WhenTooLarge::FailOfferingTheSkip ? " (--skip-too-large leaves them out):"
                                                           : ":");
    for (const std::string &Line : TooLarge)
      Message += "\n  " + Line;
    throw Host::Error{Message};
  }
  for (const std::string &Line : TooLarge)
    Errors << "varctl: skipped: " << Line << "\n";
  const std::vector<StoredVariable> Kept = ThoseThatFit(Variables);
  // Doc is filled after the write, so a write that throws leaves no count of variables written in
  // it.
  Varctl::WriteWholeFile(Path, BuildStoreFile(Kept));
  Doc["variables_written"] = Kept.size();
  Doc["skipped"] = TooLarge;
}

// Carries out one store command and throws Host::Error when it cannot; RunStoreCommand turns that
// into message and exit status. What belongs in the JSON outcome goes into Doc, and Out is used
// only by a plain `show`.
void Run(const Command &C, std::ostream &Out, std::ostream &Errors, Json &Doc) {
  const Varctl::StoreRequest &S = C.Store;
  switch (C.Kind) {
  case CommandKind::StoreShow: {
    const StoreInspection Seen = InspectStore(ReadStoreFile(S.File));
    if (C.Json)
      PutInspection(Doc, Seen);
    else
      Out << InspectionText(Seen);
    return;
  }
  case CommandKind::StoreCreate:
    WriteStore(S.File, VariablesOfDocument(ReadDocument(S.From)), WhenTooLarge::Fail, Doc, Errors);
    return;
  case CommandKind::StoreExport: {
    const std::vector<StoredVariable> Variables = StoreVariables(S.File);
    if (!S.Image.empty()) {
      // S.Size must be set whenever S.Image is, as the image is built to that size.
      Varctl::WriteWholeFile(S.Image, BuildVariableImage(Variables, *S.Size));
      Doc["image"] = S.Image;
      Doc["variables_written"] = Variables.size();
    } else {
      // The document is the command's JSON output.
      Doc.update(DocumentOfVariables(Variables));
    }
    return;
  }
  case CommandKind::StoreImport: {
    const ImportedImage Image = ReadVariableImage(ReadImageFile(S.File));
    // The notes go to Errors before the store is written, so they are seen even when WriteStore
    // then refuses the variables. They enter Doc only once the write has succeeded.
    for (const std::string &Line : Image.Notes)
      Errors << "varctl: " << S.File << ": " << Line << "\n";
    WriteStore(S.Into, Image.Variables,
               S.SkipTooLarge ? WhenTooLarge::Skip : WhenTooLarge::FailOfferingTheSkip, Doc,
               Errors);
    Doc["notes"] = Image.Notes;
    return;
  }
  default:
    throw Host::Error{C.Text + " is no store command"};
  }
}

} // namespace

// The one place where Host::Error is caught for these commands; other exceptions pass to the
// caller. The JSON document is printed on failure too, with the error in its outcome.
int RunStoreCommand(const Command &C, std::ostream &Out, std::ostream &Errors) {
  Json Doc;
  // Keeps the command's two words only. sizeof("store") is 6 with the terminator, so the search
  // starts behind "store ": in "store show FILE" it finds the space at 10 and leaves "store show".
  // Without a further space the whole text is kept.
  Doc["command"] = C.Text.substr(0, C.Text.find(' ', sizeof("store")));
  int Exit = Front::EXIT_DONE;
  std::string Error;
  try {
    Run(C, Out, Errors, Doc);
  } catch (const Host::Error &Failure) {
    Error = Failure.what();
    Exit = Front::EXIT_STATUS;
    Errors << "varctl: " << C.Text << ": " << Error << "\n";
  }
  if (C.Json) {
    Varctl::PutOutcome(Doc, nullptr, Exit, Error);
    Out << Doc.dump() << "\n";
  }
  return Exit;
}

} // namespace StoreTools
