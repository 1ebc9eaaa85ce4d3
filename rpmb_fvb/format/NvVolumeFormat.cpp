// The NV volume's format: the header image a format writes, and the checks
// of a loaded store that decide whether it is formatted.

#include "rpmb_fvb/format/NvVolumeFormat.h"

#include "FtwWorkArea.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace NvFormat {

namespace {

// The store header's signature, size, format and state.
constexpr UINT32 VAR_STORE_CHECKED_BYTES = offsetof(VAR_STORE_HEADER, Reserved);
static_assert(VAR_STORE_CHECKED_BYTES == 22);

} // namespace

void BuildNvHeaderImage(UINT8 *Image, const EFI_GUID &StoreSignature) {
  RPMB_NV_HEADER_IMAGE Headers;
  ZeroMem(&Headers, sizeof(Headers));

  EFI_FIRMWARE_VOLUME_HEADER &Fv = Headers.FvHeader;
  CopyGuid(&Fv.FileSystemGuid, &NV_DATA_FV_GUID);
  Fv.FvLength = RPMB_STORE_SIZE;
  Fv.Signature = EFI_FVH_SIGNATURE;
  Fv.Attributes = RPMB_FVB_ATTRIBUTES;
  Fv.HeaderLength = EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;
  Fv.ExtHeaderOffset = 0;
  Fv.Revision = EFI_FVH_REVISION;
  Fv.BlockMap[0].NumBlocks = RPMB_BLOCK_COUNT;
  Fv.BlockMap[0].Length = RPMB_BLOCK_SIZE;

  VAR_STORE_HEADER &Store = Headers.StoreHeader;
  CopyGuid(&Store.Signature, &StoreSignature);
  Store.Size = NV_REGION_SIZE - EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;
  Store.Format = VAR_STORE_FORMAT_READY;
  Store.State = VAR_STORE_STATE_GOOD;

  // Last, over the finished volume header with Checksum still 0.
  UINT16 Sum = 0;
  // Cannot fail: the range lies inside Headers.
  (void)ByteView(&Headers, sizeof(Headers)).Sum16(0, EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN, &Sum);
  Fv.Checksum = static_cast<UINT16>(0x10000 - Sum);

  CopyMem(Image, &Headers, RPMB_NV_HEADER_IMAGE_SIZE);
}

// The store's bytes come from outside the partition: every field is read
// through the view, and HeaderLength is bounded by the mirror before the
// checksum or the store header behind it is looked at.
bool HoldsNvVolume(const ByteView &Mirror) {
  UINT8 Revision = 0;
  UINT32 Signature = 0;
  UINT64 FvLength = 0;
  EFI_GUID FileSystemGuid;
  UINT16 HeaderLength = 0;
  if (EFI_ERROR(Mirror.Read8(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision), &Revision)) ||
      Revision != EFI_FVH_REVISION) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read32(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature)) ||
      Signature != EFI_FVH_SIGNATURE) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &FvLength)) ||
      FvLength != RPMB_STORE_SIZE) {
    return false;
  }
  if (EFI_ERROR(
          Mirror.ReadGuid(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &FileSystemGuid)) ||
      !CompareGuid(&FileSystemGuid, &NV_DATA_FV_GUID)) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength))) {
    return false;
  }
  // A header length that carries the store's header past the mirror cannot
  // describe this store; the checksum range lies inside it.
  if (!Mirror.Contains(HeaderLength, VAR_STORE_CHECKED_BYTES)) {
    return false;
  }
  UINT16 Sum = 0;
  if (EFI_ERROR(Mirror.Sum16(0, HeaderLength, &Sum)) || Sum != 0) {
    return false;
  }
  EFI_GUID StoreSignature;
  if (EFI_ERROR(
          Mirror.ReadGuid(HeaderLength + offsetof(VAR_STORE_HEADER, Signature), &StoreSignature)) ||
      (!CompareGuid(&StoreSignature, &VARIABLE_STORE_GUID) &&
       !CompareGuid(&StoreSignature, &AUTHENTICATED_VARIABLE_STORE_GUID))) {
    return false;
  }
  UINT32 VarStoreSize = 0;
  if (EFI_ERROR(Mirror.Read32(HeaderLength + offsetof(VAR_STORE_HEADER, Size), &VarStoreSize))) {
    return false;
  }
  // Signed: a header longer than the NV region leaves no size that could match.
  if (static_cast<int64_t>(VarStoreSize) !=
      static_cast<int64_t>(NV_REGION_SIZE) - static_cast<int64_t>(HeaderLength)) {
    return false;
  }
  // The variable service takes no store that is not marked ready and good: a
  // volume accepted here without them would be refused by every boot.
  UINT8 Format = 0;
  UINT8 State = 0;
  return !EFI_ERROR(Mirror.Read8(HeaderLength + offsetof(VAR_STORE_HEADER, Format), &Format)) &&
         Format == VAR_STORE_FORMAT_READY &&
         !EFI_ERROR(Mirror.Read8(HeaderLength + offsetof(VAR_STORE_HEADER, State), &State)) &&
         State == VAR_STORE_STATE_GOOD;
}

// The working area of the journal carries its one valid header.
bool JournalInForce(const ByteView &Mirror) {
  constexpr FTW_WORK_AREA_HEADER_IMAGE Template = FtwWorkAreaHeaderTemplate(NV_REGION_SIZE);
  ByteView Header;
  return !EFI_ERROR(Mirror.Slice(NV_FTW_WORKING_REGION_OFFSET, sizeof(Template.Bytes), &Header)) &&
         CompareMem(Header.Bytes(), Template.Bytes, sizeof(Template.Bytes)) == 0;
}

} // namespace NvFormat
