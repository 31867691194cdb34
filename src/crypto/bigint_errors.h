// The failures of TBigInteger, raised from one place so that every unit uses
// the same texts and classes (see bigint.h).
#pragma once

namespace jvo::bigint_detail {

[[noreturn]] void RaiseInvalidArgs();       // "Invalid input arguments"
[[noreturn]] void RaiseNegativeUnderflow(); // "Value negative underflow"
[[noreturn]] void RaiseNoInverse();         // "The BigInteger value has no inverse"
[[noreturn]] void RaiseRadix();             // "Radix must be in following range: [2..36]"
[[noreturn]] void RaiseNegativeExponent();  // "Only positive exponent is allowed"
[[noreturn]] void RaiseInternal();          // "Internal Error"
[[noreturn]] void RaiseDivByZero();         // EZeroDivide "Division by zero"

}  // namespace jvo::bigint_detail
