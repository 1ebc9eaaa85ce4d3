// qsort for libcrypto's sorted stacks in Ostrel's own-code image: a heap
// sort, which needs no memory and no recursion whatever the input.
#include <stddef.h>

namespace {

using COMPARE = int (*)(const void *, const void *);

void SwapElements(unsigned char *A, unsigned char *B, size_t Size) {
  for (size_t Index = 0; Index < Size; Index++) {
    const unsigned char Byte = A[Index];
    A[Index] = B[Index];
    B[Index] = Byte;
  }
}

// Moves element Root down the heap of the first Count elements.
void SiftDown(unsigned char *Base, size_t Root, size_t Count, size_t Size, COMPARE Compare) {
  for (;;) {
    size_t Largest = Root;
    const size_t Left = 2 * Root + 1;
    const size_t Right = Left + 1;
    if (Left < Count && Compare(Base + Left * Size, Base + Largest * Size) > 0) {
      Largest = Left;
    }
    if (Right < Count && Compare(Base + Right * Size, Base + Largest * Size) > 0) {
      Largest = Right;
    }
    if (Largest == Root) {
      return;
    }
    SwapElements(Base + Root * Size, Base + Largest * Size, Size);
    Root = Largest;
  }
}

} // namespace

extern "C" void qsort(void *Elements, size_t Count, size_t Size, COMPARE Compare) {
  auto *Base = static_cast<unsigned char *>(Elements);
  for (size_t Root = Count / 2; Root-- > 0;) {
    SiftDown(Base, Root, Count, Size, Compare);
  }
  for (size_t End = Count; End > 1; End--) {
    SwapElements(Base, Base + (End - 1) * Size, Size);
    SiftDown(Base, 0, End - 1, Size, Compare);
  }
}
