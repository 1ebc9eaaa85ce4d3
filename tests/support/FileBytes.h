// Whole files as bytes or text, for tests that build inputs on disk (volumes,
// stores, payloads) or read back what a program left there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The file's bytes. Throws std::runtime_error naming the file when it cannot
// be opened.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path &Path);
std::string ReadFileText(const std::filesystem::path &Path);

// Replaces the file with Bytes and returns its path. Throws std::runtime_error
// naming the file when it cannot be written.
std::filesystem::path WriteFileBytes(const std::filesystem::path &Path,
                                     const std::vector<uint8_t> &Bytes);
