// The mount's variables from the boot a daemon keeps (`varctl serve`): each
// call one varctl command line with --json, sent as any client of the
// daemon sends it, its answer read from the command's JSON document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varctl/VarctlOutput.h"
#include "varctl/mount/VariableSource.h"

namespace VarctlMount {

class DaemonSource : public VariableSource {
public:
  explicit DaemonSource(std::string SocketPath);

  Read Get(const VariableKey &Key) override;
  EFI_STATUS Set(const VariableKey &Key, uint32_t Attributes,
                 std::span<const uint8_t> Data) override;
  Listing List() override;
  Space Query() override;
  // Not known here: the service drops a larger request unanswered, which
  // the errno table takes for one.
  std::optional<size_t> DataLimit(size_t NameSize) override;
  // The daemon removes its socket when it ends.
  bool Alive() override;
  std::string Origin() const override { return "the daemon at " + Socket; }

private:
  // The command's document and the status in it; EFI_DEVICE_ERROR when the
  // command failed without one (the daemon's partition died: it restarts
  // it). Throws SourceGone when the daemon cannot be reached.
  EFI_STATUS Ask(std::vector<std::string> Words, Varctl::Json &Document);

  std::string Socket;
};

} // namespace VarctlMount
