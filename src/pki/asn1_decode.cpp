// TASN1Codec::Parse: decoding DER (and the BER forms below) against a tree.
//
// Every element's location is recorded as (offset, header length, content
// length) in the codec's copy of the input; nothing is copied. Each length is
// compared, as an unsigned 64-bit number, with what remains of the enclosing
// element's content before it is used. Reading a header past the end of the
// enclosing content, or a length field of more than eight bytes, raises
// seWrongDataFormat; every other mismatch makes the decode return false.
//
// BER: non-minimal length fields are accepted; an indefinite length is
// accepted on constructed content (SEQUENCE, SET, explicit tag wrappers,
// OCTET STRINGs whose content the template describes, and a universal
// string written in chunks where the template has ANY) and must end with
// the end-of-contents 00 00 inside the enclosing element; primitive
// elements need a definite length (X.690 8.1.3.2).
#include "pki/asn1.h"

namespace jvo {

namespace {

// The longest length field read: eight bytes hold every length a 64-bit
// offset can reach.
constexpr size_t kMaxLengthOctets = 8;

}  // namespace

class TASN1Parser {
 public:
  explicit TASN1Parser(const TBytes& in) : FIn(in) {}

  struct THeader {
    uint8_t Tag = 0;
    bool Indefinite = false;
    uint64_t Length = 0;
    size_t Size = 0;
    bool IsEoc() const { return Tag == 0 && !Indefinite && Length == 0; }
  };

  // ReadHeader: the tag and length at pos; the header must lie before end.
  THeader ReadHeader(size_t pos, size_t end) const {
    if (pos >= end || end - pos < 2) RaiseScError(seWrongDataFormat);
    THeader h;
    h.Tag = FIn[pos];
    const uint8_t lb = FIn[pos + 1];
    h.Size = 2;
    if (lb < 0x80) {
      h.Length = lb;
    } else if (lb == 0x80) {
      h.Indefinite = true;
    } else {
      const size_t n = lb - 0x80u;
      if (n > kMaxLengthOctets)
        throw EScError::CreateFmt(u"Wrong data format: a length field of %u bytes is longer than %u",
                                  seWrongDataFormat, n, kMaxLengthOctets);
      if (end - pos - 2 < n) RaiseScError(seWrongDataFormat);
      for (size_t i = 0; i < n; ++i) h.Length = h.Length << 8 | FIn[pos + 2 + i];
      h.Size += n;
    }
    return h;
  }

  bool IsEocAt(size_t pos, size_t end) const { return end - pos >= 2 && pos < end && FIn[pos] == 0 && FIn[pos + 1] == 0; }

  // SkipIndefinite: the bytes of indefinite-length content from start up to
  // and including its end-of-contents.
  bool SkipIndefinite(size_t start, size_t end, int depth, size_t& consumed) const {
    if (depth > kMaxAsn1Depth) return false;
    size_t pos = start;
    for (;;) {
      const THeader h = ReadHeader(pos, end);
      pos += h.Size;
      if (h.IsEoc()) {
        consumed = pos - start;
        return true;
      }
      if (h.Indefinite) {
        size_t c = 0;
        if (!SkipIndefinite(pos, end, depth + 1, c)) return false;
        pos += c;
      } else {
        if (h.Length > end - pos) return false;
        pos += static_cast<size_t>(h.Length);
      }
    }
  }

  void Place(TASN1Element* e, size_t offset, size_t header, size_t length, bool indefinite) const {
    e->FStream = &FIn;
    e->FOffset = static_cast<int64_t>(offset);
    e->FHeaderLength = static_cast<int64_t>(header);
    e->FLength = static_cast<int64_t>(length);
    e->FIndefinite = indefinite;
    e->FStatus &= static_cast<uint8_t>(~lsEmpty);
    e->FReadPosition = 0;
  }

