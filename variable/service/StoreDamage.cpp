/*
 * Records damage to the NV store in two steps that share one STORE_HEALTH owned by the caller. The
 * survey walks gNvVariableCache and adds counts and bits; publishing adds its own bits to the same
 * Found and writes the result out as a variable. Neither step clears the structure, so it has to
 * arrive zeroed, and both dereference gVariableState without a check.
 */
#include "variable/service/StoreDamage.h"

#include "VariableVendorGuids.h"
#include "variable/OstrelImage.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/KeysLost.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

struct KEY_NAME {
  const CHAR16 *Name;
  // In bytes, as sizeof gives it, not in characters.
  UINTN NameSize;
  const EFI_GUID *Guid;
  UINT32 Bit;
};

// The keys whose loss would otherwise let the platform take keys unsigned.
constexpr KEY_NAME KEY_NAMES[] = {
    {PK_VARIABLE_NAME, sizeof(PK_VARIABLE_NAME), &EFI_GLOBAL_VARIABLE, STORE_KEY_PK},
    {KEK_VARIABLE_NAME, sizeof(KEK_VARIABLE_NAME), &EFI_GLOBAL_VARIABLE, STORE_KEY_KEK},
    {DB_VARIABLE_NAME, sizeof(DB_VARIABLE_NAME), &EFI_IMAGE_SECURITY_DATABASE_GUID, STORE_KEY_DB},
    {DBX_VARIABLE_NAME, sizeof(DBX_VARIABLE_NAME), &EFI_IMAGE_SECURITY_DATABASE_GUID,
     STORE_KEY_DBX},
};

} // namespace

void SurveyNvStoreDamage(STORE_HEALTH *Health) {
  const BOOLEAN AuthFormat = gVariableState->AuthFormat;
  const VARIABLE_STORE_AREA Area = StoreArea(gNvVariableCache, NvStoreCapacity());
  const auto *Store = reinterpret_cast<const UINT8 *>(gNvVariableCache);
  StoreFormat::DAMAGED_STRETCH Stretch;
  for (const UINT8 *From = Area.Start;
       StoreFormat::NextDamagedStretch(From, Area.End, AuthFormat, &Stretch); From = Stretch.End) {
    if (Health->DamagedStretches == 0) {
      // Counted from the store header, not from Area.Start, so that adding it to Store below gives
      // the same address back.
      Health->FirstDamage = static_cast<UINT32>(Stretch.Start - Store);
    }
    Health->DamagedStretches++;
    Health->BytesDropped += static_cast<UINT32>(Stretch.End - Stretch.Start);
    for (const KEY_NAME &Key : KEY_NAMES) {
      if (StoreFormat::HoldsRecordName(Stretch, Key.Name, Key.NameSize, *Key.Guid)) {
        // OR keeps one bit per key, however many stretches hold its name.
        Health->KeysNamed |= Key.Bit;
      }
    }
  }
  if (Health->DamagedStretches == 0) {
    return;
  }
  Health->Found |= STORE_HEALTH_BYTES_DROPPED;
  const UINT8 *First = Store + Health->FirstDamage;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, AuthFormat)) {
    // With a first stretch at 0x400 to 0x480, a live record at 0x480 counts and one at 0x300 does
    // not, as the damage never cut it off.
    if (Record.Header > First && Record.State == VAR_STATE_ADDED) {
      Health->RecordsSalvaged++;
    }
  }
}

EFI_STATUS PublishStoreHealth(STORE_HEALTH *Health) {
  VOID *Rewritten = nullptr;
  if (!EFI_ERROR(gMmst->MmLocateProtocol(const_cast<EFI_GUID *>(&NV_HEADERS_REWRITTEN_GUID),
                                         nullptr, &Rewritten))) {
    // The protocol's presence alone is the signal; its interface is not read.
    Health->Found |= STORE_HEALTH_HEADER_REWRITTEN;
  }
  UINT8 Keys = 0;
  // SetUpNvStore leaves AuthSupport FALSE, so publishing before it is set would leave lost keys
  // unreported.
  if (gVariableState->AuthSupport && KeysLostInForce(&Keys)) {
    Health->Found |= STORE_HEALTH_KEYS_LOST;
    Health->KeysLost = Keys;
  }
  // A store with nothing wrong is reported by the record's absence: listings
  // of a sound store stay as they are.
  if (Health->Found == 0) {
    return EFI_SUCCESS;
  }
  VARIABLE_POSITION Position = {};
  (void)FindVariable(STORE_HEALTH_NAME, &VAR_ERROR_FLAG_GUID, &Position, RUNTIME_CHECK::IGNORED);
  // Without EFI_VARIABLE_NON_VOLATILE the record does not outlast this boot.
  return UpdateVariable(
      {.VariableName = STORE_HEALTH_NAME,
       .VendorGuid = &VAR_ERROR_FLAG_GUID,
       .Data = Health,
       .DataSize = sizeof(*Health),
       .Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS},
      &Position);
}

bool IsStoreHealthRecord(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsNamedVariable(Name, Guid, STORE_HEALTH_NAME, VAR_ERROR_FLAG_GUID) ||
         IsNamedVariable(Name, Guid, KEYS_LOST_NAME, VAR_ERROR_FLAG_GUID);
}

} // namespace Ostrel
