// Firmware variable store images: read (journal replayed or refused) and
// written.

#include <algorithm>
#include <cstring>
#include <optional>

#include "varctl/store/VariableImage.h"

#include <fstream>
#include <iterator>

#include "FtwWorkArea.h"
#include "HexText.h"
#include "HostError.h"
#include "PiFirmwareVolume.h"
#include "RpmbStore.h"
#include "VariableStoreHeader.h"
#include "base/Guid.h"
#include "ftw/format/WorkAreaLayout.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"
#include "varctl/store/StoreFile.h"
#include "variable/store/format/VariableStoreFormat.h"

namespace StoreTools {

namespace {

using HostText::Hex;

constexpr uint64_t BLOCK = 0x1000;
constexpr uint64_t LARGEST_IMAGE = 64u << 20;
constexpr uint16_t HEADER_LENGTH = EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;

// The volume header's checks, each with what it means for an image that
// fails it. Returns the header length and the block size.
struct VolumeLayout {
  uint16_t HeaderLength;
  uint32_t BlockSize;
};
VolumeLayout CheckVolume(const ByteView &Image) {
  EFI_FIRMWARE_VOLUME_HEADER Header = {};
  if (EFI_ERROR(Image.CopyOut(0, &Header, sizeof(Header))))
    throw Host::Error{"too short for a firmware volume header (" + std::to_string(Image.Length()) +
                      " bytes)"};
  if (Header.Signature != EFI_FVH_SIGNATURE)
    throw Host::Error{"no firmware volume: the signature at offset 40 is not _FVH"};
  if (!CompareGuid(&Header.FileSystemGuid, &NV_DATA_FV_GUID))
    throw Host::Error{"a firmware volume, but not of NV data: its file system GUID is not "
                      "FFF12B8D-7696-4C8B-A985-2747075B4F50"};
  if (Header.Revision != EFI_FVH_REVISION)
    throw Host::Error{"the volume header's revision is " + std::to_string(Header.Revision) +
                      ", not 2"};
  if (Header.FvLength != Image.Length())
    throw Host::Error{"the volume says it is " + std::to_string(Header.FvLength) +
                      " bytes long, the file holds " + std::to_string(Image.Length())};
  if (Header.HeaderLength < HEADER_LENGTH || Header.HeaderLength % 4 != 0 ||
      Header.HeaderLength + sizeof(VAR_STORE_HEADER) > Image.Length())
    throw Host::Error{"the volume header's length " + std::to_string(Header.HeaderLength) +
                      " leaves no room for its block map and a store"};
  UINT16 Sum = 1;
  if (EFI_ERROR(Image.Sum16(0, Header.HeaderLength, &Sum)) || Sum != 0)
    throw Host::Error{"the volume header's checksum is wrong: the header is damaged"};
  // The block map: runs of one block size that add up to the volume.
  uint64_t Covered = 0;
  uint32_t BlockSize = 0;
  for (size_t At = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; At += 8) {
    EFI_FV_BLOCK_MAP_ENTRY Entry = {};
    if (At + 8 > Header.HeaderLength || EFI_ERROR(Image.CopyOut(At, &Entry, sizeof(Entry))))
      throw Host::Error{"the volume's block map has no end inside its header"};
    if (Entry.NumBlocks == 0 && Entry.Length == 0)
      break;
    if (Entry.Length == 0 || (BlockSize != 0 && Entry.Length != BlockSize) ||
        (Entry.Length & (Entry.Length - 1)) != 0)
      throw Host::Error{"the volume's block map holds blocks of more than one size, or none"};
    BlockSize = Entry.Length;
    Covered += uint64_t{Entry.NumBlocks} * Entry.Length;
  }
  if (Covered != Header.FvLength)
    throw Host::Error{"the volume's block map covers " + std::to_string(Covered) +
                      " bytes, not the volume's " + std::to_string(Header.FvLength)};
  return {Header.HeaderLength, BlockSize};
}

// Where the journal's working area starts: the first block boundary at or
// after the store's end that holds its signature.
std::optional<uint64_t> FindWorkArea(const ByteView &Image, uint64_t StoreEnd, uint32_t BlockSize) {
  for (uint64_t At = (StoreEnd + BlockSize - 1) / BlockSize * BlockSize;
       At + sizeof(FTW_WORK_AREA_HEADER) <= Image.Length(); At += BlockSize) {
    EFI_GUID Signature;
    if (!EFI_ERROR(Image.ReadGuid(static_cast<UINTN>(At), &Signature)) &&
        CompareGuid(&Signature, &FTW_WORK_AREA_SIGNATURE_GUID))
      return At;
  }
  return std::nullopt;
}

// The journal's last write, replayed onto Image as a restart would, or the
// image refused.
void ReplayJournal(Bytes &Image, uint64_t StoreEnd, uint32_t BlockSize,
                   std::vector<std::string> &Notes) {
  const ByteView Whole(Image.data(), Image.size());
  const std::optional<uint64_t> Start = FindWorkArea(Whole, StoreEnd, BlockSize);
  if (!Start) {
    Notes.push_back("no fault-tolerant write journal behind the store: nothing to replay");
    return;
  }
  uint64_t QueueSize = 0;
  std::memcpy(&QueueSize, &Image[*Start + offsetof(FTW_WORK_AREA_HEADER, QueueSize)], 8);
  const uint64_t Length = QueueSize + FTW_WORK_AREA_HEADER_SIZE;
  if (QueueSize > Image.size() || Length > Image.size() - *Start)
    throw Host::Error{"the journal at " + Hex(*Start) + " claims more room than the image has"};
  const ByteView Area(Image.data() + *Start, static_cast<UINTN>(Length));
  if (!FtwFormat::IsWorkAreaHeaderOf(Area, Length))
    throw Host::Error{"the journal's header at " + Hex(*Start) +
                      " is damaged (its bytes are not those of a valid working area), so a "
                      "write it may hold cannot be replayed"};
  UINTN Header = FtwFormat::FTW_NO_POSITION;
  UINTN Record = FtwFormat::FTW_NO_POSITION;
  const EFI_STATUS HeaderFound = FtwFormat::FindLastHeader(Area, &Header);
  const EFI_STATUS RecordFound = FtwFormat::FindLastRecord(Area, Header, &Record);
  const FtwFormat::FTW_LAST_WRITE Last = {Area, Header, Record};
  if (EFI_ERROR(HeaderFound) || EFI_ERROR(RecordFound)) {
    // A restart compacts a full area, keeping only an open set that fits in
    // it: finished sets hold nothing in force, an open one that runs past the
    // area is damage.
    if (Last.IsOpen())
      throw Host::Error{"the journal's last write set runs past its area: it cannot be read"};
    Notes.push_back("the journal is full of finished writes: nothing in it is in force");
    return;
  }
  if (!Last.IsOpen())
    return;
  if (FtwFormat::NeverStaged(Last) || FtwFormat::FinishedButOpen(Last)) {
    Notes.push_back("the journal's last write set is open but has nothing left to copy: the "
                    "store is read as it is");
    return;
  }
  FTW_WRITE_RECORD Fields;
  if (!FtwFormat::AwaitsCopy(Last) || !FtwFormat::IsFirstRecord(Header, Record) ||
      EFI_ERROR(FtwFormat::ReadWriteRecord(Area, Record, &Fields)))
    throw Host::Error{"the journal holds a write in progress that this tool does not replay "
                      "(a record past the first of its set, or one without its spare image)"};
  // The spare area follows the working area's blocks.
  const uint64_t Spare = (*Start + Length + BlockSize - 1) / BlockSize * BlockSize;
  const int64_t Target = static_cast<int64_t>(Spare) + Fields.SpareRelativeOffset;
  const uint64_t Copy =
      FtwFormat::BlocksSpanned(Fields.Offset + Fields.Length, BlockSize) * BlockSize;
  if (Target < 0 || static_cast<uint64_t>(Target) + Copy > *Start || Copy > Image.size() - Spare)
    throw Host::Error{"the journal's last write names a target outside the variable store"};
  std::copy_n(Image.begin() + static_cast<ptrdiff_t>(Spare), Copy,
              Image.begin() + static_cast<ptrdiff_t>(Target));
  Notes.push_back("the journal's last write was cut short after its spare image: replayed (" +
                  Hex(Copy) + " bytes copied over offset " + Hex(static_cast<uint64_t>(Target)) +
                  ")");
}

} // namespace

Bytes ReadImageFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary | std::ios::ate);
  if (!File)
    throw Host::Error{"cannot open the image " + Path};
  const std::streamoff Size = File.tellg();
  if (Size < 0 || static_cast<uint64_t>(Size) > LARGEST_IMAGE)
    throw Host::Error{Path + " is larger than any variable store image (64 MiB)"};
  File.seekg(0);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

