#pragma once
#include <cstdint>

namespace sim {

// Board time in femtoseconds: exact enough for 168 MHz cycles and baud-rate bit times,
// and 64 bits still cover about five hours of board time.
using Femtos = uint64_t;

constexpr Femtos kFsPerSecond = 1'000'000'000'000'000ULL;
constexpr Femtos kFsPerMilli = kFsPerSecond / 1000;
constexpr Femtos kFsPerMicro = kFsPerSecond / 1'000'000;

constexpr Femtos fsPerCycle(uint64_t hz) { return (kFsPerSecond + hz / 2) / hz; }
constexpr double toMillis(Femtos t) { return double(t) / double(kFsPerMilli); }
// A board time given in milliseconds (at least 0), to the nearest femtosecond.
constexpr Femtos fromMillis(double ms) { return Femtos(ms * double(kFsPerMilli) + 0.5); }

}  // namespace sim
