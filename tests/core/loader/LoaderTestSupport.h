// Fixtures for the loader's tests: image files read through ReadFromMemory
// from a heap block of exactly their size (AddressSanitizer catches a read
// past them), destination pages whose surroundings are poisoned (it catches
// a write outside the image), and small editors for header fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageWriter.h"
#include "PeImage.h"
#include "core/loader/ImageLoadRecord.h"
#include "tests/support/TestMemory.h"

namespace LoaderTest {

using Bytes = std::vector<uint8_t>;
using Halvard::IMAGE_LOAD_RECORD;
using Halvard::IMAGE_MEMORY_SOURCE;

template <typename T>
T Get(const uint8_t *Base, size_t Offset) {
  T Value;
  std::memcpy(&Value, Base + Offset, sizeof(T));
  return Value;
}

template <typename T>
T Get(const Bytes &File, size_t Offset) {
  if (Offset + sizeof(T) > File.size()) {
    throw std::out_of_range("test read past the image");
  }
  return Get<T>(File.data(), Offset);
}

template <typename T>
void Set(Bytes &File, size_t Offset, T Value) {
  if (Offset + sizeof(T) > File.size()) {
    throw std::out_of_range("test write past the image");
  }
  std::memcpy(File.data() + Offset, &Value, sizeof(T));
}

// Offsets of the writer's PE32 headers (DOS header, then the PE header at 0x40).
namespace Pe {
constexpr size_t Header = sizeof(IMAGE_DOS_HEADER);
constexpr size_t File = Header + 4;
constexpr size_t Optional = Header + 24;
constexpr size_t SectionTable = Optional + sizeof(IMAGE_OPTIONAL_HEADER32);
constexpr size_t Field(size_t OptionalField) {
  return Optional + OptionalField;
}
constexpr size_t Directory(size_t Index) {
  return Optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + 8 * Index;
}
} // namespace Pe

// Offset of section Index's header in a writer image (PE or TE).
size_t SectionHeaderOffset(const ImageTools::ImageLayout &Layout, size_t Index);

// File offset of an RVA inside a writer image.
inline size_t FileOffsetOf(const ImageTools::ImageLayout &Layout, uint32_t Rva) {
  return Rva - Layout.TeAdjust;
}

// An image file as the loader reads it. Not movable: records point at it.
class ImageFile {
public:
  explicit ImageFile(const Bytes &Content);
  ImageFile(const ImageFile &) = delete;
  ImageFile &operator=(const ImageFile &) = delete;

  // A zero-filled record that reads this file.
  IMAGE_LOAD_RECORD Record() const;
  size_t Size() const { return Length; }

private:
  std::unique_ptr<uint8_t[]> Data;
  size_t Length;
  mutable IMAGE_MEMORY_SOURCE Source;
};

// Destination pages: Size bytes at an address aligned to Alignment (at least
// one page in), pre-filled with 0xCC, with everything else in the mapping
// poisoned for AddressSanitizer.
class ImagePages {
public:
  ImagePages(uint64_t Size, uint32_t Alignment);
  ~ImagePages();
  uint32_t Address() const { return Start; }
  uint8_t *Bytes() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Start)); }

private:
  std::unique_ptr<TestMemory> Memory;
  uint32_t Start;
};

struct LoadOutcome {
  EFI_STATUS Status;
  IMAGE_LOAD_RECORD Record;
  std::unique_ptr<ImagePages> Pages;
};

// What the dispatcher does: GetImageInfo, pages for the image, LoadAddress at
// their aligned start, LoadImageSections. Images claiming more than MaxSize
// bytes are not loaded (the allocation would fail): Pages stays empty and
// the status is EFI_OUT_OF_RESOURCES.
LoadOutcome LoadImage(const ImageFile &File, uint64_t MaxSize = 1u << 20);

// The same into pages the caller made (for a given run address).
EFI_STATUS LoadImageInto(const ImageFile &File, const ImagePages &Pages, IMAGE_LOAD_RECORD *Record);

// An image laid out in pages exactly as its file, and read from there, as
// the core's own image runs in place: LoadAddress is where the file starts.
class InPlaceImage {
public:
  explicit InPlaceImage(size_t Size = 0x5000) : Pages(Size, 0x1000), Capacity(Size) {}
  uint32_t Address() const { return Pages.Address(); }
  uint8_t *Bytes() const { return Pages.Bytes(); }
  // Copies File to the pages and runs GetImageInfo over them.
  EFI_STATUS Place(const LoaderTest::Bytes &File);

  IMAGE_LOAD_RECORD Record = {};

private:
  ImagePages Pages;
  size_t Capacity;
  IMAGE_MEMORY_SOURCE Source = {};
};

// A writer image turned PE32+: the same sections and directories behind a
// 240-byte optional header with a 64-bit ImageBase.
Bytes ToPe32Plus(const Bytes &Pe32);

// The base relocations of a PE file, read from the file independently of the loader.
std::vector<ImageTools::RelocationSite> ReadRelocations(const Bytes &PeFile);

// File offset of an RVA in a PE file, by its section table.
size_t PeFileOffsetOf(const Bytes &PeFile, uint32_t Rva);

} // namespace LoaderTest
