// Mapping memory in ahead of its first use.
#pragma once

#include <cstddef>

namespace kelvra {

// Asks the kernel to map in every whole page of [data, data + bytes) in one call, so that the
// first writes do not fault them in one at a time (where a page fault is expensive, in virtual
// machines, that can be most of the cost of filling fresh memory). Only advice: a kernel that does
// not know it (before 5.14) refuses, and the pages then fault in on first touch.
void populate_pages(void* data, size_t bytes) noexcept;

}  // namespace kelvra
