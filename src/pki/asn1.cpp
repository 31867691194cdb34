// TASN1Element and TASN1Codec: the tree, the typed getters and setters, the
// template cache, and the decoder (Parse) and encoder (Encode).
#include "pki/asn1.h"

#include <array>
#include <atomic>
#include <mutex>

#include "crypto/ct_utils.h"
#include "pki/asn1_templates.h"
#include "rtl/fork_locks.h"
#include "rtl/format.h"

namespace jvo {

namespace {

// Indexed by TASN1DataType, so the rows follow the enum. Tag is the whole identifier byte: SEQ and
// SET are 0x30 and 0x31 because they include the constructed bit 0x20.
struct TTypeRow {
  const char* Keyword;
  uint8_t Tag;
};

constexpr TTypeRow kTypes[] = {
    {"ANY", 0x3F},         {"ARRAY", 0x3F},        {"CHOICE", 0x3F},     {"BOOL", 0x01},
    {"INT", 0x02},         {"BIT", 0x03},          {"OCTSTR", 0x04},     {"NULL", 0x05},
    {"OID", 0x06},         {"ENUM", 0x0A},         {"UTF8STR", 0x0C},    {"NUMERICSTR", 0x12},
    {"PRINTABLESTR", 0x13}, {"TELETEXSTR", 0x14},  {"VIDEOTEXSTR", 0x15}, {"IA5STR", 0x16},
    {"GRAPHICSTR", 0x19},  {"VISIBLESTR", 0x1A},   {"GENERALSTR", 0x1B}, {"UNIVERSALSTR", 0x1C},
    {"BMPSTR", 0x1E},      {"UTCTIME", 0x17},      {"GENTIME", 0x18},    {"SEQ", 0x30},
    {"SET", 0x31},
};

// Relies on the string types being contiguous in the enum, from UTF8STR to BMPSTR in kTypes; a
// type inserted between them would be treated as text.
bool IsStringType(TASN1DataType t) { return t >= dtUtf8Str && t <= dtBmpStr; }

}  // namespace

const char* ASN1TypeKeyword(TASN1DataType t) { return t < dtUnknown ? kTypes[t].Keyword : ""; }
uint8_t ASN1TypeTag(TASN1DataType t) { return t < dtUnknown ? kTypes[t].Tag : 0x3F; }

TASN1DataType ASN1TypeByKeyword(std::string_view keyword) {
  for (uint8_t i = 0; i < dtUnknown; ++i)
    if (keyword == kTypes[i].Keyword) return static_cast<TASN1DataType>(i);
  return dtUnknown;
}

TASN1DataType ASN1TypeByTag(uint8_t tag) {
  // The first match wins, which matters for 0x3F: ANY, ARRAY and CHOICE share it, and the lookup
  // gives ANY.
  for (uint8_t i = 0; i < dtUnknown; ++i)
    if (kTypes[i].Tag == tag) return static_cast<TASN1DataType>(i);
  return dtUnknown;
}

TASN1DataType ASN1AnyType(uint8_t tag) {
  const TASN1DataType t = ASN1TypeByTag(tag);
  // Bits 0xC0 hold the tag class. A tag outside the universal class, such as 0x80, says nothing
  // about its type, so it is treated as a printable string, like a universal tag missing from the
  // table; 0x02 gives INT.
  return (tag & 0xC0) != 0 || t == dtUnknown ? dtPrintableStr : t;
}

// ---- element ------------------------------------------------------------------

std::unique_ptr<TASN1Element> TASN1Element::Copy(TASN1Element* parent) const {
  // Copies the description of an element and its members, but not FValue, FItems, FExternalLength
  // or FContentStream, so values set on the source do not carry over. The stream pointer is
  // shared, not duplicated, and each member copy gets the new element as parent.
  auto c = std::make_unique<TASN1Element>();
  c->FStream = FStream;
  c->FOffset = FOffset;
  c->FHeaderLength = FHeaderLength;
  c->FLength = FLength;
  c->FDataType = FDataType;
  c->FName = FName;
  c->FFixedOid = FFixedOid;
  c->FTag = FTag;
  c->FChoiceIndex = FChoiceIndex;
  c->FStatus = FStatus;
  c->FParent = parent;
  c->FMembers.reserve(FMembers.size());
  for (const auto& m : FMembers) c->FMembers.push_back(m->Copy(c.get()));
  return c;
}

std::pair<const uint8_t*, size_t> TASN1Element::Content() const {
  // An absent element reads as a null pointer with length 0, so getters must cope with zero bytes.
  if (FStream == nullptr || (FStatus & lsEmpty)) return {nullptr, 0};
  // Content follows the header: offset 10, header 2 and length 5 cover bytes 12 to 16. The test
  // below compares the length with what remains after start, since adding the two could overflow.
  const int64_t start = FOffset + FHeaderLength;
  // The decoder only records ranges inside the input; check all the same.
  if (start < 0 || FLength < 0 || static_cast<uint64_t>(start) > FStream->size() ||
      static_cast<uint64_t>(FLength) > FStream->size() - static_cast<uint64_t>(start))
    RaiseScError(seWrongDataFormat);
  return {FStream->data() + start, static_cast<size_t>(FLength)};
}

void TASN1Element::CheckType(std::initializer_list<TASN1DataType> allowed) const {
  for (auto t : allowed)
    if (FDataType == t) return;
  RaiseScError(seCannotConvert);
}

void TASN1Element::ClearEmptyUp() {
  // A present child implies present parents, so the flag is cleared from this element up to the
  // root.
  for (TASN1Element* e = this; e != nullptr; e = e->FParent) e->FStatus &= static_cast<uint8_t>(~lsEmpty);
}

// Stores bare content and drops lsEncoded, so a value set later replaces one given through
// SetEncodedData. The getters read the input range through Content, not FValue, so they do not
// return what was set here.
void TASN1Element::SetValue(TBytes value) {
  FValue = std::move(value);
  FStatus &= static_cast<uint8_t>(~lsEncoded);
  ClearEmptyUp();
}

TASN1Element* TASN1Element::Search(StringView name) {
  // Once an array has items, its own members serve just as the pattern for them, so the search
  // goes into the items and the first hit in item order wins. An item has the same flag but no
  // items of its own, so it falls through to its members.
  if ((FStatus & lsArray) && !FItems.empty()) {
    for (auto& item : FItems)
      if (TASN1Element* hit = item->Search(name)) return hit;
    return nullptr;
  }
  // Direct members are tried before going deeper, so a near name beats the same name nested in an
  // earlier sibling.
  for (auto& m : FMembers)
    if (SameText(m->FName, name)) return m.get();
  for (auto& m : FMembers) {
    // For a CHOICE with a selection, the chosen alternative alone is searched. Without one, the
    // branch below searches the alternatives, so they can be found before a choice is made.
    if (m->FDataType == dtChoice && m->FChoiceIndex >= 0) {
      TASN1Element* s = m->FMembers[static_cast<size_t>(m->FChoiceIndex)].get();
      if (SameText(s->FName, name)) return s;
      if (TASN1Element* hit = s->Search(name)) return hit;
    } else if (!m->FMembers.empty()) {
      if (TASN1Element* hit = m->Search(name)) return hit;
    }
  }
  return nullptr;
}

TASN1Element* TASN1Element::FindElement(StringView name) {
  TASN1Element* hit = Search(name);
  // Raises instead of returning null, so the result can be used directly; a CHOICE is replaced by
  // its selected alternative.
  if (hit == nullptr) throw EScError::CreateCode(seLexemNotFound, name);
  return hit->GetChoiceValue();
}

TASN1Element* TASN1Element::GetChoiceValue() {
  if (FDataType == dtChoice && FChoiceIndex >= 0) return FMembers[static_cast<size_t>(FChoiceIndex)].get();
  return this;
}

// Selecting records an index and erases nothing. An alternative without a value leaves the CHOICE
// empty until a setter on it clears the flag upwards.
void TASN1Element::SelectChoice(StringView memberName) {
  if (FDataType != dtChoice) RaiseScError(seInvalidInputArgs);
  for (size_t i = 0; i < FMembers.size(); ++i)
    if (SameText(FMembers[i]->FName, memberName)) {
      FChoiceIndex = static_cast<int32_t>(i);
      // A member that is always present (NULL, a fixed OID) makes the
      // CHOICE present as soon as it is selected.
      if (!FMembers[i]->GetIsEmpty()) ClearEmptyUp();
      return;
    }
  RaiseScError(seInvalidInputArgs);
}

TASN1Element* TASN1Element::GetItem(int index) const {
  if (index < 0 || index >= GetItemCount()) RaiseScError(seInvalidInputArgs);
  return FItems[static_cast<size_t>(index)].get();
}

void TASN1Element::SetItemCount(int count) {
  if (FDataType != dtArray && FDataType != dtSeq && FDataType != dtSet) RaiseScError(seCannotConvert);
  if (count < 0) RaiseScError(seInvalidInputArgs);
  if (static_cast<size_t>(count) < FItems.size()) {
    // Shrinking destroys the items at the end, so pointers from GetItem to them become invalid.
    FItems.resize(static_cast<size_t>(count));
    return;
  }
  while (FItems.size() < static_cast<size_t>(count)) {
    // Each new item is a copy of this element, which brings the member pattern along, and is
    // detached from the input because it was not read from there.
    auto item = Copy(this);
    item->FStream = nullptr;
    FItems.push_back(std::move(item));
  }
}

TBytes TASN1Element::GetEncodedData() const {
  // Covers header and content, unlike Content: offset 10, header 2 and length 5 return the seven
  // bytes 10 to 16.
  const int64_t total = FHeaderLength + FLength;
  if (FStream == nullptr) return TBytes(static_cast<size_t>(total < 0 ? 0 : total), 0);
  if (FOffset < 0 || total < 0 || static_cast<uint64_t>(FOffset) > FStream->size() ||
      static_cast<uint64_t>(total) > FStream->size() - static_cast<uint64_t>(FOffset))
    RaiseScError(seWrongDataFormat);
  return TBytes(FStream->begin() + FOffset, FStream->begin() + FOffset + total);
}

void TASN1Element::SetEncodedData(const TBytes& data) {
  // lsEncoded marks FValue as a finished encoding, as opposed to the bare content that SetValue
  // stores.
  FValue = data;
  FStatus |= lsEncoded;
  ClearEmptyUp();
}

TBytes TASN1Element::GetAsBytes() const {
  auto [p, n] = Content();
  // The first content byte of a BIT STRING counts the unused bits at the end. It is left out here,
  // so a lone count byte gives an empty result.
  if (FDataType == dtBit) return n <= 1 ? TBytes() : TBytes(p + 1, p + n);
  return TBytes(p, p + n);
}

void TASN1Element::SetAsBytes(const TBytes& value) {
  if (FDataType == dtBit) {
    TBytes v;
    v.reserve(value.size() + 1);
    // Writes a count of zero unused bits, so the value is a whole number of bytes: {A0} is stored
    // as {00, A0}.
    v.push_back(0);
    v.insert(v.end(), value.begin(), value.end());
    SetValue(std::move(v));
  } else {
    SetValue(value);
  }
}

bool TASN1Element::GetAsBoolean() const {
  CheckType({dtBool});
  auto [p, n] = Content();
  return n > 0 && p[0] != 0;
}

void TASN1Element::SetAsBoolean(bool value) {
  CheckType({dtBool});
  SetValue(TBytes{static_cast<uint8_t>(value ? 1 : 0)});
}

int64_t TASN1Element::GetAsInteger() const {
  CheckType({dtInt, dtEnum});
  auto [p, n] = Content();
  return TASN1Decoder::ReadInteger(p, n);
}

void TASN1Element::SetAsInteger(int64_t value) {
  CheckType({dtInt, dtEnum});
  SetValue(TASN1Encoder::WriteInteger(value));
}

TBytes TASN1Element::GetAsIntegerBytes() const {
  // Accepts INTEGER only, while GetAsInteger takes ENUMERATED too; the byte form serves numbers
  // wider than 64 bits.
  CheckType({dtInt});
  auto [p, n] = Content();
  return TASN1Decoder::ReadIntegerBytes(p, n);
}

void TASN1Element::SetAsIntegerBytes(const TBytes& value) {
  CheckType({dtInt});
  SetValue(TASN1Encoder::WriteIntegerBytes(value));
}

String TASN1Element::GetAsOID() const {
  CheckType({dtOid});
  auto [p, n] = Content();
  return TASN1Decoder::ReadOid(p, n);
}

void TASN1Element::SetAsOID(StringView value) {
  CheckType({dtOid});
  SetValue(TASN1Encoder::WriteOid(value));
}

TDateTime TASN1Element::GetAsTimestamp() const {
  CheckType({dtUtcTime, dtGenTime});
  auto [p, n] = Content();
  // The type is passed along because the text differs: UTCTime has a two-digit year,
  // GeneralizedTime four digits.
  return TASN1Decoder::ReadTimestamp(p, n, FDataType);
}

void TASN1Element::SetAsTimestamp(TDateTime value) {
  CheckType({dtUtcTime, dtGenTime});
  SetValue(TASN1Encoder::WriteTimestamp(value, FDataType));
}

namespace {
String UpperHex(const uint8_t* p, size_t n) {
  static const char16_t d[] = u"0123456789ABCDEF";
  String s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
}  // namespace

String TASN1Element::GetAsString() const {
  auto [p, n] = Content();
  switch (FDataType) {
    case dtBool:
      return GetAsBoolean() ? u"True" : u"False";
    case dtInt:
    case dtEnum:
      // Integers come out as the hexadecimal of their content bytes, not in decimal: 256 gives
      // "0100".
      return UpperHex(p, n);
    case dtBit:
      return n <= 1 ? String() : UpperHex(p + 1, n - 1);
    case dtNull:
      return String();
    case dtOid:
      return GetAsOID();
    case dtUtcTime:
    case dtGenTime:
      // An absent time gives an empty string, as there is no text to parse.
      return n == 0 ? String() : DateTimeToStr(GetAsTimestamp());
    default:
      if (IsStringType(FDataType)) return TASN1Decoder::ReadString(p, n, FDataType);
      return BytesToHex(p, n, u" ");
  }
}

void TASN1Element::SetAsString(StringView value) {
  switch (FDataType) {
    case dtBool:
      SetAsBoolean(StrToBool(value));
      return;
    case dtInt:
    case dtEnum:
      // Clearing the lowest bit of the length drops an unpaired last digit, so "ABC" is read as
      // "AB".
      SetValue(HexToBytes(value.substr(0, value.size() & ~size_t(1))));
      return;
    case dtBit: {
      TBytes v = HexToBytes(value.substr(0, value.size() & ~size_t(1)));
      v.insert(v.begin(), 0);
      SetValue(std::move(v));
      return;
    }
    case dtNull:
      // The text is ignored, but SetValue still runs because it marks the NULL as present.
      SetValue(TBytes());
      return;
    case dtOid:
      SetAsOID(value);
      return;
    case dtUtcTime:
    case dtGenTime:
      SetAsTimestamp(StrToDateTime(value));
      return;
    default:
      break;
  }
  if (IsStringType(FDataType)) {
    SetValue(TASN1Encoder::WriteString(value, FDataType));
    return;
  }
  // Pairs of hexadecimal digits, each optionally followed by a blank or colon;
  // a final unpaired digit is ignored.
  TBytes v;
  auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  // "0A:1B" reads 0A, steps over the colon to index 3, reads 1B and stops at 5. One separator is
  // skipped per pair; a second one is taken for a digit and raises when another character follows.
  for (size_t i = 0; i + 1 < value.size();) {
    const int h = digit(value[i]), l = digit(value[i + 1]);
    if (h < 0 || l < 0) RaiseScError(seCannotConvert);
    v.push_back(static_cast<uint8_t>(h << 4 | l));
    i += 2;
    if (i < value.size() && (value[i] == u' ' || value[i] == u':')) ++i;
  }
  SetValue(std::move(v));
}

void TASN1Element::SetDataType(TASN1DataType t) {
  // Only an ANY can be given a type, so once a concrete type is set a further call raises.
  if (FDataType != dtAny) RaiseScError(seDataTypeIsSet);
  if (t >= dtUnknown) RaiseScError(seInvalidInputArgs);
  FDataType = t;
  // 0xFF means that no tag was assigned; a tag that came from elsewhere is kept.
  if (FTag == 0xFF) FTag = ASN1TypeTag(t);
}

void TASN1Element::SetExternalLength(int64_t length) {
  if (length < 1) RaiseScError(seInvalidInputArgs);
  // Records a length without bytes, and the element counts as present from then on.
  FExternalLength = length;
  ClearEmptyUp();
}

const TByteRangeRef* TASN1Element::GetContentStream() {
  if (!FContentStream) {
    // A present element without an input buffer got its value from a setter, so there is no range
    // to refer to. The reference is built once and then kept, with the element as owner.
    if (!GetIsEmpty() && FStream == nullptr) RaiseScError(seInternalError);
    FContentStream = std::make_unique<TByteRangeRef>(FStream, FOffset + FHeaderLength, FLength);
  }
  return FContentStream.get();
}

// ---- template cache and codec -------------------------------------------------

namespace {

// The compiled templates, each made on first use under the build lock
// (held across fork) and freed when the library unloads.
struct TTemplateCache {
  // Readers take the atomic pointers without a lock; Owned is written under the lock and exists to
  // free the trees.
  std::array<std::atomic<TASN1Element*>, kASN1TemplateCount> Prototypes{};
  std::array<std::unique_ptr<TASN1Element>, kASN1TemplateCount> Owned;
};
// constinit guarantees initialization before dynamic initializers run, so code in other units'
// initializers can already use the cache.
constinit TTemplateCache gTemplateCache;

TTemplateCache& Cache() { return gTemplateCache; }

const TASN1Element* Prototype(int no) {
  if (no < 0 || no >= kASN1TemplateCount) RaiseScError(seInvalidInputArgs);
  TTemplateCache& c = Cache();
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished tree.
  const TASN1Element* p = c.Prototypes[static_cast<size_t>(no)].load(std::memory_order_acquire);
  if (p != nullptr) return p;
  const std::lock_guard<TForkSafeSection> guard(BuildLock());
  // Another thread may have built the tree while this one waited. The lock already orders the
  // accesses, so relaxed is enough.
  p = c.Prototypes[static_cast<size_t>(no)].load(std::memory_order_relaxed);
  if (p == nullptr) {
    auto tree = CompileASN1Template(ASN1TemplateText(no));  // may raise; nothing stored then
    p = tree.get();
    // Ownership is stored before the pointer is published, so no reader can hold a tree that lacks
    // an owner.
    c.Owned[static_cast<size_t>(no)] = std::move(tree);
    c.Prototypes[static_cast<size_t>(no)].store(const_cast<TASN1Element*>(p), std::memory_order_release);
  }
  return p;
}

}  // namespace

namespace {
// DropInput: the codec's copy of its input is wiped before it goes (the
// input may be a private key).
void DropInput(std::unique_ptr<TBytes>& Input) {
  if (Input) SecureZero(*Input);
  Input.reset();
}
}  // namespace

TASN1Codec::~TASN1Codec() { DropInput(FStream); }

void TASN1Codec::Load(int templateNo) {
  // The old tree goes before the input it refers to, and element pointers handed out earlier
  // become invalid. If Prototype raises, the codec is left without a tree. The copy keeps edits
  // away from the shared template.
  FRoot.reset();
  DropInput(FStream);
  FRoot = Prototype(templateNo)->Copy(nullptr);
}

bool TASN1Codec::Init(int templateNo) {
  Load(templateNo);
  // Failure is reported by exception, so the result is true whenever the call returns.
  return true;
}

TASN1Element* TASN1Codec::GetElement(StringView name) {
  // Null means that no template is loaded; an unknown name raises in FindElement instead.
  if (!FRoot) return nullptr;
  return FRoot->FindElement(name);
}

TASN1Element* TASN1Codec::GetRootElement() const {
  if (!FRoot || FRoot->FMembers.empty()) return nullptr;
  // FRoot is a holder around the template, so the outermost element of the structure is its first
  // member.
  return FRoot->FMembers[0].get();
}

}  // namespace jvo
