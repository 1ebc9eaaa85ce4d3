// What the partition's next start-up does with a store file, predicted
// offline from the partition's own reading code: the journal's restart
// (Ferrow), the decision to format (Pellin) and the repair of the NV store
// (Ostrel's stage two).
#pragma once

#include "varctl/store/StoreInspection.h"

namespace StoreTools {

// The journal's restart: its steps in order, and the store file as it stands
// after them (a rewrite of the NV region that a reset cut short, finished).
struct RestartPrediction {
  std::vector<std::string> Steps;
  Bytes StoreAfter;
};
RestartPrediction PredictRestart(const Bytes &StoreFile);

// The damage the start-up meets in the NV store (its header first) and what it
// does about it, read by the store format library's own salvaging walk: the
// walk goes on past damaged bytes at the next record whose chain reaches the
// erased end, and the stage-two repair reclaims the damaged bytes away.
struct StoreDamage {
  std::vector<std::string> Found;
  std::vector<std::string> Done;
};
StoreDamage DamageInNvStore(const ByteView &NvStore);

// The whole start-up: restart, format decision, then the NV store's repair.
StartupPrediction PredictStartup(const Bytes &StoreFile);

} // namespace StoreTools
