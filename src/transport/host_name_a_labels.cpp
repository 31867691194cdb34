#include "transport/host_name_a_labels.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "transport/idna_mapping_table.h"

namespace jvo {
namespace {

// RFC 3492 section 5: the Punycode parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// RFC 1035 section 2.3.4: the longest label, in octets.
constexpr size_t kMaxLabel = 63;

bool IsLabelDot(uint32_t c) { return c == u'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

String CodePointText(uint32_t c) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  String hex;
  for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex.push_back(kHex[(c >> shift) & 0xF]);
  return u"U+" + hex;
}

// Map: c as UTS #46 maps it, appended to Out; false for a character that
// IDNA maps and this client does not (see the header).
bool Map(uint32_t c, std::vector<uint32_t>& Out) {
  using namespace idna_detail;
  if (c >= 'A' && c <= 'Z') {
    Out.push_back(c + 0x20);
    return true;
  }
  if (c < 0x80) {
    Out.push_back(c);
    return true;
  }
  const TIdnaMapping* end = kIdnaMappings + kIdnaMappingCount;
  const TIdnaMapping* m =
      std::lower_bound(kIdnaMappings, end, c, [](const TIdnaMapping& e, uint32_t v) { return e.Code < v; });
  if (m != end && m->Code == c) {
    Out.insert(Out.end(), m->To, m->To + m->Count);
    return true;
  }
  const TIdnaRange* rend = kIdnaUnmappedRanges + kIdnaUnmappedRangeCount;
  const TIdnaRange* r =
      std::upper_bound(kIdnaUnmappedRanges, rend, c, [](uint32_t v, const TIdnaRange& e) { return v < e.First; });
  if (r != kIdnaUnmappedRanges && c <= (r - 1)->Last) return false;
  Out.push_back(c);
  return true;
}

// Props: the properties of c, a code point IDNA 2008 allows in a label;
// false for any other.
bool Props(uint32_t c, uint16_t& Out) {
  using namespace idna_detail;
  const TIdnaValidRun* end = kIdnaValidRuns + kIdnaValidRunCount;
  const TIdnaValidRun* r =
      std::upper_bound(kIdnaValidRuns, end, c, [](uint32_t v, const TIdnaValidRun& e) { return v < e.First; });
  if (r == kIdnaValidRuns || c > (r - 1)->Last) return false;
  Out = (r - 1)->Props;
  return true;
}

// ContextHolds: the rule of RFC 5892 appendix A for the CONTEXTJ or
// CONTEXTO code point at Pos of Label (P: the properties of each), as
// Python's idna package applies it; true for any other code point.
bool ContextHolds(const std::vector<uint32_t>& Label, const std::vector<uint16_t>& P, size_t Pos) {
  using namespace idna_detail;
  const uint32_t c = Label[Pos];
  const size_t n = Label.size();
  switch (c) {
    case 0x200C: {  // ZERO WIDTH NON-JOINER: after a virama, or between joining letters
      if (Pos > 0 && (P[Pos - 1] & kIdnaVirama) != 0) return true;
      size_t i = Pos;
      while (i > 0 && JoiningOf(P[i - 1]) == ijT) --i;
      if (i == 0 || (JoiningOf(P[i - 1]) != ijL && JoiningOf(P[i - 1]) != ijD)) return false;
      size_t j = Pos + 1;
      while (j < n && JoiningOf(P[j]) == ijT) ++j;
      return j < n && (JoiningOf(P[j]) == ijR || JoiningOf(P[j]) == ijD);
    }
    case 0x200D:  // ZERO WIDTH JOINER: after a virama
      return Pos > 0 && (P[Pos - 1] & kIdnaVirama) != 0;
    case 0x00B7:  // MIDDLE DOT: between two 'l'
      return Pos > 0 && Pos + 1 < n && Label[Pos - 1] == 'l' && Label[Pos + 1] == 'l';
    case 0x0375:  // GREEK LOWER NUMERAL SIGN: before a Greek letter
      return Pos + 1 < n && ScriptOf(P[Pos + 1]) == isGreek;
    case 0x05F3:
    case 0x05F4:  // HEBREW PUNCTUATION GERESH, GERSHAYIM: after a Hebrew letter
      return Pos > 0 && ScriptOf(P[Pos - 1]) == isHebrew;
    case 0x30FB:  // KATAKANA MIDDLE DOT: in a label of Hiragana, Katakana or Han
      for (size_t i = 0; i < n; ++i) {
        const TIdnaScript s = ScriptOf(P[i]);
        if (Label[i] != 0x30FB && (s == isHiragana || s == isKatakana || s == isHan)) return true;
      }
      return false;
    default:
      break;
  }
  // ARABIC-INDIC DIGITS and EXTENDED ARABIC-INDIC DIGITS: not both kinds.
  const bool arabic = c >= 0x0660 && c <= 0x0669, extended = c >= 0x06F0 && c <= 0x06F9;
  if (!arabic && !extended) return true;
  for (uint32_t d : Label)
    if ((arabic && d >= 0x06F0 && d <= 0x06F9) || (extended && d >= 0x0660 && d <= 0x0669)) return false;
  return true;
}

// BidiHolds: RFC 5893 section 2 on a label that holds a right-to-left
// character (R, AL) or an Arabic number (AN); any other label passes.
bool BidiHolds(const std::vector<uint16_t>& P) {
  using namespace idna_detail;
  bool bidi = false;
  for (uint16_t p : P) bidi = bidi || BidiOf(p) == ibR || BidiOf(p) == ibAL || BidiOf(p) == ibAN;
  if (!bidi) return true;
  const TIdnaBidi first = BidiOf(P.front());
  if (first != ibL && first != ibR && first != ibAL) return false;  // rule 1
  const bool rtl = first != ibL;
  bool validEnd = false;
  TIdnaBidi number = ibOther;
  for (uint16_t p : P) {
    const TIdnaBidi d = BidiOf(p);
    if (rtl) {
      if (d == ibL || d == ibOther) return false;  // rule 2
      if (d == ibR || d == ibAL || d == ibEN || d == ibAN)
        validEnd = true;  // rule 3
      else if (d != ibNSM)
        validEnd = false;
      if (d == ibAN || d == ibEN) {  // rule 4
        if (number == ibOther)
          number = d;
        else if (number != d)
          return false;
      }
    } else {
      if (d == ibR || d == ibAL || d == ibAN || d == ibOther) return false;  // rule 5
      if (d == ibL || d == ibEN)
        validEnd = true;  // rule 6
      else if (d != ibNSM)
        validEnd = false;
    }
  }
  return validEnd;
}

// LabelRefusal: why IDNA 2008 (RFC 5891 section 5.4, RFC 5892, RFC 5893)
// refuses the mapped label, as Python's idna package and libidn2 check
// it; empty when it does not.
String LabelRefusal(const std::vector<uint32_t>& Label) {
  std::vector<uint16_t> props(Label.size());
  for (size_t i = 0; i < Label.size(); ++i)
    if (!Props(Label[i], props[i]))
      return u"it holds the character " + CodePointText(Label[i]) +
             u", which IDNA 2008 does not allow in a name (RFC 5892)";
  if (Label.front() == '-' || Label.back() == '-' || (Label.size() >= 4 && Label[2] == '-' && Label[3] == '-'))
    return u"a label begins or ends with a hyphen, or has hyphens in its third and fourth places (RFC 5891 "
           u"section 4.2.3.1)";
  if ((props.front() & idna_detail::kIdnaMark) != 0)
    return u"a label begins with the combining mark " + CodePointText(Label.front()) + u" (RFC 5891 section 4.2.3.2)";
  for (size_t i = 0; i < Label.size(); ++i)
    if (!ContextHolds(Label, props, i))
      return u"the character " + CodePointText(Label[i]) +
             u" stands outside the context IDNA 2008 allows it in (RFC 5892 appendix A)";
  if (!BidiHolds(props)) return u"a label breaks the rule for right-to-left labels (RFC 5893 section 2)";
  return String();
}

char16_t Digit(uint32_t d) { return static_cast<char16_t>(d < 26 ? u'a' + d : u'0' + (d - 26)); }

// Adapt: RFC 3492 section 6.1.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Punycode: RFC 3492 section 6.3 for one label of code points. The
// arithmetic stays in 64 bits: a label of a host name is far too short to
// overflow it.
String Punycode(const std::vector<uint32_t>& label) {
  String out;
  for (uint32_t c : label)
    if (c < 0x80) out.push_back(static_cast<char16_t>(c));
  const uint64_t basic = out.size();
  if (basic > 0) out.push_back(u'-');
  uint64_t n = kInitialN, delta = 0, handled = basic;
  uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    uint64_t m = UINT64_MAX;
    for (uint32_t c : label)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(Digit(static_cast<uint32_t>(t + (q - t) % (kBase - t))));
        q = (q - t) / (kBase - t);
      }
      out.push_back(Digit(static_cast<uint32_t>(q)));
      bias = Adapt(static_cast<uint32_t>(delta), static_cast<uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

bool IsAsciiName(StringView Host) {
  for (char16_t c : Host)
    if (c >= 0x80) return false;
  return true;
}

TALabels ToALabels(StringView Host) {
  TALabels result;
  // A name of ASCII only (an address, "localhost", most names) is sent as
  // it is: it is not cut into labels of code points.
  if (IsAsciiName(Host)) {
    result.Name = String(Host);
    return result;
  }
  std::vector<std::vector<uint32_t>> labels(1);
  for (size_t i = 0; i < Host.size(); ++i) {
    uint32_t c = Host[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Host.size() && Host[i + 1] >= 0xDC00 && Host[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Host[i + 1] - 0xDC00);
      ++i;
    }
    if (IsLabelDot(c))
      labels.emplace_back();
    else
      labels.back().push_back(c);
  }
  auto refuse = [&](const String& Why) {
    result.Name = String(Host);
    result.Refusal = u"The host name \"" + String(Host) + u"\" cannot be encoded for DNS: " + Why;
    return result;
  };
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::vector<uint32_t>& label = labels[i];
    // A label of more code points than a label's octets cannot fit
    // (each takes one octet at least): refused before any work on it.
    if (label.size() > kMaxLabel)
      return refuse(u"a label has " + IntToStr(static_cast<int64_t>(label.size())) +
                    u" characters, more than the 63 octets of a DNS label");
    bool labelAscii = true;
    for (uint32_t c : label) labelAscii = labelAscii && c < 0x80;
    if (labelAscii) {
      // In lower case, as UTS #46 maps every label of a name it encodes.
      for (uint32_t c : label) result.Name.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
    } else {
      std::vector<uint32_t> mapped;
      for (uint32_t c : label)
        if (!Map(c, mapped))
          return refuse(u"it holds the character " + CodePointText(c) +
                        u", which IDNA (UTS #46) maps to another form that this client does not map (it maps the "
                        u"capitals of Latin-1, Greek and Cyrillic); write the name in lower case, as its U-label");
      if (mapped.empty()) return refuse(u"a label is empty once mapped");
      const String why = LabelRefusal(mapped);
      if (!why.empty()) return refuse(why);
      bool mappedAscii = true;
      for (uint32_t c : mapped) mappedAscii = mappedAscii && c < 0x80;
      String encoded;
      if (mappedAscii) {
        for (uint32_t c : mapped) encoded.push_back(static_cast<char16_t>(c));
      } else {
        encoded = u"xn--" + Punycode(mapped);
      }
      if (encoded.size() > kMaxLabel)
        return refuse(u"the label \"" + encoded + u"\" is " + IntToStr(static_cast<int64_t>(encoded.size())) +
                      u" octets long, more than the 63 of a DNS label");
      result.Name += encoded;
    }
    if (i + 1 < labels.size()) result.Name.push_back(u'.');
  }
  return result;
}

String HostNameToALabels(StringView Host) { return ToALabels(Host).Name; }

}  // namespace jvo
