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

TALabels ToALabels(StringView Host) {
  TALabels result;
  std::vector<std::vector<uint32_t>> labels(1);
  bool ascii = true;
  for (size_t i = 0; i < Host.size(); ++i) {
    uint32_t c = Host[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Host.size() && Host[i + 1] >= 0xDC00 && Host[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Host[i + 1] - 0xDC00);
      ++i;
    }
    ascii = ascii && c < 0x80;
    if (IsLabelDot(c))
      labels.emplace_back();
    else
      labels.back().push_back(c);
  }
  if (ascii) {
    result.Name = String(Host);
    return result;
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
