// Seeds of varctl's words: session lines of each command, as a user writes
// them, and the same commands as NUL-separated command lines.
#include "fuzz/support/Seeds.h"

namespace {

// The range covers the string's own length, so NUL bytes inside it are kept and no terminator is
// added.
std::vector<uint8_t> Bytes(const std::string &Text) {
  return {Text.begin(), Text.end()};
}

} // namespace

// Each line gives two seeds, one per way the fuzz target reads its input, so the 20 lines make 40
// seeds. The prefixes keep the two apart, since the names become file names in one corpus folder.
SeedSet VarctlWordsSeeds() {
  const std::vector<std::pair<std::string, std::string>> Lines = {
      {"set", "set Lang --attrs NV,BS,RT --string eng"},
      {"set-hex", "set Timeout --attrs 0x7 --hex 0500"},
      {"set-file", "set db --guid image-security --attrs NV,BS,RT,AT --file 'db file.auth'"},
      {"get", "get \"Lang\" --long --json"},
      {"get-out", "get PK --out pk.esl"},
      {"delete", "delete Note --guid 6C1B7C4E-1D52-4B53-9A41-220E7D33815C"},
      {"query", "query --attrs NV,BS,RT"},
      {"list", "list --long"},
      {"event", "event end-of-dxe"},
      {"secure-boot", "secure-boot"},
      {"sign", "sign db --cert pk.crt --key pk.key --list-of pk.crt --owner "
               "0f2bbb7c-4bd1-4c31-9c5e-19d0b5e8d2a7 --time '2026-01-02 03:04:05' --out db.auth"},
      {"help", "help get"},
      {"session", "session --keep-going"},
      {"serve", "serve"},
      {"mount", "mount /tmp/efivars"},
      {"mount-namespace", "mount --namespace -- efibootmgr -v"},
      {"store-show", "store show partition-store.bin"},
      {"store-create", "store create new.bin --from variables.json"},
      {"store-export", "store export partition-store.bin --image store.img --size 0xC000"},
      {"store-import", "store import store.img --into partition-store.bin --skip-too-large"},
  };
  SeedSet Seeds;
  for (const auto &[Name, Line] : Lines) {
    Seeds.push_back({"line-" + Name, Bytes(Line)});
    // A copy, because the table entry is const and the separators are changed in place.
    std::string Words = Line;
    for (char &Character : Words) {
      // Quotes get no special treatment here: "help get" becomes the words help and get, while 'db
      // file.auth' becomes two words that each keep one quote character. The length stays the
      // same, as each space is replaced by one NUL.
      Character = Character == ' ' ? '\0' : Character;
    }
    Seeds.push_back({"words-" + Name, Bytes(Words)});
  }
  return Seeds;
}
