// The template-driven ASN.1 codec.
//
// A template is a short text (see asn1_template_compiler.cpp for the
// language) that names each element of a structure; the 71 templates of the
// library are numbered (asn1_templates.h). TASN1Codec compiles a template
// once per process into a prototype tree, decodes DER (and the BER forms
// named below) against a fresh copy of it, lets the caller find elements by
// name and read their values; in the other direction it fills a fresh copy
// with values and encodes it to DER.
//
// Outside bytes: Parse never reads outside the input. Every length is checked
// against the content of the enclosing element before use (lengths of up to
// eight bytes, compared as unsigned 64-bit numbers, so none can wrap or turn
// negative); a length field of more than eight bytes raises seWrongDataFormat;
// any other input that does not fit the template makes Parse return false.
// Nesting is bounded by the template and, for indefinite-length content that
// no template describes, by kMaxAsn1Depth. BER accepted: non-minimal lengths,
// indefinite lengths on constructed elements (the end-of-contents is checked).
// Primitive elements must have a definite length.
//
// Ownership: a codec owns its tree and a copy of its input. Elements handed
// out are owned by the tree and are invalid after the next Init or Parse.
// Codecs are not thread-safe; the template cache is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pki/sc_error.h"
#include "pki/sc_utils.h"
#include "rtl/classinfo.h"
#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace jvo {

enum TASN1DataType : uint8_t {
  dtAny = 0,
  dtArray = 1,
  dtChoice = 2,
  dtBool = 3,
  dtInt = 4,
  dtBit = 5,
  dtOctStr = 6,
  dtNull = 7,
  dtOid = 8,
  dtEnum = 9,
  dtUtf8Str = 10,
  dtNumericStr = 11,
  dtPrintableStr = 12,
  dtTeletexStr = 13,
  dtVideotexStr = 14,
  dtIA5Str = 15,
  dtGraphicStr = 16,
  dtVisibleStr = 17,
  dtGeneralStr = 18,
  dtUniversalStr = 19,
  dtBmpStr = 20,
  dtUtcTime = 21,
  dtGenTime = 22,
  dtSeq = 23,
  dtSet = 24,
  dtUnknown = 25,
};

// ASN1TypeKeyword / ASN1TypeTag: the template keyword and the tag byte of an
// untagged element of the type (0x3F: no tag of its own).
const char* ASN1TypeKeyword(TASN1DataType t);
uint8_t ASN1TypeTag(TASN1DataType t);
// ASN1TypeByKeyword: exact, case-sensitive; dtUnknown when absent.
TASN1DataType ASN1TypeByKeyword(std::string_view keyword);
// ASN1TypeByTag: the first type whose tag byte equals tag, else dtUnknown.
TASN1DataType ASN1TypeByTag(uint8_t tag);
// ASN1AnyType: the type an ANY element of tag tag is read as: the universal
// type of that tag; a tag of another class, or one no type has, is read as a
// PrintableString.
TASN1DataType ASN1AnyType(uint8_t tag);

enum TScLexemStatus : uint8_t {
  lsEncoded = 1 << 0,
  lsEmpty = 1 << 1,
  lsImplicit = 1 << 2,
  lsOptional = 1 << 3,
  lsArray = 1 << 4,
};
using TScLexemStatuses = uint8_t;

constexpr int kMaxAsn1Depth = 128;
// The largest object identifier read (content bytes) and the largest arc
// (base-128 groups; 20 groups hold the 128-bit arcs of UUID-based names).
constexpr size_t kMaxOidLength = 1024;
constexpr size_t kMaxOidArcLength = 20;

class TASN1Codec;

class TASN1Element : public TObject {
  JVO_CLASS(TASN1Element, TObject)
 public:
  TASN1Element() = default;
  ~TASN1Element() override = default;
  TASN1Element(const TASN1Element&) = delete;
  TASN1Element& operator=(const TASN1Element&) = delete;

  // FindElement: below this element by name (case-insensitive): the items
  // first, then the members, then depth first below them; a CHOICE with a
  // selected member yields that member. seLexemNotFound when absent.
  TASN1Element* FindElement(StringView name);
  TASN1Element* GetChoiceValue();
  void SelectChoice(StringView memberName);
  TASN1Element* GetItem(int index) const;
  int GetItemCount() const { return static_cast<int>(FItems.size()); }
  void SetItemCount(int count);

  // GetEncodedData: the decoded header and content (zeros without input).
  TBytes GetEncodedData() const;
  void SetEncodedData(const TBytes& data);
  bool GetIsEmpty() const { return (FStatus & lsEmpty) != 0; }

