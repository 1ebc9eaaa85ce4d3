// The load options efibootmgr made for a loader on a GPT partition
// (fixtures/make-load-options.sh): each file holds the variable's 4-byte
// attributes, then its data.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FileBytes.h"
#include "tests/support/SecureOs.h"

struct LoadOptionFixture {
  uint32_t Attributes = 0;
  Bytes Data;
};

inline LoadOptionFixture ReadLoadOptionFixture(const std::string &Name) {
  const Bytes File = ReadFileBytes(std::string(LOAD_OPTION_FIXTURES) + "/" + Name);
  EXPECT_GE(File.size(), 4u) << Name;
  LoadOptionFixture Fixture;
  if (File.size() >= 4) {
    Fixture.Attributes = File[0] | File[1] << 8 | File[2] << 16 | uint32_t{File[3]} << 24;
    Fixture.Data.assign(File.begin() + 4, File.end());
  }
  return Fixture;
}
