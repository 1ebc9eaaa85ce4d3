/*
 * Checks registration, removal and dispatch of MMI handlers, for handlers tied to a GUID and for
 * root handlers, which have none. A single handler function is registered again and again; it logs
 * the handle it was called with and then runs the script stored under that handle. Tests compare
 * this log and the dispatch result with what they expect, then look at the registry's own lists to
 * see which records are left. Scripts may themselves register, unregister or dispatch, which
 * covers changes made to a list while it is being walked. The log and scripts are globals and have
 * to be cleared between environments.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "base/LinkedList.h"
#include "core/services/CoreServices.h"
#include "core/services/MmiRegistry.h"
#include "tests/support/MmCoreEnvironment.h"

using namespace Halvard;

namespace {

// The two differ only in Data2, so tests can tell type records apart by that field.
constexpr EFI_GUID GuidA = {0x1A2B3C4D, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID GuidB = {0x1A2B3C4D, 0x0002, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// Every test handler is this one function: what it does depends on the
// DispatchHandle it receives, so each registration has its own script.
std::vector<EFI_HANDLE> Calls;
std::map<EFI_HANDLE, std::function<EFI_STATUS()>> Scripts;
const VOID *SeenContext;
VOID *SeenBuffer;
UINTN *SeenSize;

EFI_STATUS ScriptedHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                           UINTN *CommBufferSize) {
  Calls.push_back(DispatchHandle);
  SeenContext = Context;
  SeenBuffer = CommBuffer;
  SeenSize = CommBufferSize;
  // A script may add further scripts while it runs, since inserting into a std::map leaves
  // existing iterators and elements in place. A handle without a script counts as a handler that
  // declines.
  auto Script = Scripts.find(DispatchHandle);
  return Script == Scripts.end() ? EFI_UNSUPPORTED : Script->second();
}

class MmiRegistry : public ::testing::Test {
protected:
  MmiRegistry() {
    // These globals outlive the fixture, and a later environment may hand out the same addresses
    // as handles, which would then pick up an old script.
    Calls.clear();
    Scripts.clear();
  }

  // The script is stored after registration because the handle it is filed under is not known
  // earlier. For the same reason, scripts that use their own handle capture the variable by
  // reference and read it only when dispatched.
  EFI_HANDLE Register(const EFI_GUID *Type, std::function<EFI_STATUS()> Script) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(MmiHandlerRegister(ScriptedHandler, Type, &Handle), EFI_SUCCESS);
    Scripts[Handle] = std::move(Script);
    return Handle;
  }
  EFI_HANDLE Returning(const EFI_GUID *Type, EFI_STATUS Status) {
    return Register(Type, [Status] { return Status; });
  }

  // A handle is the address of its handler record, so the list can be compared directly with
  // handles from registration, in list order.
  static std::vector<EFI_HANDLE> Handlers(LIST_ENTRY *Head) {
    std::vector<EFI_HANDLE> Out;
    for (MMI_HANDLER_RECORD &Record : LIST_RECORDS(Head, MMI_HANDLER_RECORD, Link)) {
      Out.push_back(&Record);
    }
    return Out;
  }
  static std::vector<MMI_TYPE_RECORD *> Types() {
    std::vector<MMI_TYPE_RECORD *> Out;
    for (MMI_TYPE_RECORD &Record : LIST_RECORDS(&MmiTypeList, MMI_TYPE_RECORD, AllTypesLink)) {
      Out.push_back(&Record);
    }
    return Out;
  }

  MmCoreEnvironment Core;
};

// Returns holds the handlers' statuses in registration order; HandlersRun says how many of them,
// counted from the first, are expected to be called.
struct DispatchCase {
  const char *Name;
  bool Root;
  std::vector<EFI_STATUS> Returns;
  EFI_STATUS Expected;
  size_t HandlersRun;
};

TEST_F(MmiRegistry, DispatchFollowsTheStatusTable) {
  // In a GUID dispatch, success or interrupt pending ends the walk at once; a root dispatch goes
  // on past both. In either kind a success, or a quiesced status counted as one, outweighs later
  // errors: root {success, denied} gives success after two calls. Without a success, the last
  // status is the result, so GUID {denied, unsupported} gives unsupported.
  const DispatchCase Cases[] = {
      {"guid: error then success", false, {EFI_UNSUPPORTED, EFI_SUCCESS}, EFI_SUCCESS, 2},
      {"guid: success ends it", false, {EFI_SUCCESS, EFI_UNSUPPORTED}, EFI_SUCCESS, 1},
      {"guid: all pending",
       false,
       {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_WARN_INTERRUPT_SOURCE_PENDING},
       EFI_WARN_INTERRUPT_SOURCE_PENDING,
       2},
      {"guid: quiesced counts as success",
       false,
       {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_ACCESS_DENIED},
       EFI_SUCCESS,
       2},
      {"guid: interrupt pending ends it",
       false,
       {EFI_INTERRUPT_PENDING, EFI_SUCCESS},
       EFI_INTERRUPT_PENDING,
       1},
      {"guid: last error wins", false, {EFI_ACCESS_DENIED, EFI_UNSUPPORTED}, EFI_UNSUPPORTED, 2},
      {"root: success then denied", true, {EFI_SUCCESS, EFI_ACCESS_DENIED}, EFI_SUCCESS, 2},
      {"root: interrupt pending goes on",
       true,
       {EFI_INTERRUPT_PENDING, EFI_UNSUPPORTED},
       EFI_UNSUPPORTED,
       2},
      {"root: last is interrupt pending",
       true,
       {EFI_ACCESS_DENIED, EFI_INTERRUPT_PENDING},
       EFI_INTERRUPT_PENDING,
       2},
      {"root: quiesced", true, {EFI_WARN_INTERRUPT_SOURCE_QUIESCED}, EFI_SUCCESS, 1},
      {"root: none registered", true, {}, EFI_NOT_FOUND, 0},
  };
  for (const DispatchCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new environment for each row, as handlers left from the previous row would run as well and
    // upset the call log.
    MmCoreEnvironment Fresh;
    Calls.clear();
    Scripts.clear();
    // Handlers of the other kind must never run.
    Returning(Case.Root ? &GuidA : nullptr, EFI_SUCCESS);
    std::vector<EFI_HANDLE> Registered;
    for (EFI_STATUS Status : Case.Returns) {
      Registered.push_back(Returning(Case.Root ? nullptr : &GuidA, Status));
    }
    UINT8 Context = 0;
    UINT8 Buffer[4] = {};
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(MmiManage(Case.Root ? nullptr : &GuidA, &Context, Buffer, &Size), Case.Expected);
    // Keeps only the handlers that should have run, so the comparison checks number and order of
    // calls, and that the handler of the other kind stayed out.
    Registered.resize(Case.HandlersRun);
    EXPECT_EQ(Calls, Registered);
    // When nothing ran, the Seen variables still hold values from an earlier row, so they are not
    // compared.
    if (!Calls.empty()) {
      EXPECT_EQ(SeenContext, &Context);
      EXPECT_EQ(SeenBuffer, Buffer);
      EXPECT_EQ(SeenSize, &Size);
    }
  }
}

// Neither a handler for another GUID nor a root handler stands in for a GUID nobody registered.
TEST_F(MmiRegistry, GuidWithoutHandlersIsNotFound) {
  Returning(&GuidA, EFI_SUCCESS);
  Returning(nullptr, EFI_SUCCESS);
  EXPECT_EQ(MmiManage(&GuidB, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(Calls.empty());
}

TEST_F(MmiRegistry, OneFunctionRegisteredTwiceRunsTwiceWithItsOwnRecords) {
  // The first registration returns an error so that the walk goes on to the second; a success
  // would have ended it after one call.
  EFI_HANDLE First = Returning(&GuidA, EFI_ACCESS_DENIED);
  EFI_HANDLE Second = Returning(&GuidA, EFI_SUCCESS);
  ASSERT_NE(First, Second);
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Calls, (std::vector<EFI_HANDLE>{First, Second}));
  // Both registrations share one type record.
  ASSERT_EQ(Types().size(), 1u);
  EXPECT_EQ(static_cast<MMI_HANDLER_RECORD *>(First)->TypeRecord, Types()[0]);
  EXPECT_EQ(static_cast<MMI_HANDLER_RECORD *>(Second)->TypeRecord, Types()[0]);
}

TEST_F(MmiRegistry, RegistrationArgumentsAreChecked) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(MmiHandlerRegister(nullptr, &GuidA, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmiHandlerRegister(ScriptedHandler, &GuidA, nullptr), EFI_INVALID_PARAMETER);
  // A refused call must not leave behind a type record for GuidA, which would be a type without
  // handlers.
  EXPECT_TRUE(Types().empty());
  EXPECT_TRUE(IsListEmpty(&RootHandlerList));
}

TEST_F(MmiRegistry, LastUnregistrationRemovesTheTypeAndReRegistrationAppendsAFreshOne) {
  EFI_HANDLE A = Returning(&GuidA, EFI_SUCCESS);
  Returning(&GuidB, EFI_SUCCESS);
  ASSERT_EQ(Types().size(), 2u);
  EXPECT_EQ(Types()[0]->Signature, MMI_TYPE_SIGNATURE);

  EXPECT_EQ(MmiHandlerUnRegister(A), EFI_SUCCESS);
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  // GuidA's type record goes with its last handler, so GuidB moves to the front. Registering GuidA
  // again appends a new record behind it, at index 1, and does not restore the old place.
  ASSERT_EQ(Types().size(), 1u);
  EXPECT_EQ(Types()[0]->HandlerType.Data2, GuidB.Data2);

  EFI_HANDLE Again = Returning(&GuidA, EFI_SUCCESS);
  ASSERT_EQ(Types().size(), 2u);
  EXPECT_EQ(Types()[1]->HandlerType.Data2, GuidA.Data2);
  EXPECT_EQ(Handlers(&Types()[1]->Handlers), (std::vector<EFI_HANDLE>{Again}));
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(MmiRegistry, ForeignAndStaleHandlesAreRefusedAndChangeNothing) {
  EFI_HANDLE Live = Returning(&GuidA, EFI_SUCCESS);
  EFI_HANDLE Root = Returning(nullptr, EFI_SUCCESS);

  // The handle must be recognised by finding its address among the registered records. Trusting
  // the signature alone would accept Forged, and unlinking it would go through null pointers.
  UINT32 NotARecord[8] = {0x64636261};
  // Signed like a record, but not one of ours: its links must not be followed.
  MMI_HANDLER_RECORD Forged = {MMI_HANDLER_SIGNATURE, {nullptr, nullptr}, ScriptedHandler, nullptr};
  EXPECT_EQ(MmiHandlerUnRegister(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmiHandlerUnRegister(NotARecord), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmiHandlerUnRegister(&Forged), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NotARecord[0], 0x64636261u);

  // A freed record is refused without its memory being read.
  EXPECT_EQ(MmiHandlerUnRegister(Root), EFI_SUCCESS);
  EXPECT_EQ(MmiHandlerUnRegister(Root), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Types().size(), 1u);
  EXPECT_EQ(Handlers(&Types()[0]->Handlers), (std::vector<EFI_HANDLE>{Live}));
  EXPECT_TRUE(IsListEmpty(&RootHandlerList));
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(MmiRegistry, ExhaustedPoolLeavesNothingHalfRegistered) {
  // A typed registration takes two pool blocks (handler, then type record),
  // a root one takes one. Shifting the fill by one block makes the last typed
  // registration fail once at the handler and once at the type record; in the
  // second case the handler's block must come back, so exactly one root
  // registration fits afterwards over the two runs.
  UINT32 RootsThatFit = 0;
  for (UINT32 Shift = 0; Shift < 2; Shift++) {
    SCOPED_TRACE(Shift);
    MmCoreEnvironment Small(1);
    VOID *Filler = nullptr;
    if (Shift == 1) {
      ASSERT_EQ(Small.Mmst()->MmAllocatePool(EfiRuntimeServicesData, 1, &Filler), EFI_SUCCESS);
    }
    UINT32 Registered = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    while (Status == EFI_SUCCESS) {
      EFI_GUID Type = GuidA;
      // A new GUID for each attempt makes each one need a type record of its own. Reusing a GUID
      // would share the record and take only the handler's block.
      Type.Data1 = Registered;
      EFI_HANDLE Handle = nullptr;
      Status = MmiHandlerRegister(ScriptedHandler, &Type, &Handle);
      // Counts successes only, so when the loop ends Registered is also the Data1 of the attempt
      // that failed. The lookup of Failed below relies on this.
      Registered += Status == EFI_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    ASSERT_GT(Registered, 0u);
    ASSERT_EQ(Types().size(), Registered);
    for (MMI_TYPE_RECORD *Type : Types()) {
      EXPECT_EQ(Handlers(&Type->Handlers).size(), 1u);
    }
    EFI_GUID Failed = GuidA;
    Failed.Data1 = Registered;
    EXPECT_EQ(MmiManage(&Failed, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
    EFI_HANDLE Root = nullptr;
    // Fills whatever blocks are left. A run that failed at the handler has none; one that failed
    // at the type record has the returned handler block. The count is kept over both runs because
    // it does not matter which shift gives which failure.
    while (MmiHandlerRegister(ScriptedHandler, nullptr, &Root) == EFI_SUCCESS) {
      RootsThatFit++;
    }
  }
  EXPECT_EQ(RootsThatFit, 1u);
}

// Unregistration while dispatch goes on: the walk must not step on a freed
// record (AddressSanitizer watches the pool), removed records must not run,
// and their memory is given back once the outermost dispatch returns.
TEST_F(MmiRegistry, HandlerUnregisteringItselfAndTheNextRecordInAGuidDispatch) {
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  // First removes the record the walk stands on and the one it would go to next. The walk must
  // still get from there to Third, and Second's success must not appear in the result.
  First = Register(&GuidA, [&] {
    EXPECT_EQ(MmiHandlerUnRegister(First), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(Second), EFI_SUCCESS);
    // Already gone: no second removal.
    EXPECT_EQ(MmiHandlerUnRegister(Second), EFI_INVALID_PARAMETER);
    return EFI_ACCESS_DENIED;
  });
  Second = Returning(&GuidA, EFI_SUCCESS);
  EFI_HANDLE Third = Returning(&GuidA, EFI_WARN_INTERRUPT_SOURCE_PENDING);

  // Third's pending status replaces First's access denied, as the last status wins when no handler
  // succeeded. The type record stays because Third still uses it.
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_WARN_INTERRUPT_SOURCE_PENDING);
  EXPECT_EQ(Calls, (std::vector<EFI_HANDLE>{First, Third}));
  ASSERT_EQ(Types().size(), 1u);
  EXPECT_EQ(Handlers(&Types()[0]->Handlers), (std::vector<EFI_HANDLE>{Third}));
}

TEST_F(MmiRegistry, HandlerRemovingItselfAndEndingTheDispatchLeavesTheGuidUnhandled) {
  EFI_HANDLE Lock = nullptr;
  // A handler that removes itself still has its status counted: this success ends the first
  // dispatch, though no handler is left by then. The second dispatch finds the GUID unhandled,
  // which shows that the type record was dropped with its only handler.
  Lock = Register(&GuidA, [&] {
    EXPECT_EQ(MmiHandlerUnRegister(Lock), EFI_SUCCESS);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(Types().empty());
  EXPECT_EQ(Calls.size(), 1u);
}

TEST_F(MmiRegistry, RootHandlerUnregisteringItselfAndOthers) {
  EFI_HANDLE Before = Returning(nullptr, EFI_ACCESS_DENIED);
  EFI_HANDLE Sweeper = nullptr;
  EFI_HANDLE Next = nullptr;
  EFI_HANDLE Last = nullptr;
  // Removes one record the walk has passed, the one it stands on and the one just ahead. Before
  // has already run and stays in the call log; Next must not run.
  Sweeper = Register(nullptr, [&] {
    EXPECT_EQ(MmiHandlerUnRegister(Before), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(Sweeper), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(Next), EFI_SUCCESS);
    return EFI_UNSUPPORTED;
  });
  Next = Returning(nullptr, EFI_SUCCESS);
  Last = Returning(nullptr, EFI_ACCESS_DENIED);

  // Only the handlers still registered ran after the sweep; none succeeded,
  // so the last one's status is the result.
  EXPECT_EQ(MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Calls, (std::vector<EFI_HANDLE>{Before, Sweeper, Last}));
  EXPECT_EQ(Handlers(&RootHandlerList), (std::vector<EFI_HANDLE>{Last}));
}

TEST_F(MmiRegistry, NestedGuidDispatchThatEmptiesItsTypeAndTheRootList) {
  EFI_HANDLE Root = nullptr;
  EFI_HANDLE Guid1 = nullptr;
  EFI_HANDLE Guid2 = nullptr;
  EFI_HANDLE OtherRoot = nullptr;
  EFI_HANDLE Replacement = nullptr;
  // Runs in the outer root dispatch and starts three GUID dispatches within it. The first one
  // removes this very record, yet the script is still running and the outer walk has still to move
  // on from it, so its memory must last until the outer dispatch ends.
  Root = Register(nullptr, [&] {
    EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_ACCESS_DENIED);
    // Every handler of the GUID went during the nested dispatch.
    EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
    // A registration now gets a fresh type record.
    Replacement = Returning(&GuidA, EFI_SUCCESS);
    EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
    return EFI_SUCCESS;
  });
  OtherRoot = Returning(nullptr, EFI_UNSUPPORTED);
  // Empties both its own GUID's list and the root list that the outer dispatch is walking. Guid2
  // is removed before its turn, so this error is the nested dispatch's result.
  Guid1 = Register(&GuidA, [&] {
    EXPECT_EQ(MmiHandlerUnRegister(Guid1), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(Guid2), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(Root), EFI_SUCCESS);
    EXPECT_EQ(MmiHandlerUnRegister(OtherRoot), EFI_SUCCESS);
    return EFI_ACCESS_DENIED;
  });
  Guid2 = Returning(&GuidA, EFI_SUCCESS);

  // Success comes from Root, although it was unregistered while running. OtherRoot was removed
  // before the outer walk reached it and is missing from the log. Replacement is the only record
  // left, so a second root dispatch finds nothing.
  EXPECT_EQ(MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Calls, (std::vector<EFI_HANDLE>{Root, Guid1, Replacement}));
  EXPECT_TRUE(IsListEmpty(&RootHandlerList));
  ASSERT_EQ(Types().size(), 1u);
  EXPECT_EQ(Handlers(&Types()[0]->Handlers), (std::vector<EFI_HANDLE>{Replacement}));
  EXPECT_EQ(MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST_F(MmiRegistry, HandlerRegisteredDuringDispatchRunsInIt) {
  EFI_HANDLE Late = nullptr;
  EFI_HANDLE Adder = Register(&GuidA, [&] {
    // The new record goes to the tail of the list being walked. Adder returns an error, so the
    // walk goes on and reaches Late, whose success is the result; a walk that fixed its end
    // beforehand would give unsupported.
    Late = Returning(&GuidA, EFI_SUCCESS);
    return EFI_UNSUPPORTED;
  });
  EXPECT_EQ(MmiManage(&GuidA, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Calls, (std::vector<EFI_HANDLE>{Adder, Late}));
}

} // namespace
