// Pixel storage for the kernels' walks that ends exactly at an inaccessible
// page, so that reading or writing one byte past the last row faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/host_interface.h"

namespace speckwell::test {

// Rows are `width + pad` pixels apart; bottom_up stores row 0 last (negative
// bytes per row).
class GuardedLayer {
 public:
  GuardedLayer(int32_t width, int32_t height, int32_t pad, bool bottom_up);
  ~GuardedLayer();
  GuardedLayer(const GuardedLayer&) = delete;
  GuardedLayer& operator=(const GuardedLayer&) = delete;

  bool ok() const { return base_ != nullptr; }
  Layer8& layer() { return layer_; }
  size_t size() const { return bytes_; }
  // The storage, from its lowest address.
  std::vector<unsigned char> Contents() const;
  // The whole storage from `bytes` (size() of them) or pixels (size() / 4).
  void Fill(const std::vector<unsigned char>& bytes);
  void Fill(const std::vector<Pixel8>& pixels);

 private:
  unsigned char* base_ = nullptr;
  size_t span_ = 0;
  size_t bytes_ = 0;
  unsigned char* start_ = nullptr;
  Layer8 layer_{};
};

// Where two storages of rows `row_bytes` apart first differ, as storage row,
// pixel and byte with both values; empty when they are equal.
std::string FirstDifference(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b, size_t row_bytes);

}  // namespace speckwell::test