  // DecodeMembers: the members of container C over [base, base + len); cur is
  // C's cursor. indefinite: C ends with an end-of-contents inside the range.
  bool DecodeMembers(TASN1Element* C, size_t base, size_t len, bool indefinite, int depth, size_t& cur) {
    if (depth > kMaxAsn1Depth) return false;
    auto& members = C->FMembers;
    const size_t n = members.size();
    auto optional = [](const TASN1Element* m) { return (m->FStatus & lsOptional) != 0; };
    for (size_t mi = 0; mi < n;) {
      TASN1Element* M = members[mi].get();
      if (len - cur < 2) {
        if (!optional(M)) return false;
        ++mi;
        continue;
      }
      if (M->FDataType == dtArray) {
        Place(M, base + cur, 0, len - cur, false);
        size_t used = 0;
        if (!DecodeItems(M, base + cur, len - cur, indefinite, depth + 1, used)) return false;
        M->FLength = static_cast<int64_t>(used);
        cur += used;
        ++mi;
        continue;
      }
      const size_t P = cur;
      THeader h = ReadHeader(base + cur, base + len);
      cur += h.Size;
      if (indefinite && h.IsEoc()) {
        for (size_t j = mi; j < n; ++j)
          if (!optional(members[j].get())) return false;
        cur = P;
        return true;
      }
      if (!h.Indefinite && h.Length > len - cur) return false;
      // Context-tagged members that do not carry the tag read are skipped
      // when optional.
      while ((M->FTag & 0xC0) != 0 && M->FDataType != dtAny && M->FTag != h.Tag) {
        if (!optional(M)) return false;
        if (++mi == n) {
          cur = P;
          return true;
        }
        M = members[mi].get();
      }
      if (M->FDataType != dtChoice) {
        while (M->FDataType != dtAny && M->FDataType != dtChoice && M->FTag != h.Tag) {
          if (!optional(M)) return false;
          if (++mi == n) {
            cur = P;
            return true;
          }
          M = members[mi].get();
        }
      }
      // The region D's content must lie in, and the explicit wrappers around
      // it (checked after the content).
      size_t limit = h.Indefinite ? base + len : base + cur + static_cast<size_t>(h.Length);
      struct TWrapper {
        bool Indefinite;
        size_t End;
      };
      TWrapper wrappers[2];
      int wrapperCount = 0;
      auto unwrap = [&](void) -> bool {
        const THeader inner = ReadHeader(base + cur, limit);
        if (!inner.Indefinite && inner.Length > limit - (base + cur + inner.Size)) return false;
        wrappers[wrapperCount++] = {h.Indefinite, limit};
        cur += inner.Size;
        h = inner;
        if (!h.Indefinite) limit = base + cur + static_cast<size_t>(h.Length);
        return true;
      };

      TASN1Element* D = M;
      if (M->FDataType == dtChoice) {
        bool matched = true;
        if (M->FTag != 0x3F) {  // an explicitly tagged CHOICE
          matched = M->FTag == h.Tag && unwrap();
          if (!matched && M->FTag == h.Tag) return false;
        }
        int index = -1;
        if (matched)
          for (size_t k = 0; k < M->FMembers.size(); ++k)
            if (M->FMembers[k]->FTag == h.Tag) {
              index = static_cast<int>(k);
              break;
            }
        if (index < 0) {
          if (!optional(M)) return false;
          cur = P;  // the header stays for the next member
          ++mi;
          continue;
        }
        M->FChoiceIndex = index;
        D = M->FMembers[static_cast<size_t>(index)].get();
      }

      TASN1DataType T;
      // A constructed universal string in an ANY (a name's value in
      // chunks): its indefinite length is found as a container's is.
      bool constructedString = false;
      if (D->FStatus & lsImplicit) {
        T = D->FDataType;
      } else if (D->FDataType == dtAny) {
        T = ASN1AnyType(h.Tag);
        D->FDataType = T;
        constructedString = (h.Tag & 0xE0) == 0x20 && T != dtSeq && T != dtSet;
      } else if ((h.Tag & 0xC0) != 0) {
        if (wrapperCount >= 2 || !unwrap()) return false;
        T = ASN1TypeByTag(h.Tag);
        if (T != D->FDataType) return false;
      } else {
        T = D->FDataType;
      }

      const size_t contentStart = base + cur;
      Place(D, base + P, cur - P, h.Indefinite ? limit - contentStart : static_cast<size_t>(h.Length), h.Indefinite);
      if (constructedString && D->FIndefinite) {
        size_t consumed = 0;
        if (!SkipIndefinite(contentStart, limit, depth + 1, consumed)) return false;
        D->FLength = static_cast<int64_t>(consumed);
        D->FIndefinite = false;
      } else if (!CheckContent(D, T, depth + 1)) {
        return false;
      }
      cur += static_cast<size_t>(D->FLength);
      for (int w = wrapperCount; w-- > 0;) {
        if (wrappers[w].Indefinite) {
          if (!IsEocAt(base + cur, base + len)) return false;
          cur += 2;
        } else if (base + cur != wrappers[w].End) {
          return false;  // an explicit tag whose length disagrees with its content
        }
      }
      if (D != M) {
        Place(M, D->FOffset, static_cast<size_t>(D->FHeaderLength), static_cast<size_t>(D->FLength), false);
      }
      ++mi;
    }
    return true;
  }

