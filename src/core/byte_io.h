/*
 * Writes and reads fixed-width integers and doubles at a given byte offset, least significant byte
 * first, so layouts depend neither on host byte order nor on struct padding. Signed values go
 * through the unsigned type of the same width, keeping their two's-complement bits. Doubles go
 * through a bit_cast to a 64-bit pattern. Offsets are not checked here: the caller must leave room
 * for the whole width.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace rodirazid {

// Little-endian fields at explicit offsets. Every byte layout of the system (records, frames,
// payloads, queue file) is written and read with these, never by casting a struct.

inline void PutU8(std::span<std::uint8_t> out, std::size_t at, std::uint8_t v) { out[at] = v; }

// The casts keep only the low byte: 0x1234 writes 0x34 and then 0x12.
inline void PutU16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  // Byte i holds bits 8i to 8i+7, so 0x11223344 is written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// -1 becomes 0xFFFFFFFF and is written as FF FF FF FF.
inline void PutI32(std::span<std::uint8_t> out, std::size_t at, std::int32_t v) {
  PutU32(out, at, static_cast<std::uint32_t>(v));
}

inline void PutU64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void PutI64(std::span<std::uint8_t> out, std::size_t at, std::int64_t v) {
  PutU64(out, at, static_cast<std::uint64_t>(v));
}

// IEEE 754 binary64, little-endian.
inline void PutF64(std::span<std::uint8_t> out, std::size_t at, double v) {
  PutU64(out, at, std::bit_cast<std::uint64_t>(v));
}

inline std::uint8_t GetU8(std::span<const std::uint8_t> in, std::size_t at) { return in[at]; }

inline std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at) {
  // Both bytes are promoted to int before the shift, so the high byte keeps its bits until the
  // cast back to 16 bits.
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

inline std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  // The loop reads from the last byte down and shifts the value left each time, so the byte at
  // `at` ends up lowest.
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
  return v;
}

inline std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t at) {
  // From C++20 a value above INT32_MAX converts modulo 2^32, which gives back the signed value
  // PutI32 wrote.
  return static_cast<std::int32_t>(GetU32(in, at));
}

inline std::uint64_t GetU64(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + i];
  return v;
}

inline std::int64_t GetI64(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::int64_t>(GetU64(in, at));
}

inline double GetF64(std::span<const std::uint8_t> in, std::size_t at) {
  return std::bit_cast<double>(GetU64(in, at));
}

}  // namespace rodirazid
