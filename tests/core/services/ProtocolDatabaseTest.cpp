/*
 * Exercises the protocol services of the MM core, which install, find, watch and remove interfaces
 * by GUID. Each test runs on a fixture that brings up its own core, and small static helpers pair
 * a service call with the status it should return, so a test body reads as a sequence of installs
 * and searches. Notification functions append to the shared list Notified and then run an optional
 * entry of Actions, which lets a test call back into the services while an installation is still
 * in progress. Interface pointers are plain addresses that the tests compare without reading what
 * lies behind them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "base/LinkedList.h"
#include "core/services/CoreServices.h"
#include "core/services/ProtocolDatabase.h"
#include "tests/support/MmCoreEnvironment.h"

using namespace Halvard;

namespace {

// The three GUIDs differ only in their first field, so a lookup has to compare that field to tell
// them apart. Unknown is not installed or registered by any test here and stands for a protocol
// the database has no entry for.
EFI_GUID ProtocolP = {0x5E1F0001, 0x1111, 0x4222, {0x93, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
EFI_GUID ProtocolQ = {0x5E1F0002, 0x1111, 0x4222, {0x93, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
EFI_GUID Unknown = {0x5E1F00FF, 0x1111, 0x4222, {0x93, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Holds the arguments of one notification. The GUID is copied by value, so a record stays valid
// whatever happens to the pointer the function was given.
struct Notification {
  int Function;
  EFI_GUID Protocol;
  VOID *Interface;
  EFI_HANDLE Handle;
};

// Notification functions are told apart by their number; each may carry an
// action that runs inside the installation.
std::vector<Notification> Notified;
// Indexed by the template argument of Notify, which therefore has to stay within 0 to 3. An empty
// entry means that the function only records its call.
std::array<std::function<void()>, 4> Actions;

// Each N yields a separate function with its own address. The tests need that, because registering
// the same function twice for a protocol gives back the same registration.
template <int N>
EFI_STATUS Notify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  // The record goes in before the action runs. An action can thus read its own call through
  // Notified.back(), and calls nested inside it land behind it in the list.
  Notified.push_back({N, *Protocol, Interface, Handle});
  if (Actions[N]) {
    Actions[N]();
  }
  // Install expects EFI_SUCCESS even when such functions run, so an error from here that reached
  // the installer would fail the test.
  return EFI_ACCESS_DENIED; // ignored by the installation
}

class ProtocolDatabase : public ::testing::Test {
protected:
  // Both containers are globals that outlive a single test, so leftovers from the previous one are
  // dropped here.
  ProtocolDatabase() {
    Notified.clear();
    Actions = {};
  }
  // The actions capture locals of the test body by reference, and those are gone by now. Dropping
  // them here, before the member Core is destroyed, leaves no callable with dangling references.
  ~ProtocolDatabase() override { Actions = {}; }

  // Handle is taken by value: the service reads and updates the local copy, and the result is
  // returned. Null asks for a new handle, while an existing one receives a further protocol.
  static EFI_HANDLE Install(EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle = nullptr) {
    EXPECT_EQ(MmInstallProtocolInterface(&Handle, Protocol, EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
    return Handle;
  }
  // Returns the opaque registration value, which serves both as a search key and as the name of
  // the registration to cancel.
  static VOID *RegisterNotify(EFI_GUID *Protocol, EFI_MM_NOTIFY_FN Function) {
    VOID *Registration = nullptr;
    EXPECT_EQ(MmRegisterProtocolNotify(Protocol, Function, &Registration), EFI_SUCCESS);
    return Registration;
  }
  // Size goes in as the capacity in bytes and comes back as the bytes used: with 4-byte handles
  // the buffer offers 64, and three matches return 12, which makes a vector of three.
  static std::vector<EFI_HANDLE> Locate(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key,
                                        EFI_STATUS Expected = EFI_SUCCESS) {
    EFI_HANDLE Buffer[16] = {};
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(MmLocateHandle(Type, Protocol, Key, &Size, Buffer), Expected);
    // A failed call fills no usable range. After EFI_BUFFER_TOO_SMALL, for example, Size is the
    // size needed and may exceed the buffer, so it must not be used to build the vector.
    if (Expected != EFI_SUCCESS) {
      return {};
    }
    return std::vector<EFI_HANDLE>(Buffer, Buffer + Size / sizeof(EFI_HANDLE));
  }
  static VOID *LocateInterface(EFI_GUID *Protocol, VOID *Registration,
                               EFI_STATUS Expected = EFI_SUCCESS) {
    // Starting from its own address, which is not null, makes a null result proof that the service
    // wrote it.
    VOID *Interface = &Interface;
    EXPECT_EQ(MmLocateProtocol(Protocol, Registration, &Interface), Expected);
    return Interface;
  }

  // A member, so the core is up before the constructor body runs and stays up until after the
  // destructor body.
  MmCoreEnvironment Core;
  // Only the addresses matter; distinct elements give distinct interface pointers.
  int Interfaces[8] = {};
};

// Handles and interfaces are reported in order of installation, which is why a lookup without a
// registration finds Interfaces[0] and not the newer Interfaces[1].
TEST_F(ProtocolDatabase, InstallsOnNewAndExistingHandlesAndLocatesTheOldestFirst) {
  EFI_HANDLE First = Install(&ProtocolP, &Interfaces[0]);
  EFI_HANDLE Second = Install(&ProtocolP, &Interfaces[1]);
  ASSERT_NE(First, nullptr);
  ASSERT_NE(First, Second);
  // A handle is the address of its HANDLE_RECORD, whose first field is the signature.
  EXPECT_EQ(*static_cast<UINT32 *>(First), HANDLE_SIGNATURE);

  // A second protocol on the first handle; the same protocol again is refused.
  EXPECT_EQ(Install(&ProtocolQ, &Interfaces[2], First), First);
  EFI_HANDLE Handle = First;
  // Called directly because the Install helper would report the expected refusal as a failure.
  EXPECT_EQ(MmInstallProtocolInterface(&Handle, &ProtocolP, EFI_NATIVE_INTERFACE, &Interfaces[3]),
            EFI_INVALID_PARAMETER);

  EXPECT_EQ(LocateInterface(&ProtocolP, nullptr), &Interfaces[0]);
  VOID *Interface = nullptr;
  EXPECT_EQ(MmHandleProtocol(Second, &ProtocolP, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Interfaces[1]);
  EXPECT_EQ(MmHandleProtocol(First, &ProtocolQ, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Interfaces[2]);
  // Interface still holds &Interfaces[2] from the call before, so the null checked next shows that
  // a failed lookup clears the output.
  EXPECT_EQ(MmHandleProtocol(Second, &ProtocolQ, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);

  EXPECT_EQ(Locate(AllHandles, nullptr, nullptr), (std::vector<EFI_HANDLE>{First, Second}));
  EXPECT_EQ(Locate(ByProtocol, &ProtocolP, nullptr), (std::vector<EFI_HANDLE>{First, Second}));
  EXPECT_EQ(Locate(ByProtocol, &ProtocolQ, nullptr), (std::vector<EFI_HANDLE>{First}));
}

// Every refused call is followed by checks that the database still holds exactly the one handle
// installed at the start.
TEST_F(ProtocolDatabase, BadArgumentsAreRefused) {
  EFI_HANDLE Handle = Install(&ProtocolP, &Interfaces[0]);
  EFI_HANDLE None = nullptr;
  VOID *Interface = nullptr;
  VOID *Registration = nullptr;
  UINTN Size = 0;
  EFI_HANDLE Buffer[1];
  // Signed like a handle, but not one of ours.
  HANDLE_RECORD Forged = {HANDLE_SIGNATURE,
                          {&Forged.AllHandlesLink, &Forged.AllHandlesLink},
                          {&Forged.Protocols, &Forged.Protocols},
                          0};
  // The signature is right and both lists are validly empty, so a check of the signature alone
  // would accept this record.
  EFI_HANDLE ForgedHandle = &Forged;

  EXPECT_EQ(MmInstallProtocolInterface(nullptr, &ProtocolP, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmInstallProtocolInterface(&None, nullptr, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      MmInstallProtocolInterface(&None, &ProtocolP, static_cast<EFI_INTERFACE_TYPE>(1), nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmInstallProtocolInterface(&ForgedHandle, &ProtocolQ, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  // The list is still empty, so the refusal came before anything was linked into the record.
  EXPECT_TRUE(IsListEmpty(&Forged.Protocols));

  EXPECT_EQ(MmUninstallProtocolInterface(Handle, nullptr, &Interfaces[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmUninstallProtocolInterface(nullptr, &ProtocolP, &Interfaces[0]),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmUninstallProtocolInterface(&Forged, &ProtocolP, &Interfaces[0]),
            EFI_INVALID_PARAMETER);
  // Handle, protocol and interface pointer must all match. Here the first two do, but
  // Interfaces[1] was not installed on this handle.
  EXPECT_EQ(MmUninstallProtocolInterface(Handle, &ProtocolP, &Interfaces[1]), EFI_NOT_FOUND);
  EXPECT_EQ(MmUninstallProtocolInterface(Handle, &Unknown, &Interfaces[0]), EFI_NOT_FOUND);

  EXPECT_EQ(MmHandleProtocol(Handle, nullptr, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmHandleProtocol(Handle, &ProtocolP, nullptr), EFI_INVALID_PARAMETER);
  Interface = &Interface;
  EXPECT_EQ(MmHandleProtocol(&Forged, &ProtocolP, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Interface, nullptr);

  EXPECT_EQ(MmRegisterProtocolNotify(nullptr, Notify<0>, &Registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, Notify<0>, nullptr), EFI_INVALID_PARAMETER);
  Registration = &Forged;
  // A null function asks for cancellation of the registration passed in. A protocol without an
  // entry and a value that is no registration of the protocol both give EFI_NOT_FOUND.
  EXPECT_EQ(MmRegisterProtocolNotify(&Unknown, nullptr, &Registration), EFI_NOT_FOUND);
  EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Registration), EFI_NOT_FOUND);
  // A registration of another protocol is not one of this protocol's.
  Registration = RegisterNotify(&ProtocolQ, Notify<0>);
  EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Registration), EFI_NOT_FOUND);

  EXPECT_EQ(MmLocateHandle(AllHandles, nullptr, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  Size = sizeof(Buffer);
  // A null buffer is refused only together with a nonzero size; with size 0 it is a valid query
  // for the size needed, as LocateHandleReportsTheSizeItNeeds shows.
  EXPECT_EQ(MmLocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmLocateHandle(ByRegisterNotify, nullptr, nullptr, &Size, Buffer),
            EFI_INVALID_PARAMETER);
  // A search key must be a live registration before it is followed.
  EXPECT_EQ(MmLocateHandle(ByRegisterNotify, nullptr, &Forged, &Size, Buffer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmLocateHandle(ByProtocol, nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmLocateHandle(ByProtocol, &Unknown, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // The UEFI search types run from 0 to 2, so 3 is the first value past them.
  EXPECT_EQ(
      MmLocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &ProtocolP, nullptr, &Size, Buffer),
      EFI_INVALID_PARAMETER);

  EXPECT_EQ(MmLocateProtocol(nullptr, nullptr, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmLocateProtocol(&ProtocolP, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateInterface(&Unknown, nullptr, EFI_NOT_FOUND), nullptr);
  EXPECT_EQ(LocateInterface(&ProtocolP, &Forged, EFI_INVALID_PARAMETER), nullptr);

  // Nothing of the above changed the database.
  EXPECT_EQ(Locate(AllHandles, nullptr, nullptr), (std::vector<EFI_HANDLE>{Handle}));
  EXPECT_EQ(LocateInterface(&ProtocolP, nullptr), &Interfaces[0]);
}

// Size is reported in bytes for all matches, even when fewer fit. Three handles of 4 bytes make 12
// in every case below.
TEST_F(ProtocolDatabase, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE Handles[3];
  for (int Index = 0; Index < 3; Index++) {
    Handles[Index] = Install(&ProtocolP, &Interfaces[Index]);
  }
  // Its own address differs from every installed handle, so an untouched slot can be recognised.
  EFI_HANDLE Sentinel = &Sentinel;
  EFI_HANDLE Buffer[3] = {Sentinel, Sentinel, Sentinel};

  UINTN Size = 0;
  EXPECT_EQ(MmLocateHandle(ByProtocol, &ProtocolP, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);

  // Room for two of the three handles: both are written although the call fails, and the third
  // slot keeps the sentinel.
  Size = 8;
  EXPECT_EQ(MmLocateHandle(ByProtocol, &ProtocolP, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Buffer[0], Handles[0]);
  EXPECT_EQ(Buffer[1], Handles[1]);
  EXPECT_EQ(Buffer[2], Sentinel);

  // Only whole entries are written.
  Buffer[1] = Sentinel;
  // 7 bytes hold one whole handle and 3 spare bytes, so the second slot must not be written, not
  // even in part.
  Size = 7;
  EXPECT_EQ(MmLocateHandle(AllHandles, nullptr, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Buffer[1], Sentinel);

  Size = 12;
  EXPECT_EQ(MmLocateHandle(ByProtocol, &ProtocolP, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(Buffer, Buffer + 3),
            std::vector<EFI_HANDLE>(Handles, Handles + 3));
}

// After the manual linking the protocol's interfaces belong to Shared, Other and Shared again. The
// duplicate is not adjacent to the first entry, so comparing each handle with the one before would
// not be enough.
TEST_F(ProtocolDatabase, ByProtocolSearchReturnsAHandleOnce) {
  EFI_HANDLE Shared = Install(&ProtocolP, &Interfaces[0]);
  EFI_HANDLE Other = Install(&ProtocolP, &Interfaces[1]);
  // The services never put two interfaces of one protocol on a handle, but the
  // search must cope when a handle carries them: link a second one by hand.
  PROTOCOL_INTERFACE_RECORD Extra = {};
  auto *Owner = static_cast<HANDLE_RECORD *>(Shared);
  // The forward link points at the HandleLink member inside the interface record, and RECORD_OF
  // steps back from there to the start of the record. Shared carries one protocol so far, so the
  // first entry is the right one.
  auto *First = RECORD_OF(Owner->Protocols.ForwardLink, PROTOCOL_INTERFACE_RECORD, HandleLink);
  Extra = {PROTOCOL_INTERFACE_SIGNATURE, {}, Owner, {}, First->ProtocolEntry, &Interfaces[2]};
  InsertHeadList(&Owner->Protocols, &Extra.HandleLink);
  // Both links are needed: one puts the record on the handle, the other on the protocol's list
  // that the search walks.
  InsertTailList(&First->ProtocolEntry->Interfaces, &Extra.ByProtocolLink);

  EXPECT_EQ(Locate(ByProtocol, &ProtocolP, nullptr), (std::vector<EFI_HANDLE>{Shared, Other}));
  // Each request is a search of its own.
  EXPECT_EQ(Locate(ByProtocol, &ProtocolP, nullptr), (std::vector<EFI_HANDLE>{Shared, Other}));

  // Extra lives on the stack. Left linked, it would leave both lists pointing into a dead frame
  // when the core is torn down.
  RemoveEntryList(&Extra.HandleLink);
  RemoveEntryList(&Extra.ByProtocolLink);
}

// An installation calls the functions registered for its protocol, in the order they were
// registered. Interfaces that were there before a registration are not announced to it.
TEST_F(ProtocolDatabase, NotificationsRunInsideInstallationInRegistrationOrder) {
  // Registered before and after the first installation: neither is told of it.
  Install(&ProtocolP, &Interfaces[0]);
  RegisterNotify(&ProtocolP, Notify<1>);
  RegisterNotify(&ProtocolP, Notify<2>);
  RegisterNotify(&ProtocolQ, Notify<3>);
  EXPECT_TRUE(Notified.empty());
  // Registering a function again for the same protocol returns the existing registration instead
  // of adding one.
  EXPECT_EQ(RegisterNotify(&ProtocolP, Notify<1>), RegisterNotify(&ProtocolP, Notify<1>));

  EFI_HANDLE Handle = Install(&ProtocolP, &Interfaces[1]);
  // Two calls, although Notify<1> was registered three times; Notify<3> waits for the other
  // protocol. The assertion also guards the indexing below.
  ASSERT_EQ(Notified.size(), 2u);
  EXPECT_EQ(Notified[0].Function, 1);
  EXPECT_EQ(Notified[1].Function, 2);
  for (const Notification &Seen : Notified) {
    EXPECT_EQ(memcmp(&Seen.Protocol, &ProtocolP, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(Seen.Interface, &Interfaces[1]);
    EXPECT_EQ(Seen.Handle, Handle);
  }
}

// A registration keeps a position in the protocol's interface list, and each successful search
// with it moves on by one interface. It begins behind what is already installed, so Before is not
// reported through it.
TEST_F(ProtocolDatabase, RegistrationPositionsAdvanceWithLocatesAndMoveBackOnUninstall) {
  EFI_HANDLE Before = Install(&ProtocolP, &Interfaces[0]);
  VOID *Registration = RegisterNotify(&ProtocolP, Notify<0>);
  EFI_HANDLE H1 = Install(&ProtocolP, &Interfaces[1]);
  EFI_HANDLE H2 = Install(&ProtocolP, &Interfaces[2]);
  EFI_HANDLE H3 = Install(&ProtocolP, &Interfaces[3]);

  // A short buffer reports the size and does not move the position.
  UINTN Size = 0;
  EXPECT_EQ(MmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // One handle of 4 bytes, although three new ones wait: a search by registration reports one
  // handle per call.
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, Registration), (std::vector<EFI_HANDLE>{H1}));
  // MmLocateProtocol advances the same position as MmLocateHandle, so H1 is not repeated and the
  // interface of H2 comes next.
  EXPECT_EQ(LocateInterface(&ProtocolP, Registration), &Interfaces[2]);

  // The interface the registration stands on goes: it steps back to H1's.
  EXPECT_EQ(MmUninstallProtocolInterface(H2, &ProtocolP, &Interfaces[2]), EFI_SUCCESS);
  // H3 follows H1 now. Had the position stayed on the removed interface of H2, this search would
  // start from a record no longer in the list.
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, Registration), (std::vector<EFI_HANDLE>{H3}));
  // With everything reported the search gives EFI_NOT_FOUND, not success with an empty result.
  Locate(ByRegisterNotify, nullptr, Registration, EFI_NOT_FOUND);
  EXPECT_EQ(LocateInterface(&ProtocolP, Registration, EFI_NOT_FOUND), nullptr);

  // Back to the head when every reported interface is gone.
  EXPECT_EQ(MmUninstallProtocolInterface(H3, &ProtocolP, &Interfaces[3]), EFI_SUCCESS);
  EXPECT_EQ(MmUninstallProtocolInterface(H1, &ProtocolP, &Interfaces[1]), EFI_SUCCESS);
  // The position steps from H3 to H1, then to Before, and with this last removal to the list head,
  // so that Late counts as the next new interface.
  EXPECT_EQ(MmUninstallProtocolInterface(Before, &ProtocolP, &Interfaces[0]), EFI_SUCCESS);
  Locate(ByProtocol, &ProtocolP, nullptr, EFI_NOT_FOUND);
  EFI_HANDLE Late = Install(&ProtocolP, &Interfaces[4]);
  EXPECT_EQ(LocateInterface(&ProtocolP, Registration), &Interfaces[4]);
  EXPECT_EQ(Locate(AllHandles, nullptr, nullptr), (std::vector<EFI_HANDLE>{Late}));
}

// A handle lives as long as it carries at least one interface. Kept loses one protocol but still
// has ProtocolQ, whereas Freed loses its only one.
TEST_F(ProtocolDatabase, UninstallingTheLastInterfaceFreesTheHandle) {
  EFI_HANDLE Kept = Install(&ProtocolP, &Interfaces[0]);
  Install(&ProtocolQ, &Interfaces[1], Kept);
  EFI_HANDLE Freed = Install(&ProtocolP, &Interfaces[2]);

  EXPECT_EQ(MmUninstallProtocolInterface(Kept, &ProtocolP, &Interfaces[0]), EFI_SUCCESS);
  EXPECT_EQ(MmUninstallProtocolInterface(Freed, &ProtocolP, &Interfaces[2]), EFI_SUCCESS);
  EXPECT_EQ(Locate(AllHandles, nullptr, nullptr), (std::vector<EFI_HANDLE>{Kept}));

  // The old value is refused everywhere, without its freed memory being read.
  VOID *Interface = &Interface;
  EXPECT_EQ(MmHandleProtocol(Freed, &ProtocolP, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(MmUninstallProtocolInterface(Freed, &ProtocolP, &Interfaces[2]), EFI_INVALID_PARAMETER);
  EFI_HANDLE Stale = Freed;
  // A stale handle must give an error; it is neither revived nor replaced by a new handle.
  EXPECT_EQ(MmInstallProtocolInterface(&Stale, &ProtocolQ, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmHandleProtocol(Kept, &ProtocolQ, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Interfaces[1]);
}

// Null is a valid interface for protocols whose mere presence is the message. Lookups then succeed
// with a null result, and only the status separates this from a failed lookup.
TEST_F(ProtocolDatabase, EventProtocolsCarryANullInterface) {
  VOID *Registration = RegisterNotify(&ProtocolP, Notify<0>);
  EFI_HANDLE First = Install(&ProtocolP, nullptr);
  EFI_HANDLE Second = Install(&ProtocolP, nullptr);
  EXPECT_NE(First, Second);
  EXPECT_EQ(LocateInterface(&ProtocolP, nullptr), nullptr);
  EXPECT_EQ(LocateInterface(&ProtocolP, Registration), nullptr);
  ASSERT_EQ(Notified.size(), 2u);
  EXPECT_EQ(Notified[1].Interface, nullptr);
  // Both handles carry the same null pointer, so the handle decides which interface goes.
  EXPECT_EQ(MmUninstallProtocolInterface(First, &ProtocolP, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Locate(ByProtocol, &ProtocolP, nullptr), (std::vector<EFI_HANDLE>{Second}));
}

TEST_F(ProtocolDatabase, NotificationMayInstallAndLocateProtocols) {
  // The shape drivers use: on P, look P up and publish Q on the same handle,
  // whose own notification then runs nested.
  RegisterNotify(&ProtocolQ, Notify<2>);
  RegisterNotify(&ProtocolP, Notify<1>);
  VOID *Found = nullptr;
  Actions[1] = [&] {
    // The new interface can already be found while its own notification runs, so it has to be in
    // the database before the functions are called.
    Found = LocateInterface(&ProtocolP, nullptr);
    // The handle comes from the record just added, because the variable Handle below is not set
    // until the outer installation returns.
    Install(&ProtocolQ, &Interfaces[1], Notified.back().Handle);
  };
  EFI_HANDLE Handle = Install(&ProtocolP, &Interfaces[0]);
  EXPECT_EQ(Found, &Interfaces[0]);
  ASSERT_EQ(Notified.size(), 2u);
  EXPECT_EQ(Notified[1].Function, 2);
  EXPECT_EQ(Notified[1].Handle, Handle);
  VOID *Interface = nullptr;
  EXPECT_EQ(MmHandleProtocol(Handle, &ProtocolQ, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Interfaces[1]);
}

// The walk over the registrations must survive losing both the entry it stands on and the
// following one, and still reach the third.
TEST_F(ProtocolDatabase, NotificationCancellingItselfAndTheNextDuringTheWalk) {
  VOID *First = RegisterNotify(&ProtocolP, Notify<1>);
  VOID *Second = RegisterNotify(&ProtocolP, Notify<2>);
  RegisterNotify(&ProtocolP, Notify<3>);
  Actions[1] = [&] {
    EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &First), EFI_SUCCESS);
    EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Second), EFI_SUCCESS);
    // Cancelled registrations are gone at once for every service.
    EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Second), EFI_NOT_FOUND);
    // As a search key the cancelled value is an invalid argument, just like one that was never a
    // registration.
    EXPECT_EQ(LocateInterface(&ProtocolP, First, EFI_INVALID_PARAMETER), nullptr);
  };
  Install(&ProtocolP, &Interfaces[0]);
  ASSERT_EQ(Notified.size(), 2u);
  EXPECT_EQ(Notified[0].Function, 1);
  EXPECT_EQ(Notified[1].Function, 3);

  Notified.clear();
  // A second installation shows that the cancellation lasts. If Notify<1> ran again, its action
  // would also fail, because its registrations are already gone.
  Install(&ProtocolP, &Interfaces[1]);
  ASSERT_EQ(Notified.size(), 1u);
  EXPECT_EQ(Notified[0].Function, 3);
  // Registering a cancelled function again makes a new registration.
  VOID *Again = RegisterNotify(&ProtocolP, Notify<1>);
  // Success shows that the new registration is live, although the earlier one for the same
  // function was cancelled.
  EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Again), EFI_SUCCESS);
}

// The outer installation calls Notify<1>, which installs again. The nested walk calls Notify<1>
// and then Notify<2>, and the latter cancels both registrations while the outer walk still stands
// on the first.
TEST_F(ProtocolDatabase, NestedInstallationWhoseNotificationCancelsRegistrations) {
  VOID *Outer = RegisterNotify(&ProtocolP, Notify<1>);
  VOID *Inner = RegisterNotify(&ProtocolP, Notify<2>);
  // Lets only the first call install; without it Notify<1> would recurse with every nested
  // installation.
  bool Nested = false;
  Actions[1] = [&] {
    if (!Nested) {
      Nested = true;
      Install(&ProtocolP, &Interfaces[1]);
    }
  };
  // Runs in the nested walk: cancels both, the outer walk's current one too.
  Actions[2] = [&] {
    EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Outer), EFI_SUCCESS);
    EXPECT_EQ(MmRegisterProtocolNotify(&ProtocolP, nullptr, &Inner), EFI_SUCCESS);
  };
  Install(&ProtocolP, &Interfaces[0]);
  // The outer walk skips the registration cancelled under it.
  ASSERT_EQ(Notified.size(), 3u);
  EXPECT_EQ(Notified[0].Function, 1);
  EXPECT_EQ(Notified[0].Interface, &Interfaces[0]);
  EXPECT_EQ(Notified[1].Function, 1);
  EXPECT_EQ(Notified[1].Interface, &Interfaces[1]);
  EXPECT_EQ(Notified[2].Function, 2);
  EXPECT_EQ(Notified[2].Interface, &Interfaces[1]);
  // No registration is left, so the count stays at three.
  Install(&ProtocolP, &Interfaces[2]);
  EXPECT_EQ(Notified.size(), 3u);
}

TEST_F(ProtocolDatabase, ExhaustedPoolLeavesNothingHalfInstalled) {
  // An installation on a new handle takes two pool blocks once the protocol
  // entry exists (interface, then handle). Shifting the fill by one block
  // makes the last one fail once at the interface and once at the handle; in
  // the second case the interface's block must come back, so exactly one
  // block is left over the two runs.
  UINT32 BlocksLeft = 0;
  for (UINT32 Shift = 0; Shift < 2; Shift++) {
    SCOPED_TRACE(Shift);
    // The services take no context argument, so the calls below work on this environment while the
    // fixture's own core stays in the background.
    MmCoreEnvironment Small(1);
    VOID *Block = nullptr;
    if (Shift == 1) {
      ASSERT_EQ(Small.Mmst()->MmAllocatePool(EfiRuntimeServicesData, 1, &Block), EFI_SUCCESS);
    }
    std::vector<EFI_HANDLE> Installed;
    EFI_STATUS Status = EFI_SUCCESS;
    while (Status == EFI_SUCCESS) {
      EFI_HANDLE Handle = nullptr;
      Status = MmInstallProtocolInterface(&Handle, &ProtocolP, EFI_NATIVE_INTERFACE, nullptr);
      if (Status == EFI_SUCCESS) {
        Installed.push_back(Handle);
      }
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // At least one installation must have succeeded, otherwise the comparison of the lists would
    // prove nothing.
    ASSERT_FALSE(Installed.empty());
    // One slot more than needed, so a half-installed extra handle would show up as a difference in
    // the list.
    std::vector<EFI_HANDLE> All(Installed.size() + 1);
    UINTN Size = All.size() * sizeof(EFI_HANDLE);
    EXPECT_EQ(MmLocateHandle(AllHandles, nullptr, nullptr, &Size, All.data()), EFI_SUCCESS);
    All.resize(Size / sizeof(EFI_HANDLE));
    EXPECT_EQ(All, Installed);
    BlocksLeft += MmramExhaustion(Small.Mmst()).PoolBlocks();
  }
  // The run that fails at the interface leaves 0 blocks and the one that fails at the handle
  // leaves 1, in whichever order they come. A lost interface block would make the sum 0.
  EXPECT_EQ(BlocksLeft, 1u);
}

TEST_F(ProtocolDatabase, DependencyHelperReadsAnUnalignedGuid) {
  // The array is aligned to 4, so the GUID one byte in is certain to be misaligned for its 32-bit
  // first field.
  alignas(4) UINT8 Volume[1 + sizeof(EFI_GUID)] = {0x02};
  memcpy(Volume + 1, &ProtocolP, sizeof(EFI_GUID));
  const auto *InVolume = reinterpret_cast<const EFI_GUID *>(Volume + 1);
  EXPECT_FALSE(IsProtocolInstalled(InVolume));
  // Installed through the aligned global, so the helper must match the GUID by content and not by
  // address.
  Install(&ProtocolP, nullptr);
  EXPECT_TRUE(IsProtocolInstalled(InVolume));
  EXPECT_FALSE(IsProtocolInstalled(&Unknown));
}

} // namespace