  TBytes GetAsBytes() const;
  void SetAsBytes(const TBytes& value);
  String GetAsString() const;
  void SetAsString(StringView value);
  String GetAsWideString() const { return GetAsString(); }
  void SetAsWideString(StringView value) { SetAsString(value); }
  bool GetAsBoolean() const;
  void SetAsBoolean(bool value);
  int64_t GetAsInteger() const;
  void SetAsInteger(int64_t value);
  TBytes GetAsIntegerBytes() const;
  void SetAsIntegerBytes(const TBytes& value);
  String GetAsOID() const;
  void SetAsOID(StringView value);
  // GetAsTimestamp, SetAsTimestamp: a UTCTime or GeneralizedTime as a UTC
  // date-time (no time zone applied).
  TDateTime GetAsTimestamp() const;
  void SetAsTimestamp(TDateTime value);

  TASN1DataType GetDataType() const { return FDataType; }
  void SetDataType(TASN1DataType t);
  int64_t GetHeaderLength() const { return FHeaderLength; }
  void SetExternalLength(int64_t length);
  const TByteRangeRef* GetContentStream();

  // Read-only views used by the codec's users and tests.
  const String& Name() const { return FName; }
  uint8_t Tag() const { return FTag; }
  TScLexemStatuses Status() const { return FStatus; }
  int64_t Offset() const { return FOffset; }
  int64_t Length() const { return FLength; }
  int MemberCount() const { return static_cast<int>(FMembers.size()); }
  TASN1Element* Member(int i) const { return FMembers.at(static_cast<size_t>(i)).get(); }
  int ChoiceIndex() const { return FChoiceIndex; }
  const String& FixedOid() const { return FFixedOid; }

 private:
  friend class TASN1Codec;
  friend class TASN1TemplateCompiler;
  friend class TASN1Parser;
  friend class TASN1Writer;

  // Content: the decoded content bytes (empty without input).
  std::pair<const uint8_t*, size_t> Content() const;
  void CheckType(std::initializer_list<TASN1DataType> allowed) const;
  void SetValue(TBytes value);
  void ClearEmptyUp();
  std::unique_ptr<TASN1Element> Copy(TASN1Element* parent) const;
  TASN1Element* Search(StringView name);

  TBytes FValue;
  const TBytes* FStream = nullptr;
  int64_t FOffset = 0;
  int64_t FHeaderLength = 0;
  int64_t FLength = 0;
  int64_t FExternalLength = 0;
  int32_t FWrapperHeaderLength = 0;
  TASN1DataType FDataType = dtAny;
  bool FIndefinite = false;
  std::unique_ptr<TByteRangeRef> FContentStream;
  TASN1Element* FParent = nullptr;
  int64_t FExternalTotal = 0;
  int64_t FReadPosition = 0;
  String FName;
  String FFixedOid;
  int32_t FChoiceIndex = -1;
  uint8_t FTag = 0;
  TScLexemStatuses FStatus = lsEmpty;
  std::vector<std::unique_ptr<TASN1Element>> FMembers;
  std::vector<std::unique_ptr<TASN1Element>> FItems;
};

class TASN1Codec : public TObject {
  JVO_CLASS(TASN1Codec, TObject)
 public:
  TASN1Codec() = default;
  ~TASN1Codec() override;
  TASN1Codec(const TASN1Codec&) = delete;
  TASN1Codec& operator=(const TASN1Codec&) = delete;

  // Init: a fresh copy of template number's prototype, ready to be filled.
  bool Init(int templateNo);
  // Parse: decodes data against template number; false when it does not fit.
  bool Parse(int templateNo, const TBytes& data);
  // Encode: DER of the current tree.
  TBytes Encode();
  TASN1Element* GetElement(StringView name);
  TASN1Element* GetRootElement() const;
  TASN1Element* Root() const { return FRoot.get(); }

 private:
  void Load(int templateNo);
  std::unique_ptr<TASN1Element> FRoot;
  std::unique_ptr<TBytes> FStream;
};

// Value conversions of content bytes (the element getters and setters call
// them). Readers raise as the typed getters do.
class TASN1Decoder {
 public:
  static String ReadOid(const uint8_t* p, size_t n);
  static TDateTime ReadTimestamp(const uint8_t* p, size_t n, TASN1DataType t);
  static int64_t ReadInteger(const uint8_t* p, size_t n);
  static TBytes ReadIntegerBytes(const uint8_t* p, size_t n);
  static String ReadString(const uint8_t* p, size_t n, TASN1DataType t);
};

class TASN1Encoder {
 public:
  static TBytes WriteOid(StringView dotted);
  static TBytes WriteTimestamp(TDateTime value, TASN1DataType t);
  static TBytes WriteInteger(int64_t value);
  static TBytes WriteIntegerBytes(const TBytes& magnitude);
  static TBytes WriteString(StringView value, TASN1DataType t);
};

// CompileASN1Template: the element tree of a template text (the root is a
// headerless container); seWrongDataFormat for a syntax error.
std::unique_ptr<TASN1Element> CompileASN1Template(std::string_view text);

}  // namespace jvo
