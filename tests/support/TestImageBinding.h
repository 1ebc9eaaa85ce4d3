// The image binding for tests: what the host platform does for the loaded
// images, with the native entries chosen by the test.
//
// ImageBindingCallEntry reads the IMAGE_DESCRIPTOR at the loaded entry point
// (bit 0 masked), checks that the loader relocated it to where it runs, and
// calls the entry bound to the descriptor's name. ImageBindingCheckImage does
// the same check for the core's own image. A descriptor that does not match,
// or a name nothing is bound to, gives EFI_LOAD_ERROR. While no binding is
// installed, every call gives EFI_LOAD_ERROR.
//
//   TestImageBinding Binding;
//   Binding.Bind("Quillon", Quillon::CpuDriverEntry);
//   Binding.Bind("Pellin", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) { ... });
//   ... dispatch ...
//   EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Quillon", "Pellin"}));
//
// A binding installs itself for its lifetime and puts back the one it
// replaced. The definitions of the two seam functions are weak, so a program
// that links the platform's binding gets that one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MmSystemTable.h"

class TestImageBinding {
public:
  using Entry = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *Mmst)>;

  TestImageBinding();
  ~TestImageBinding();
  TestImageBinding(const TestImageBinding &) = delete;
  TestImageBinding &operator=(const TestImageBinding &) = delete;

  void Bind(const std::string &Name, Entry Native);
  bool Bound(const std::string &Name) const;

  // Names of the images whose entries were called, in call order.
  std::vector<std::string> Started() const;
  // Names of the images ImageBindingCheckImage accepted, in order.
  std::vector<std::string> Checked() const;
  // One line per refused call or check, saying why.
  std::vector<std::string> Refusals() const;
  // The run-time address of each started image's descriptor, by name.
  std::map<std::string, UINT32> DescriptorAddresses() const;

  // The seam functions land here.
  EFI_STATUS CallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                       EFI_MM_SYSTEM_TABLE *Mmst);
  EFI_STATUS CheckImage(EFI_PHYSICAL_ADDRESS EntryPoint);

private:
  // The descriptor's name when it holds its own address; empty otherwise
  // (a refusal is recorded).
  std::string CheckedName(EFI_PHYSICAL_ADDRESS EntryPoint, const char *What);

  mutable std::mutex Lock;
  std::map<std::string, Entry> Entries;
  std::vector<std::string> StartOrder;
  std::vector<std::string> CheckOrder;
  std::vector<std::string> Refused;
  std::map<std::string, UINT32> Addresses;
  TestImageBinding *Previous;
};
