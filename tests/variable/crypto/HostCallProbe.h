// Counts what the code between Arm and Disarm asks of the host: heap
// allocations, files opened, environment variables read and libraries
// loaded. This program defines the host's allocation, file-opening,
// environment and library-loading calls itself, so that every call from
// anywhere in the process (OpenSSL's shared library included) passes through
// here and on to the real one. Only calls from the thread that armed the
// probe count.
#pragma once

#include <string>

struct HOST_CALLS {
  unsigned Allocations = 0;
  unsigned FileOpens = 0;
  unsigned EnvironmentReads = 0;
  unsigned LibraryLoads = 0;
  std::string FirstName; // the first file, variable or library asked for

  bool None() const { return Allocations + FileOpens + EnvironmentReads + LibraryLoads == 0; }
};

void ArmHostCallProbe();
HOST_CALLS DisarmHostCallProbe();