  // DecodeItems: the items of repeated element E over [cb, cb + len).
  bool DecodeItems(TASN1Element* E, size_t cb, size_t len, bool stopAtEoc, int depth, size_t& used) {
    if (depth > kMaxAsn1Depth) return false;
    E->FItems.clear();
    size_t U = 0;
    while (U < len) {
      if (stopAtEoc && IsEocAt(cb + U, cb + len)) break;
      auto item = E->Copy(E);
      Place(item.get(), cb + U, 0, len - U, false);
      size_t icur = 0;
      const bool ok = DecodeMembers(item.get(), cb + U, len - U, false, depth + 1, icur);
      item->FLength = static_cast<int64_t>(icur);
      E->FItems.push_back(std::move(item));
      if (!ok) return false;
      if (icur == 0) {
        E->FItems.pop_back();  // an item that reads nothing ends the run
        break;
      }
      U += icur;
    }
    used = U;
    return true;
  }

  bool CheckContent(TASN1Element* D, TASN1DataType T, int depth) {
    if (depth > kMaxAsn1Depth) return false;
    const size_t start = static_cast<size_t>(D->FOffset + D->FHeaderLength);
    size_t len = static_cast<size_t>(D->FLength);
    const bool hasMembers = !D->FMembers.empty();
    const bool container = T == dtSeq || T == dtSet || T == dtArray || (T == dtOctStr && hasMembers);
    if (D->FIndefinite && !container) return false;  // primitive content needs a definite length
    switch (T) {
      case dtBool:
        return len == 1;
      case dtInt:
      case dtEnum:
      case dtUtcTime:
      case dtGenTime:
        return len >= 1;
      case dtNull:
        return len == 0;
      case dtOid:
        if (len < 1) return false;
        if (!D->FFixedOid.empty()) {
          try {
            return TASN1Decoder::ReadOid(FIn.data() + start, len) == D->FFixedOid;
          } catch (const EScError&) {
            return false;
          }
        }
        return true;
      case dtBit:
        if (len < 1) return false;
        if (hasMembers) {
          size_t cur = 0;
          return DecodeMembers(D, start + 1, len - 1, false, depth + 1, cur);
        }
        return true;
      case dtArray:
      case dtOctStr:
      case dtSeq:
      case dtSet: {
        if (!hasMembers) {
          if (D->FIndefinite) {
            size_t consumed = 0;
            if (!SkipIndefinite(start, start + len, depth + 1, consumed)) return false;
            D->FLength = static_cast<int64_t>(consumed);
            D->FIndefinite = false;
          }
          return true;
        }
        size_t cur = 0;
        bool ok;
        if (D->FStatus & lsArray)
          ok = DecodeItems(D, start, len, D->FIndefinite, depth + 1, cur);
        else
          ok = DecodeMembers(D, start, len, D->FIndefinite, depth + 1, cur);
        if (!ok) return false;
        if (D->FIndefinite) {
          if (!IsEocAt(start + cur, start + len)) return false;
          D->FLength = static_cast<int64_t>(cur + 2);
          D->FIndefinite = false;
        }
        return true;
      }
      default:
        return true;
    }
  }

 private:
  const TBytes& FIn;
};

bool TASN1Codec::Parse(int templateNo, const TBytes& data) {
  Load(templateNo);
  FStream = std::make_unique<TBytes>(data);
  TASN1Parser parser(*FStream);
  parser.Place(FRoot.get(), 0, 0, FStream->size(), false);
  size_t cur = 0;
  return parser.DecodeMembers(FRoot.get(), 0, FStream->size(), false, 0, cur);
}

}  // namespace jvo
