// Buffers for secrets that wipe themselves, and the wipe they use.
//
// They live at the bottom of the library so that every layer can hold a
// secret in them: the TLS and key code, the login and the connection's
// password alike.
//
// TWipingAllocator overwrites every block with zeros (SecureZero) before it
// gives it back, so a container over it leaves no copy behind: not when it is
// destroyed, and not when it grows, shrinks to fit or is assigned a larger
// value (the old block is wiped as it is freed). Contents that are cleared
// or erased stay in the block until then.
//
// TSecureBytes is the byte buffer of secrets (keys, key blocks, traffic
// secrets, key-file text as bytes). TSecureText and TSecureString hold
// secret text, 8-bit and UTF-16: strings over the same allocator that also
// wipe their own inner buffer when they go, since a short string lives
// inside the string object and never reaches the allocator. The strings that
// their operations return (substr, operator+) are plain strings over the
// wiping allocator: a short one of them is not wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/ustring.h"

namespace jvo {

// SecureZero: overwrites count bytes with zeros in a way the compiler does
// not remove. A null pointer does nothing.
void SecureZero(void* p, size_t count);
inline void SecureZero(TBytes& b) { SecureZero(b.data(), b.size()); }

template <class T>
class TWipingAllocator {
 public:
  using value_type = T;

  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept {
    return true;
  }
};

using TSecureBytes = std::vector<uint8_t, TWipingAllocator<uint8_t>>;

template <class C>
class TSecureBasicString : public std::basic_string<C, std::char_traits<C>, TWipingAllocator<C>> {
  using Base = std::basic_string<C, std::char_traits<C>, TWipingAllocator<C>>;

 public:
  using Base::Base;
  using Base::operator=;
  TSecureBasicString() = default;
  TSecureBasicString(const TSecureBasicString&) = default;
  TSecureBasicString(TSecureBasicString&&) = default;
  TSecureBasicString& operator=(const TSecureBasicString&) = default;
  TSecureBasicString& operator=(TSecureBasicString&&) = default;
  // The inner buffer (or the block, which the allocator wipes once more).
  ~TSecureBasicString() { WipeBuffer(); }
  // Wipe: overwrites the whole buffer and empties the string now.
  void Wipe() {
    WipeBuffer();
    this->clear();
  }

 private:
  void WipeBuffer() { SecureZero(this->data(), (this->capacity() + 1) * sizeof(C)); }
};

using TSecureText = TSecureBasicString<char>;
using TSecureString = TSecureBasicString<char16_t>;
// TSecureLines: the lines of a secret text.
using TSecureLines = std::vector<TSecureText, TWipingAllocator<TSecureText>>;

// Conversions to and from the library's plain byte arrays, for the places
// where a secret must be handed to an interface that takes TBytes (the
// caller wipes that copy).
inline TSecureBytes SecureCopy(const TBytes& b) { return TSecureBytes(b.begin(), b.end()); }
inline TBytes PlainCopy(const TSecureBytes& b) { return TBytes(b.begin(), b.end()); }
// SecureAssign: Target takes Value's bytes, and Value is wiped.
inline void SecureAssign(TSecureBytes& Target, TBytes&& Value) {
  Target.assign(Value.begin(), Value.end());
  SecureZero(Value);
}
// SecureFrom: Value's bytes in a secure buffer, and Value wiped.
inline TSecureBytes SecureFrom(TBytes&& Value) {
  TSecureBytes out(Value.begin(), Value.end());
  SecureZero(Value);
  return out;
}

}  // namespace jvo
