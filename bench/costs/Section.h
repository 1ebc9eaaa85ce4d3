// One part of the cost report (the request types, the fixed counts, the
// scaling with the store's size, the start-up, the runtime cache, varctl),
// each in a file of its own that adds itself to the run in its place.
#pragma once

#include <vector>

#include "bench/support/Report.h"

namespace Bench {

struct Section {
  int Place; // sections run in ascending place
  const char *Name;
  void (*Run)(Report &Into);
};

// Every section, in place order.
std::vector<Section> &Sections();

inline bool AddSection(Section Part) {
  Sections().push_back(Part);
  return true;
}

} // namespace Bench
