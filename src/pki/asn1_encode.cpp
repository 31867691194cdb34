// TASN1Codec::Encode: DER with definite lengths, minimal length fields.
//
// Two passes: Size computes every element's content length bottom up (kept in
// FLength), Write then emits each element into one buffer reserved with the
// final size. Empty elements are omitted; an element holding a ready encoding
// (SetEncodedData) is copied unchanged.
#include "pki/asn1.h"

namespace jvo {

namespace {

// Turns a filled element tree into DER bytes. Encode runs SizeOf over the root's members; it
// recurses through ContentLength and MembersSize and leaves the lengths in the tree. Write then
// walks the same tree and builds its headers from those lengths, so the tree must not change
// between the two passes. Sizing also fills default values into FValue, which writing copies. The
// passes repeat the same choices between ready encoding, value, items and members, so a change to
// one needs a matching change in the other.
size_t LengthFieldSize(uint64_t len) {
  if (len <= 127) return 1;
  size_t n = 0;
  for (uint64_t v = len; v; v >>= 8) ++n;
  return 1 + n;
}

size_t HeaderSize(uint64_t len) { return 1 + LengthFieldSize(len); }

bool IsStringType(TASN1DataType t) { return t >= dtUtf8Str && t <= dtBmpStr; }

bool Empty(const TASN1Element* e) { return (e->Status() & lsEmpty) != 0; }

}  // namespace

class TASN1Writer {
 public:
  // SizeOf: the bytes e takes inside its parent (header included).
  uint64_t SizeOf(TASN1Element* e) {
    if (e->FDataType == dtChoice) {
      if (Empty(e)) return 0;
      if (e->FStatus & lsEncoded) return e->FValue.size();
      if (e->FChoiceIndex < 0) RaiseScError(seChoiceLexemNotDefined);
      const uint64_t inner = SizeOf(e->FMembers[static_cast<size_t>(e->FChoiceIndex)].get());
      e->FLength = static_cast<int64_t>(inner);
      // Tag 0x3F marks a choice with no tag of its own, so the alternative stands bare; another
      // tag adds a header around it. An alternative of 0 bytes gets no header, which Write matches
      // by testing FLength > 0.
      if (inner == 0 || e->FTag == 0x3F) return inner;
      return HeaderSize(inner) + inner;
    }
    // NULL goes out even when marked empty, because its whole encoding is a tag and a zero length.
    if (Empty(e) && e->FDataType != dtNull) return 0;
    if (e->FStatus & lsEncoded) return e->FValue.size();
    const uint64_t len = ContentLength(e);
    e->FLength = static_cast<int64_t>(len);
    if (e->FDataType == dtArray || e->FDataType == dtAny) return len;  // no header of their own
    uint64_t size = HeaderSize(len) + len;
    if (Explicit(e)) {
      e->FWrapperHeaderLength = static_cast<int32_t>(HeaderSize(len));
      // The outer header is sized over inner header plus content, so the two can differ: 126
      // content bytes take a 2-byte inner header, making 128, which needs a 3-byte outer header,
      // 131 in all.
      size += HeaderSize(size);
    }
    return size;
  }

  void Write(TASN1Element* e, TBytes& out) {
    if (e->FDataType == dtChoice) {
      if (Empty(e)) return;
      if (e->FStatus & lsEncoded) {
        out.insert(out.end(), e->FValue.begin(), e->FValue.end());
        return;
      }
      TASN1Element* s = e->FMembers[static_cast<size_t>(e->FChoiceIndex)].get();
      if (e->FTag != 0x3F && e->FLength > 0) PutHeader(e->FTag, static_cast<uint64_t>(e->FLength), out);
      Write(s, out);
      return;
    }
    if (Empty(e) && e->FDataType != dtNull) return;
    if (e->FStatus & lsEncoded) {
      out.insert(out.end(), e->FValue.begin(), e->FValue.end());
      return;
    }
    const uint64_t len = static_cast<uint64_t>(e->FLength);
    if (e->FDataType != dtArray && e->FDataType != dtAny) {
      if (Explicit(e)) {
        PutHeader(e->FTag, HeaderSize(len) + len, out);
        PutHeader(ASN1TypeTag(e->FDataType), len, out);
      } else {
        PutHeader(e->FTag, len, out);
      }
    }
    WriteContent(e, out);
  }

