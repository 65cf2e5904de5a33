// The reference-counted atomic cells through which threads signal each other: flags, the speech
// probability and the drain counters. Every cell is touched only with relaxed loads and stores (or
// relaxed increments): nothing else is published through them. Data travels through the channels
// and queues, which order themselves, and thread ends are ordered by joins.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace kelvra {

// A flag shared between threads: the capture session's running and callback-active flags, an
// output session's playing flag.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// A 32-bit float kept as its bits, so a plain 32-bit atomic store publishes it.
using ProbabilityCell = std::shared_ptr<std::atomic<uint32_t>>;
// Counts drain markers asked for and taken; wraps modulo 2^64.
using DrainCounter = std::shared_ptr<std::atomic<uint64_t>>;

inline SharedFlag new_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }
inline DrainCounter new_drain_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }
inline ProbabilityCell new_probability_cell() {
  return std::make_shared<std::atomic<uint32_t>>(std::bit_cast<uint32_t>(0.0f));
}
inline float load_probability(const ProbabilityCell& cell) {
  return std::bit_cast<float>(cell->load(std::memory_order_relaxed));
}
inline void store_probability(const ProbabilityCell& cell, float value) {
  cell->store(std::bit_cast<uint32_t>(value), std::memory_order_relaxed);
}

}  // namespace kelvra
