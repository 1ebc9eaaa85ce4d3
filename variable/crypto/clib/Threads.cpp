// The thread calls of libcrypto in Ostrel's own-code image, which has one
// thread and no system: locks have nothing to wait for, a once-routine runs
// on the first call, and thread-specific values are a few plain slots.
#include <stdint.h>

#include "variable/crypto/clib/ClibErrors.h"

namespace {

constexpr unsigned KEY_COUNT = 8;

struct KEY_SLOT {
  bool InUse;
  const void *Value;
};
constinit KEY_SLOT gKeys[KEY_COUNT] = {};

} // namespace

extern "C" {

int pthread_once(int *Once, void (*Routine)()) {
  if (*Once == 0) {
    *Once = 1;
    Routine();
  }
  return 0;
}

int pthread_key_create(unsigned *Key, void (*)(void *)) {
  for (unsigned Index = 0; Index < KEY_COUNT; Index++) {
    if (!gKeys[Index].InUse) {
      gKeys[Index] = {true, nullptr};
      *Key = Index;
      return 0;
    }
  }
  return Ostrel::Clib::CLIB_EAGAIN;
}

int pthread_key_delete(unsigned Key) {
  if (Key >= KEY_COUNT || !gKeys[Key].InUse) {
    return Ostrel::Clib::CLIB_EINVAL;
  }
  gKeys[Key] = {false, nullptr};
  return 0;
}

void *pthread_getspecific(unsigned Key) {
  return Key < KEY_COUNT && gKeys[Key].InUse ? const_cast<void *>(gKeys[Key].Value) : nullptr;
}

int pthread_setspecific(unsigned Key, const void *Value) {
  if (Key >= KEY_COUNT || !gKeys[Key].InUse) {
    return Ostrel::Clib::CLIB_EINVAL;
  }
  gKeys[Key].Value = Value;
  return 0;
}

unsigned long pthread_self() {
  return 1;
}

int pthread_rwlock_init(void *, const void *) {
  return 0;
}
int pthread_rwlock_destroy(void *) {
  return 0;
}
int pthread_rwlock_rdlock(void *) {
  return 0;
}
int pthread_rwlock_wrlock(void *) {
  return 0;
}
int pthread_rwlock_unlock(void *) {
  return 0;
}
}