ImportedImage ReadVariableImage(const Bytes &Given) {
  ImportedImage Result;
  Bytes Image = Given;
  VolumeLayout Layout = CheckVolume(ByteView(Image.data(), Image.size()));
  auto StoreOf = [&](const VolumeLayout &At) {
    const ByteView Store(Image.data() + At.HeaderLength, Image.size() - At.HeaderLength);
    if (StoreFormat::ClassifyStore(Store) != StoreFormat::STORE_STATUS_VALID)
      throw Host::Error{"the variable store header at " + Hex(At.HeaderLength) +
                        " is not that of a ready store (signature, format 0x5A, state 0xFE)"};
    uint32_t Size = 0;
    (void)Store.Read32(offsetof(VAR_STORE_HEADER, Size), &Size);
    if (Size < sizeof(VAR_STORE_HEADER) || Size > Store.Length())
      throw Host::Error{"the variable store says it is " + std::to_string(Size) +
                        " bytes, more than the volume holds behind its header"};
    return ByteView(Store.Bytes(), Size);
  };
  const ByteView Before = StoreOf(Layout);
  ReplayJournal(Image, Layout.HeaderLength + Before.Length(), Layout.BlockSize, Result.Notes);
  // The replay may have rewritten the headers with the store.
  Layout = CheckVolume(ByteView(Image.data(), Image.size()));
  const ByteView Store = StoreOf(Layout);
  EFI_GUID Signature;
  (void)Store.ReadGuid(0, &Signature);
  if (!CompareGuid(&Signature, &AUTHENTICATED_VARIABLE_STORE_GUID))
    Result.Notes.push_back("a store of plain records: no variable has a time stamp");
  Result.Variables = LiveVariables(Store);
  for (const std::string &Name : TakeSignersFromCertDb(Result.Variables))
    Result.Notes.push_back("certdb has a node for " + Name +
                           ", which the store does not hold: "
                           "dropped");
  return Result;
}

