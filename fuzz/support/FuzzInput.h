// The bytes of one fuzz input, taken from the front: numbers, byte runs and
// the framed steps of the targets that replay a sequence. Once the input is
// used up every read yields zeroes and empty runs, so a target never has to
// check; Done() says when to stop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class FuzzInput {
public:
  FuzzInput(const uint8_t *Data, size_t Size) : Bytes(Data, Size) {}

  bool Done() const { return Bytes.empty(); }
  size_t Left() const { return Bytes.size(); }

  template <typename T>
  T Take() {
    T Value{};
    const size_t Count = std::min(sizeof(T), Bytes.size());
    std::copy_n(Bytes.begin(), Count, reinterpret_cast<uint8_t *>(&Value));
    Bytes = Bytes.subspan(Count);
    return Value;
  }

  std::span<const uint8_t> TakeBytes(size_t Count) {
    const std::span<const uint8_t> Run = Bytes.first(std::min(Count, Bytes.size()));
    Bytes = Bytes.subspan(Run.size());
    return Run;
  }
  std::span<const uint8_t> Rest() { return TakeBytes(Bytes.size()); }

  // One step of a sequence: a kind byte, a 16-bit little-endian length and
  // that many bytes (fewer at the end of the input).
  struct Step {
    uint8_t Kind;
    std::span<const uint8_t> Body;
  };
  Step TakeStep() {
    const auto Kind = Take<uint8_t>();
    const auto Length = Take<uint16_t>();
    return {Kind, TakeBytes(Length)};
  }

private:
  std::span<const uint8_t> Bytes;
};

// The other side of TakeStep, for the seeds.
inline void AppendStep(std::vector<uint8_t> &Input, uint8_t Kind, std::span<const uint8_t> Body) {
  Input.push_back(Kind);
  Input.push_back(static_cast<uint8_t>(Body.size()));
  Input.push_back(static_cast<uint8_t>(Body.size() >> 8));
  Input.insert(Input.end(), Body.begin(), Body.end());
}