 private:
  static bool Explicit(const TASN1Element* e) {
    // An explicit tag has class bits set, such as 0xA0 for [0]. 0xFF is excluded because it marks
    // an untagged ANY, and lsImplicit means the tag replaces the type's own.
    return (e->FTag & 0xC0) != 0 && e->FTag != 0xFF && (e->FStatus & lsImplicit) == 0;
  }

  static void PutHeader(uint8_t tag, uint64_t len, TBytes& out) {
    out.push_back(tag);
    if (len <= 127) {
      out.push_back(static_cast<uint8_t>(len));
      return;
    }
    const size_t n = LengthFieldSize(len) - 1;
    out.push_back(static_cast<uint8_t>(0x80 + n));
    // Most significant byte first: 300 is 0x012C, so n is 2 and the field becomes 82 01 2C.
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }

  uint64_t MembersSize(TASN1Element* e) {
    uint64_t sum = 0;
    for (auto& m : e->FMembers) sum += SizeOf(m.get());
    return sum;
  }

  uint64_t ContentLength(TASN1Element* e) {
    switch (e->FDataType) {
      case dtInt:
      case dtEnum:
        // An INTEGER needs at least one content byte, so an unset value becomes 0 here, before
        // Write copies FValue.
        if (e->FValue.empty()) e->FValue = TBytes{0};
        return e->FValue.size();
      case dtOid:
        if (e->FValue.empty() && !e->FFixedOid.empty()) e->FValue = TASN1Encoder::WriteOid(e->FFixedOid);
        return e->FValue.size();
      case dtBool:
      case dtUtcTime:
      case dtGenTime:
        return e->FValue.size();
      case dtNull:
        return 0;
      default:
        break;
    }
    if (IsStringType(e->FDataType)) return e->FExternalLength >= 1 ? static_cast<uint64_t>(e->FExternalLength) : e->FValue.size();
    // ANY, ARRAY, BIT, OCTSTR, SEQ, SET
    if (e->FExternalLength > 0) return static_cast<uint64_t>(e->FExternalLength);
    if (!e->FValue.empty()) return e->FValue.size();
    if ((e->FStatus & lsArray) && !e->FItems.empty()) {
      uint64_t sum = 0;
      for (auto& item : e->FItems) {
        const uint64_t l = MembersSize(item.get());
        item->FLength = static_cast<int64_t>(l);
        sum += l;
      }
      return sum;
    }
    // The extra 1 is the unused-bits byte that WriteContent puts before members nested in a BIT.
    return MembersSize(e) + ((e->FDataType == dtBit && !e->FMembers.empty()) ? 1 : 0);
  }

  void WriteContent(TASN1Element* e, TBytes& out) {
    if (e->FExternalLength > 0) return;  // supplied by the caller outside the tree
    if (!e->FValue.empty()) {
      out.insert(out.end(), e->FValue.begin(), e->FValue.end());
      return;
    }
    if ((e->FStatus & lsArray) && !e->FItems.empty()) {
      for (auto& item : e->FItems)
        for (auto& m : item->FMembers) Write(m.get(), out);
      return;
    }
    if (e->FDataType == dtBit && !e->FMembers.empty()) out.push_back(0);
    for (auto& m : e->FMembers) Write(m.get(), out);
  }
};

TBytes TASN1Codec::Encode() {
  if (!FRoot || FRoot->FMembers.empty()) RaiseScError(seInternalError);
  TASN1Writer w;
  uint64_t total = 0;
  for (auto& m : FRoot->FMembers) total += w.SizeOf(m.get());
  TBytes out;
  // total counts external contents that Write leaves out, so out can end shorter than the
  // reservation.
  out.reserve(static_cast<size_t>(total));
  for (auto& m : FRoot->FMembers) w.Write(m.get(), out);
  return out;
}

}  // namespace jvo
