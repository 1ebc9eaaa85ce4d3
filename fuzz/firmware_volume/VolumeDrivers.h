// The drivers of the firmware volume seeds, by their images' names: the
// target binds each to an entry that succeeds.
#pragma once

inline constexpr const char *VolumeDriverNames[] = {"Alpha", "Beta", "Gamma", "Delta"};
