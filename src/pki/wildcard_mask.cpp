#include "pki/wildcard_mask.h"

#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

namespace {

constexpr int kMaxWildcards = 30;

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

[[noreturn]] void InvalidMask(StringView mask, size_t pos) {
  throw Exception(Format(u"'%s' is an invalid mask at (%d)", mask, static_cast<int>(pos + 1)));
}

}  // namespace

TWildcardMask::TWildcardMask(StringView Mask) {
  // One pass: the states are appended as they are read (the vector sizes
  // itself, so no counting pass is needed).
  bool skipTo = false;
  int wildcards = 0;
  size_t i = 0;
  auto write = [&](TMaskState st, size_t at) {
    st.SkipTo = skipTo;
    if (skipTo && ++wildcards > kMaxWildcards) InvalidMask(Mask, at);
    skipTo = false;
    FMaskStates.push_back(std::move(st));
  };
  while (i < Mask.size()) {
    const char16_t c = Mask[i];
    TMaskState st;
    if (c == u'*') {
      skipTo = true;
      ++i;
    } else if (c == u'?') {
      if (!skipTo) {
        st.State = msAny;
        write(std::move(st), i);
      }
      ++i;
    } else if (c == u'[') {
      ++i;
      st.State = msSet;
      st.Set = std::make_unique<TMaskSet>();
      if (i < Mask.size() && Mask[i] == u'!') {
        st.Negate = true;
        ++i;
      }
      bool any = false, haveLast = false;
      char16_t last = 0;
      while (i < Mask.size() && Mask[i] != u']') {
        const char16_t m = Mask[i];
        if (IsSurrogate(m)) {
          i += 2;  // sets hold no characters outside the basic plane
          continue;
        }
        if (m != u'-') {
          last = Upper(m);
          haveLast = true;
          st.Set->Include(last);
          any = true;
          ++i;
          continue;
        }
        if (!haveLast) InvalidMask(Mask, i);
        if (i + 1 >= Mask.size()) InvalidMask(Mask, Mask.size());  // ends inside the set
        const char16_t hi = Upper(Mask[i + 1]);
        for (uint32_t ch = last; ch <= hi; ++ch) {
          st.Set->Include(static_cast<char16_t>(ch));
          any = true;
        }
        i += 2;
      }
      if (i >= Mask.size()) InvalidMask(Mask, Mask.size());
      if (!any) InvalidMask(Mask, i);
      write(std::move(st), i);
      ++i;  // the closing bracket
    } else if (IsSurrogate(c)) {
      if (i + 1 >= Mask.size()) InvalidMask(Mask, i);  // half a pair at the end
      st.State = msMBCSLiteral;
      st.Pair[0] = c;
      st.Pair[1] = Mask[i + 1];
      write(std::move(st), i);
      i += 2;
    } else {
      st.State = msLiteral;
      st.Literal = Upper(c);
      write(std::move(st), i);
      ++i;
    }
  }
  TMaskState end;
  end.State = msLiteral;
  end.Literal = 0;
  write(std::move(end), Mask.size());
}

bool TWildcardMask::Test(const TMaskState& st, StringView text, size_t pos) const {
  switch (st.State) {
    case msLiteral:
      if (st.Literal == 0) return pos == text.size();
      return pos < text.size() && Upper(text[pos]) == st.Literal;
    case msAny:
      return pos < text.size();
    case msSet:
      if (pos >= text.size()) return false;
      return st.Set->Contains(Upper(text[pos])) != st.Negate;
    case msMBCSLiteral:
      return pos + 1 < text.size() && text[pos] == st.Pair[0] && text[pos + 1] == st.Pair[1];
  }
  return false;
}

bool TWildcardMask::Matches(StringView Text) const {
  const size_t n = FMaskStates.size();
  size_t si = 0, ti = 0;
  size_t starState = SIZE_MAX, starText = 0;
  while (si < n) {
    const TMaskState& st = FMaskStates[si];
    if (st.SkipTo) {
      if (st.State == msLiteral && st.Literal == 0) return true;  // a trailing star takes the rest
      if (starState != si || ti > starText) {
        // First arrival at this star, or a later position than the star's
        // previous try: this star becomes the one that takes more characters.
        starState = si;
        starText = ti;
      }
      // Skip to the first place where the state can match.
      if (st.State != msAny)
        while (ti < Text.size() && !Test(st, Text, ti)) ++ti;
      starText = ti;
    }
    if (Test(st, Text, ti)) {
      ti += st.State == msMBCSLiteral ? 2 : 1;
      ++si;
      continue;
    }
    if (starState == SIZE_MAX || starText >= Text.size()) return false;
    si = starState;
    ti = ++starText;
  }
  return true;  // the end state matched the end of the text
}

bool MatchesWildcardMask(StringView Text, StringView Mask) { return TWildcardMask(Mask).Matches(Text); }

}  // namespace jvo
