#include "tls/host_name_a_labels.h"

#include <cstdint>
#include <vector>

namespace jvo {
namespace {

// RFC 3492 section 5: the Punycode parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

constexpr size_t kMaxLabel = 255;

bool IsLabelDot(uint32_t c) { return c == u'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Lower: the small letter of a capital where IDNA's mapping lowers it
// (ASCII, Latin-1 without U+00D7, Greek, Cyrillic), else the character.
uint32_t Lower(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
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

String HostNameToALabels(StringView Host) {
  String out;
  std::vector<uint32_t> label;
  size_t start = 0;  // where the label's text begins in Host
  auto flush = [&](size_t end) {
    bool ascii = true;
    for (uint32_t c : label) ascii = ascii && c < 0x80;
    // A label longer than a whole DNS name (255 octets) names no host: it is
    // left as it is (the encoding's time grows with the square of a label).
    if (ascii || label.size() > kMaxLabel) {
      out.append(Host.substr(start, end - start));
    } else {
      for (uint32_t& c : label) c = Lower(c);
      out += u"xn--";
      out += Punycode(label);
    }
    label.clear();
  };
  for (size_t i = 0; i < Host.size(); ++i) {
    uint32_t c = Host[i];
    size_t units = 1;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < Host.size() && Host[i + 1] >= 0xDC00 && Host[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Host[i + 1] - 0xDC00);
      units = 2;
    }
    if (IsLabelDot(c)) {
      flush(i);
      out.push_back(u'.');
      start = i + 1;
    } else {
      label.push_back(c);
    }
    i += units - 1;
  }
  flush(Host.size());
  return out;
}

}  // namespace jvo
