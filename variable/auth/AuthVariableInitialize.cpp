// The layer's start-up: its working memory, the platform mode, and the
// variables that tell the rest of the platform what state secure boot is in.
#include "SignatureList.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "base/PoolBuffer.h"
#include "base/ScopeGuard.h"
#include "variable/OstrelImage.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/CertDb.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/KeysLost.h"
#include "variable/crypto/CryptoServices.h"
#include "variable/service/AuthCallbacks.h"

namespace Ostrel {

namespace {

// The signature types this service knows, as SignatureSupport lists them.
constexpr EFI_GUID SIGNATURE_SUPPORT[] = {EFI_CERT_SHA1_GUID, EFI_CERT_SHA256_GUID,
                                          EFI_CERT_RSA2048_GUID, EFI_CERT_X509_GUID};
// Four GUIDs of 16 bytes each, since the array is published byte for byte as the variable's value.
static_assert(sizeof(SIGNATURE_SUPPORT) == 64);

constexpr VARIABLE_PROPERTY Property(UINT8 Flags, UINT32 Attributes, UINT32 MinSize,
                                     UINT32 MaxSize) {
  return {VARIABLE_PROPERTY_REVISION, Flags, 0, Attributes, MinSize, MaxSize};
}

// The result points at this table instead of copying it, so it needs static storage. The minimum
// of 4 for the certificate databases is the UINT32 that even an empty one holds.
constexpr AUTH_VARIABLE_PROPERTY PROPERTIES[] = {
    {SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, Property(0, SWITCH_ATTRIBUTES, 1, 1)},
    {CUSTOM_MODE_NAME, &CUSTOM_MODE_GUID, Property(0, SWITCH_ATTRIBUTES, 1, 1)},
    {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID,
     Property(VARIABLE_PROPERTY_READ_ONLY, VENDOR_KEYS_NV_ATTRIBUTES, 1, 1)},
    {CERT_DB_NAME, &CERT_DB_GUID,
     Property(VARIABLE_PROPERTY_READ_ONLY, CERT_DB_ATTRIBUTES, 4,
              VARIABLE_PROPERTY_SIZE_UNLIMITED)},
    {CERT_DB_VOLATILE_NAME, &CERT_DB_GUID,
     Property(VARIABLE_PROPERTY_READ_ONLY, CERT_DB_VOLATILE_ATTRIBUTES, 4,
              VARIABLE_PROPERTY_SIZE_UNLIMITED)},
};

[[nodiscard]] EFI_STATUS WriteByte(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                   UINT8 Value) {
  return WriteAuthVariable(Name, Guid, Attributes, &Value, sizeof(Value));
}

// The value SecureBootEnable stands for, created as enabled when a PK is
// enrolled and it is missing.
[[nodiscard]] EFI_STATUS SecureBootEnableValue(UINT8 *Value) {
  // Depends on gPlatformMode being set already. Without a PK the variable is neither read nor
  // created, so a stored choice survives until a PK is enrolled.
  if (gPlatformMode != PLATFORM_MODE_USER) {
    *Value = SECURE_BOOT_DISABLED;
    return EFI_SUCCESS;
  }
  AUTH_VARIABLE_VIEW Enable;
  // Any lookup error counts as missing. A record that exists but is empty reads as disabled
  // instead.
  if (EFI_ERROR(FindAuthVariable(SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, &Enable))) {
    *Value = SECURE_BOOT_ENABLED;
    return WriteByte(SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, SWITCH_ATTRIBUTES,
                     SECURE_BOOT_ENABLED);
  }
  *Value = Enable.DataSize != 0 ? *static_cast<const UINT8 *>(Enable.Data) : SECURE_BOOT_DISABLED;
  return EFI_SUCCESS;
}

// certdb is created empty, or loses the nodes of variables that are gone;
// certdbv starts empty, as the volatile variables do.
[[nodiscard]] EFI_STATUS InitializeCertDbs() {
  // An empty database is four bytes holding the value 4, its own size.
  UINT32 Empty = sizeof(UINT32);
  AUTH_VARIABLE_VIEW CertDb;
  if (EFI_ERROR(FindAuthVariable(CERT_DB_NAME, &CERT_DB_GUID, &CertDb))) {
    RETURN_IF_ERROR(
        WriteAuthVariable(CERT_DB_NAME, &CERT_DB_GUID, CERT_DB_ATTRIBUTES, &Empty, sizeof(Empty)));
  } else {
    RETURN_IF_ERROR(RemoveOrphanCertDbNodes());
  }
  return WriteAuthVariable(CERT_DB_VOLATILE_NAME, &CERT_DB_GUID, CERT_DB_VOLATILE_ATTRIBUTES,
                           &Empty, sizeof(Empty));
}

// VendorKeysNv carries the state from one start to the next and is written here only when it is
// missing. VendorKeys is written on each start as the readable copy of that state.
[[nodiscard]] EFI_STATUS InitializeVendorKeys() {
  AUTH_VARIABLE_VIEW Stored;
  if (EFI_ERROR(FindAuthVariable(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, &Stored))) {
    gVendorKeysState = VENDOR_KEYS_UNCHANGED;
    RETURN_IF_ERROR(WriteByte(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, VENDOR_KEYS_NV_ATTRIBUTES,
                              gVendorKeysState));
  } else {
    // An empty record counts as changed, so damaged data cannot bring back the unchanged state.
    gVendorKeysState =
        Stored.DataSize != 0 ? *static_cast<const UINT8 *>(Stored.Data) : VENDOR_KEYS_CHANGED;
  }
  return WriteByte(VENDOR_KEYS_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES,
                   gVendorKeysState);
}

[[nodiscard]] EFI_STATUS InitializeVariables() {
  AUTH_VARIABLE_VIEW Pk;
  const bool PkFound = !EFI_ERROR(FindAuthVariable(PK_VARIABLE_NAME, &EFI_GLOBAL_VARIABLE, &Pk));
  // Keys lost to damage hold the platform in user mode without a PK: setup
  // mode would take keys unsigned.
  UINT8 KeysLost = 0;
  gPlatformMode = PkFound || KeysLostInForce(&KeysLost) ? PLATFORM_MODE_USER : PLATFORM_MODE_SETUP;
  if (PkFound) {
    // Left over when a reset came between PK's enrolment and its deletion;
    // harmless while PK is there, so a failure to delete it stops nothing.
    (void)ForgetKeysLost();
  }
  RETURN_IF_ERROR(WriteByte(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES,
                            static_cast<UINT8>(gPlatformMode)));
  EFI_GUID Supported[sizeof(SIGNATURE_SUPPORT) / sizeof(SIGNATURE_SUPPORT[0])];
  CopyMem(Supported, SIGNATURE_SUPPORT, sizeof(Supported));
  RETURN_IF_ERROR(WriteAuthVariable(SIGNATURE_SUPPORT_NAME, &EFI_GLOBAL_VARIABLE,
                                    INFORMATION_ATTRIBUTES, Supported, sizeof(Supported)));

  UINT8 Enable = SECURE_BOOT_DISABLED;
  RETURN_IF_ERROR(SecureBootEnableValue(&Enable));
  // Both conditions are needed: with a PK but the switch off the result is disabled, and without a
  // PK it is disabled whatever the switch holds.
  const UINT8 SecureBoot = Enable == SECURE_BOOT_ENABLED && gPlatformMode == PLATFORM_MODE_USER
                               ? SECURE_BOOT_ENABLED
                               : SECURE_BOOT_DISABLED;
  RETURN_IF_ERROR(
      WriteByte(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES, SecureBoot));
  // Custom mode never outlives a restart.
  RETURN_IF_ERROR(
      WriteByte(CUSTOM_MODE_NAME, &CUSTOM_MODE_GUID, SWITCH_ATTRIBUTES, CUSTOM_MODE_STANDARD));
  RETURN_IF_ERROR(InitializeCertDbs());
  return InitializeVendorKeys();
}

} // namespace

// Publishes the table and working memory first, because the variable writes go through them, and
// fills Result only on success. Services is kept by pointer, so the table must live as long as the
// layer does.
EFI_STATUS AuthVariableInitialize(const AUTH_SERVICES *Services, AUTH_INITIALIZE_RESULT *Result) {
  if (Services == nullptr || Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Must precede the allocations, since CertDbLimit reads MaxAuthDataSize through this pointer.
  gAuthServices = Services;
  PoolBuffer Context;
  PoolBuffer Work;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, SHA256_CONTEXT_SIZE, &Context)) ||
      EFI_ERROR(PoolBuffer::Allocate(gMmst, CertDbLimit(), &Work))) {
    gAuthServices = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  gSha256Context = Context.Get();
  gCertDbWork = Work.Get<UINT8>();
  // Declared after the two buffers, so on a failed start it runs before their destructors: the
  // globals are cleared first and never point at freed pool.
  auto Off = ScopeExit([] {
    gAuthServices = nullptr;
    gSha256Context = nullptr;
    gCertDbWork = nullptr;
  });

  RETURN_IF_ERROR(InitializeVariables());

  // From here the globals alone hold the memory. Without the two releases the buffers would free
  // it on return while the layer still uses it.
  Off.Cancel();
  (void)Context.Release();
  (void)Work.Release();
  *Result = {PROPERTIES, sizeof(PROPERTIES) / sizeof(PROPERTIES[0])};
  return EFI_SUCCESS;
}

} // namespace Ostrel
