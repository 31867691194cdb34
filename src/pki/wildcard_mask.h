// TWildcardMask: a compiled wildcard pattern ("*", "?", "[set]", "[!set]")
// and the test whether a whole text matches it. Matching ignores the case of
// the ASCII letters a to z and nothing else.
//
// Rules that differ from shell globbing: a "?" directly after a star adds
// nothing (so "*?" matches the empty text); a set may not be empty, may not
// start with "-" and must be closed; at most 30 states may follow a star.
// An invalid mask raises a plain Exception "'<mask>' is an invalid mask at
// (<1-based position>)".
//
// Matching runs in O(text length x mask length): after a failed try only the
// newest star takes one more character (the earlier stars never need to,
// since every other state matches a fixed number of units), so no input can
// make it backtrack exponentially.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

enum TMaskStates : uint8_t { msLiteral = 0, msAny = 1, msSet = 2, msMBCSLiteral = 3 };

// TMaskSet: 256 bits; a character is recorded by its low eight bits.
struct TMaskSet {
  uint8_t Bits[32] = {};
  void Include(char16_t c) { Bits[(c & 0xFF) >> 3] |= static_cast<uint8_t>(1u << (c & 7)); }
  bool Contains(char16_t c) const { return c <= 0xFF && (Bits[c >> 3] >> (c & 7) & 1) != 0; }
};

struct TMaskState {
  bool SkipTo = false;
  TMaskStates State = msLiteral;
  char16_t Literal = 0;   // msLiteral (upper-cased a-z; 0 = end of text)
  bool Negate = false;    // msSet
  std::unique_ptr<TMaskSet> Set;  // msSet
  char16_t Pair[2] = {};  // msMBCSLiteral: lead, trail
};

class TWildcardMask : public TObject {
  JVO_CLASS(TWildcardMask, TObject)
 public:
  explicit TWildcardMask(StringView Mask);
  bool Matches(StringView Text) const;
  const std::vector<TMaskState>& States() const { return FMaskStates; }

 private:
  bool Test(const TMaskState& st, StringView text, size_t pos) const;
  std::vector<TMaskState> FMaskStates;
};

// MatchesWildcardMask: TWildcardMask(Mask).Matches(Text).
bool MatchesWildcardMask(StringView Text, StringView Mask);

}  // namespace jvo
