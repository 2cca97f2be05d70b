// Reads a fuzz input as a stream of small decisions. Every read succeeds: an
// exhausted input gives zeros, so any prefix of an input is itself a valid
// input, which keeps minimised crash inputs short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace speckwell::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Bool() { return (U8() & 1) != 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(U8()) << (8 * i);
    return v;
  }
  uint64_t U64() { return uint64_t(U32()) | (uint64_t(U32()) << 32); }
  int32_t I32() { return static_cast<int32_t>(U32()); }

  // A 32-bit integer, often one of the values where arithmetic breaks.
  int32_t EdgyI32() {
    // clang-format off
    static constexpr int32_t kEdges[] = {
        0, 1, -1, 2, -2, 3, 7, 8, 64, 65, 255, 256, 0x10000, -0x10000, 0x7FFF, 0x8000,
        5898240, -5898240, 17694719, 2147418112, -2147418112, 0xA0000, 0x40000,
        std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max() - 1, std::numeric_limits<int32_t>::min() + 1,
        1 << 24, -(1 << 24), (1 << 24) + 1, 1 << 30, -(1 << 30), 46341, -46341,
    };
    // clang-format on
    const uint8_t pick = U8();
    if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
    if (pick < 128) return static_cast<int32_t>(static_cast<int8_t>(U8()));  // small, either sign
    return I32();
  }

  uint32_t EdgyU32() {
    static constexpr uint32_t kEdges[] = {
        0, 1, 2, 3, 65, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu, 0xFFFFFFFEu, 1u << 16,
    };
    const uint8_t pick = U8();
    if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
    if (pick < 128) return U8();
    return U32();
  }

  // A double, often NaN, an infinity, a subnormal or an extreme.
  double EdgyDouble() {
    // clang-format off
    static constexpr double kEdges[] = {
        0.0, -0.0, 1.0, -1.0, 10.0, 25.0, 50.0, 100.0, 1000.0, 33.3, 1e-300, -1e-300, 5e-324,
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::signaling_NaN(), 3.4028235677973366e38, 3.402823669209385e38,
        2147483648.0, -2147483649.0, 1e20, -1e20,
    };
    // clang-format on
    const uint8_t pick = U8();
    if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
    if (pick < 128) return static_cast<double>(static_cast<int8_t>(U8()));
    const uint64_t bits = U64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A small deterministic generator for pixel contents, so that the input's
// bytes go into decisions rather than into pixels.
class PixelNoise {
 public:
  explicit PixelNoise(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
  uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<uint8_t>(state_ >> 7);
  }

 private:
  uint32_t state_;
};

}  // namespace speckwell::fuzz
