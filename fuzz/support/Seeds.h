// The seed corpora, made at build time by the project's own builders (the
// client library's messages, the store a boot leaves, signed payloads),
// never kept as blobs. One maker per target; fuzz/seeds/Main.cpp writes
// each seed as a file of the target's corpus folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Seed = std::pair<std::string, std::vector<uint8_t>>;
using SeedSet = std::vector<Seed>;

SeedSet VariableRequestSeeds();
SeedSet FtwRequestSeeds();
SeedSet CpuRequestSeeds();
SeedSet StartupSeeds();
SeedSet DaemonFrameSeeds();
SeedSet VarctlWordsSeeds();
SeedSet AuthWriteSeeds();
SeedSet SignatureListSeeds();
SeedSet PeImageSeeds();
SeedSet FirmwareVolumeSeeds();
