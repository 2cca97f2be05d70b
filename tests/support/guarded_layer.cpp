/*
 * Maps anonymous memory whose last page is made inaccessible and places the pixel bytes directly
 * below that page, so an overrun faults at once. The constructor settles the layout, and copying
 * in or out works on storage order, padding included, whichever way the rows run. The destructor
 * unmaps the whole span.
 */
#include "support/guarded_layer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace speckwell::test {

GuardedLayer::GuardedLayer(int32_t width, int32_t height, int32_t pad, bool bottom_up) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t stride = static_cast<size_t>(width + pad) * 4;
  bytes_ = stride * static_cast<size_t>(height);
  // Rounds up to whole pages and adds the guard: with 4096-byte pages, 144 bytes give 8192, and
  // the pixels start at offset 3952.
  span_ = (bytes_ + page - 1) / page * page + page;
  void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // bytes_ is already set here while start_ stays null, so check ok() before touching the storage.
  if (base == MAP_FAILED) return;
  base_ = static_cast<unsigned char*>(base);
  mprotect(base_ + span_ - page, page, PROT_NONE);
  start_ = base_ + (span_ - page - bytes_);
  layer_.width = width;
  layer_.height = height;
  layer_.row_bytes = static_cast<int32_t>(bottom_up ? -static_cast<int64_t>(stride)
                                                    : static_cast<int64_t>(stride));
  layer_.data =
      reinterpret_cast<Pixel8*>(bottom_up && height > 0 ? start_ + stride * (height - 1) : start_);
}

GuardedLayer::~GuardedLayer() {
  if (base_ != nullptr) munmap(base_, span_);
}

std::vector<unsigned char> GuardedLayer::Contents() const {
  return std::vector<unsigned char>(start_, start_ + bytes_);
}

void GuardedLayer::Fill(const std::vector<unsigned char>& bytes) {
  if (bytes_ != 0) std::memcpy(start_, bytes.data(), bytes_);  // an empty layer may have no pixels
}

void GuardedLayer::Fill(const std::vector<Pixel8>& pixels) {
  if (bytes_ != 0) std::memcpy(start_, pixels.data(), bytes_);
}

std::string FirstDifference(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b, size_t row_bytes) {
  if (a.size() != b.size()) return "sizes differ";
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      // With 48-byte rows, index 53 is row 1, pixel 1, byte 1.
      const size_t row = i / row_bytes, col = (i % row_bytes) / 4;
      return "storage row " + std::to_string(row) + " pixel " + std::to_string(col) + " byte " +
             std::to_string(i % 4) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    }
  }
  return "";
}

}  // namespace speckwell::test
