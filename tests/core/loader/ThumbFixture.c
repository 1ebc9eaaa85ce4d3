/* A driver as an outside toolchain builds it: a constant, pointers to it and
 * to a variable (HIGHLOW relocations in .data), and code that takes
 * addresses (MOVW/MOVT pairs with ARM_MOV32T relocations). */
static const char Greeting[] = "fixture greeting";
static int Counter;

const char *GreetingPointer = Greeting;
int *CounterPointer = &Counter;

__declspec(noinline) unsigned AddressOfCounter(void) {
  return (unsigned)&Counter;
}
__declspec(noinline) const char *AddressOfGreeting(void) {
  return Greeting;
}

unsigned FixtureEntry(void *ImageHandle, void *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  Counter++;
  return AddressOfCounter() + (unsigned)AddressOfGreeting() + (unsigned)*GreetingPointer;
}