Bytes BuildVariableImage(const std::vector<StoredVariable> &Variables, uint64_t Size) {
  if (Size % BLOCK != 0 || Size < 3 * BLOCK || Size > LARGEST_IMAGE)
    throw Host::Error{"--size " + Hex(Size) +
                      ": an image is a multiple of 0x1000 bytes from 0x3000 to 64 MiB "
                      "(0x4000000)"};
  const uint64_t StoreEnd = (Size - BLOCK) / 2 / BLOCK * BLOCK;
  const Bytes Records = RecordsOf(
      Variables, static_cast<size_t>(StoreEnd - HEADER_LENGTH - sizeof(VAR_STORE_HEADER)));
  Bytes Image(static_cast<size_t>(Size), RPMB_ERASED_BYTE);
  NvFormat::RPMB_NV_HEADER_IMAGE Headers;
  NvFormat::BuildNvHeaderImage(reinterpret_cast<UINT8 *>(&Headers),
                               AUTHENTICATED_VARIABLE_STORE_GUID);
  // The same headers as the partition's store, for this size.
  Headers.FvHeader.FvLength = Size;
  Headers.FvHeader.BlockMap[0].NumBlocks = static_cast<UINT32>(Size / BLOCK);
  Headers.FvHeader.Checksum = 0;
  Headers.StoreHeader.Size = static_cast<UINT32>(StoreEnd - HEADER_LENGTH);
  UINT16 Sum = 0;
  (void)ByteView(&Headers, sizeof(Headers)).Sum16(0, HEADER_LENGTH, &Sum);
  Headers.FvHeader.Checksum = static_cast<UINT16>(0x10000 - Sum);
  std::memcpy(Image.data(), &Headers, NvFormat::RPMB_NV_HEADER_IMAGE_SIZE);
  std::copy(Records.begin(), Records.end(), Image.begin() + NvFormat::RPMB_NV_HEADER_IMAGE_SIZE);
  const FTW_WORK_AREA_HEADER_IMAGE Journal = FtwWorkAreaHeaderTemplate(BLOCK);
  std::copy(std::begin(Journal.Bytes), std::end(Journal.Bytes),
            Image.begin() + static_cast<ptrdiff_t>(StoreEnd));
  return Image;
}

} // namespace StoreTools
