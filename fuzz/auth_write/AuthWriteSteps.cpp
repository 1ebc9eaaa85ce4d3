#include "fuzz/auth_write/AuthWriteSteps.h"

#include <algorithm>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"

namespace {

constexpr UINT32 Key = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                       EFI_VARIABLE_RUNTIME_ACCESS |
                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 Volatile = Key & ~EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 Switch = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

const AuthVariable Variables[] = {
    {u"PK", EFI_GLOBAL_VARIABLE, Key},
    {u"KEK", EFI_GLOBAL_VARIABLE, Key},
    {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Key},
    {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, Key},
    {u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, Key},
    {u"FuzzPrivate", FuzzPrivateGuid, Key},
    {u"FuzzPrivateVolatile", FuzzPrivateGuid, Volatile},
    {CUSTOM_MODE_NAME, CUSTOM_MODE_GUID, Switch},
};
static_assert(std::size(Variables) == static_cast<size_t>(AuthTarget::Count));

} // namespace

const AuthVariable &AuthVariableOf(AuthTarget Target) {
  return Variables[static_cast<size_t>(Target) % std::size(Variables)];
}

void ReplayAuthWrites(const EFI_MM_VARIABLE_PROTOCOL &Service, FuzzInput &Input) {
  for (size_t Write = 0; Write < MaxAuthWrites && !Input.Done(); Write++) {
    const FuzzInput::Step Step = Input.TakeStep();
    FuzzInput Body(Step.Body.data(), Step.Body.size());
    const AuthVariable &Variable = AuthVariableOf(static_cast<AuthTarget>(Step.Kind & 0x0F));
    UINT32 Attributes = Step.Kind & AuthOwnAttributes ? Body.Take<UINT32>() : Variable.Attributes;
    if (Step.Kind & AuthAppend) {
      Attributes |= EFI_VARIABLE_APPEND_WRITE;
    }
    // A heap block of exactly the data's size, so that a read past it is caught.
    const std::span<const uint8_t> Data = Body.Rest();
    std::vector<uint8_t> Copy(Data.begin(), Data.end());
    EFI_GUID Guid = Variable.Guid;
    (void)Service.MmSetVariable(Variable.Name.c_str(), &Guid, Attributes, Copy.size(),
                                Copy.empty() ? nullptr : Copy.data());
  }
}

void AppendAuthWrite(std::vector<uint8_t> &Input, AuthTarget Target, std::span<const uint8_t> Data,
                     bool Append) {
  AppendStep(Input, static_cast<uint8_t>(static_cast<uint8_t>(Target) | (Append ? AuthAppend : 0)),
             Data);
}
