// ClearVectorRegisters: zeroes the SIMD registers of the calling thread
// (xmm0-15, their ymm upper halves and, with AVX-512, zmm0-31).
//
// Why: a thread the library starts begins with a copy of its creator's
// register state, and the vector registers are where copies of a secret
// pass (the password's UTF-16 text and its LOGIN7 form are copied and
// transformed in them). Nothing in the new thread needs those values, but
// whatever saves the whole register state on the new thread's stack (the
// dynamic linker resolving a symbol on first use, a signal frame) writes
// them there, and glibc keeps an ended thread's stack for the next one.
// The login clears the registers before it starts a thread and once the
// password has been sent, so no thread the library starts inherits a
// piece of it.
#pragma once

namespace jvo {

void ClearVectorRegisters() noexcept;

}  // namespace jvo
