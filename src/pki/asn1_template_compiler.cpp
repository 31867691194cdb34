// The template language of the ASN.1 codec.
//
// A template is a list of elements; blanks and commas between elements are
// ignored, and a list in braces may end with a comma. Each element is:
//   ["name"] [OPTIONAL] [[n]] [IMPLICIT] KEYWORD[[]] [body]
// n is a context tag number 0..31; IMPLICIT needs a tag and is refused on
// ANY, ARRAY and CHOICE. "[]" after the keyword makes a repeated element
// (SEQ[] is SEQUENCE OF, SET[] SET OF, ARRAY[] a headerless run of items).
// Bodies: CHOICE, SEQ and SET need a member list in braces; ARRAY, BIT and
// OCTSTR may have one (for BIT and OCTSTR it describes an encoding nested in
// the string's content); OID may carry a fixed value in parentheses,
// "OID(1.2.840.113549.1.1.1)".
//
// Tag bytes: untagged, the type's own; [n] IMPLICIT, n + 0xA0 for SEQ and SET
// and n + 0x80 otherwise; [n] explicit, n + 0xA0.
#include <charconv>

#include "pki/asn1.h"

namespace jvo {

class TASN1TemplateCompiler {
 public:
  explicit TASN1TemplateCompiler(std::string_view text) : FText(text) {}

  void CompileList(TASN1Element* parent, size_t from, size_t to, int depth) {
    if (depth > kMaxAsn1Depth) Fail();
    size_t pos = from;
    for (;;) {
      while (pos < to && (FText[pos] == ' ' || FText[pos] == ',')) ++pos;
      if (pos >= to) return;
      auto el = std::make_unique<TASN1Element>();
      bool optional = false, implicit = false, repeated = false;
      int tagNo = -1;
      if (FText[pos] == '"') {
        const size_t close = FText.find('"', pos + 1);
        if (close == std::string_view::npos || close >= to) Fail();
        el->FName = Utf8ToString(FText.substr(pos + 1, close - pos - 1));
        pos = SkipBlanks(close + 1, to);
      }
      if (Word(pos, to, "OPTIONAL")) {
        optional = true;
        pos = SkipBlanks(pos + 8, to);
      }
      if (pos < to && FText[pos] == '[') {
        const size_t close = FText.find(']', pos + 1);
        if (close == std::string_view::npos || close >= to) Fail();
        const std::string_view num = FText.substr(pos + 1, close - pos - 1);
        int n = 0;
        const auto r = std::from_chars(num.data(), num.data() + num.size(), n);
        if (r.ec != std::errc() || r.ptr != num.data() + num.size())
          throw EConvertError(Utf8ToString("'" + std::string(num) + "' is not a valid integer value"));
        if (n < 0 || n > 31) Fail();  // single-byte tag numbers only
        tagNo = n;
        pos = SkipBlanks(close + 1, to);
      }
      if (Word(pos, to, "IMPLICIT")) {
        implicit = true;
        pos = SkipBlanks(pos + 8, to);
      }
      const size_t kwStart = pos;
      while (pos < to && ((FText[pos] >= '0' && FText[pos] <= '9') || (FText[pos] >= 'A' && FText[pos] <= 'Z'))) ++pos;
      const TASN1DataType type = ASN1TypeByKeyword(FText.substr(kwStart, pos - kwStart));
      pos = SkipBlanks(pos, to);
      if (pos < to && FText[pos] == '[') {
        if (pos + 1 >= to || FText[pos + 1] != ']') Fail();
        repeated = true;
        pos = SkipBlanks(pos + 2, to);
      }
      if (type == dtUnknown) Fail();
      if (implicit && (tagNo < 0 || type == dtAny || type == dtArray || type == dtChoice)) Fail();

      if (tagNo < 0)
        el->FTag = type == dtAny ? 0xFF : ASN1TypeTag(type);
      else if (implicit)
        el->FTag = static_cast<uint8_t>(tagNo + ((type == dtSeq || type == dtSet) ? 0xA0 : 0x80));
      else
        el->FTag = static_cast<uint8_t>(tagNo + 0xA0);
      el->FDataType = type;
      el->FStatus = lsEmpty | (implicit ? lsImplicit : 0) | (optional ? lsOptional : 0) | (repeated ? lsArray : 0);
      el->FParent = parent;
      TASN1Element* m = el.get();
      parent->FMembers.push_back(std::move(el));

      switch (type) {
        case dtArray:
        case dtChoice:
        case dtBit:
        case dtOctStr:
        case dtSeq:
        case dtSet:
          if (pos < to && FText[pos] == '{') {
            const size_t close = MatchingBrace(pos, to);
            CompileList(m, pos + 1, close, depth + 1);
            pos = close + 1;
          } else if (type == dtChoice || type == dtSeq || type == dtSet) {
            Fail();
          }
          break;
        case dtNull:
          m->FStatus &= static_cast<uint8_t>(~lsEmpty);
          break;
        case dtOid:
          if (pos < to && FText[pos] == '(') {
            const size_t close = FText.find(')', pos + 1);
            if (close == std::string_view::npos || close >= to) Fail();
            m->FFixedOid = Utf8ToString(FText.substr(pos + 1, close - pos - 1));
            for (TASN1Element* e = m; e != nullptr; e = e->FParent) e->FStatus &= static_cast<uint8_t>(~lsEmpty);
            pos = close + 1;
          }
          break;
        default:
          break;
      }
    }
  }

 private:
  [[noreturn]] static void Fail() { RaiseScError(seWrongDataFormat); }
  size_t SkipBlanks(size_t pos, size_t to) const {
    while (pos < to && FText[pos] == ' ') ++pos;
    return pos;
  }
  bool Word(size_t pos, size_t to, std::string_view w) const {
    return pos + w.size() <= to && FText.substr(pos, w.size()) == w;
  }
  size_t MatchingBrace(size_t open, size_t to) const {
    int level = 0;
    for (size_t i = open; i < to; ++i) {
      if (FText[i] == '{') ++level;
      else if (FText[i] == '}' && --level == 0) return i;
    }
    Fail();
  }

  std::string_view FText;
};

std::unique_ptr<TASN1Element> CompileASN1Template(std::string_view text) {
  auto root = std::make_unique<TASN1Element>();
  TASN1TemplateCompiler(text).CompileList(root.get(), 0, text.size(), 0);
  return root;
}

}  // namespace jvo
