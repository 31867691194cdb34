// RaiseScErrorFallback: the secure-connection failures of the buffers in this
// folder (invalid input arguments, not enough data, a position beyond the
// size), each with its one-byte code and fixed text.
//
// The secure-connection exception class belongs to the key and certificate
// library below this one. Until this folder links it, these failures are
// ECRError carrying the same code and the same text, and every raise goes
// through this one function so that the switch is one edit.
#pragma once

#include <cstdint>

namespace jvo::sc_fallback {

constexpr uint8_t InvalidInputArgs = 2;    // "Invalid input arguments"
constexpr uint8_t NotEnoughData = 49;      // "There is no enough data to read"
constexpr uint8_t PositionMoreSize = 251;  // "Position can not be more than Size"

[[noreturn]] void RaiseScErrorFallback(uint8_t code);

}  // namespace jvo::sc_fallback
