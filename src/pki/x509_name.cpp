/*
 * Builds, compares, prints and re-encodes X.509 names, from a single OID up to lists of general
 * names. Decoding runs downwards: a general name hands a directory name to TDistinguishedName,
 * which fills its RDNs, and each RDN reads its attributes through
 * TAttributeTypeAndValue::FromElement. Each attribute holds its original bytes for encoding and
 * display beside a canonical form for comparison, so equality of names rests on the canonical form
 * and not on the printed text. Containers own their items: Clone makes an empty object and calls
 * Assign, and Assign copies deeply.
 */
#include "pki/x509_name.h"

#include <algorithm>
#include <vector>

#include "pki/asn1_templates.h"
#include "pki/oid_registry.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// An empty string matches only another empty one; SameText decides only when both sides hold text.
bool SameOrBothEmpty(StringView a, StringView b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return SameText(a, b);
}

// Turns a failed template load into an exception, so the Encode methods can use the codec's
// elements without checking first.
void InitCodec(TASN1Codec& c, int templateNo) {
  if (!c.Init(templateNo)) RaiseScError(seWrongDataFormat);
}

}  // namespace

// ---- TOid -------------------------------------------------------------------

void TOid::CheckReadOnly() const {
  // Called ahead of any change or event, so a refused write leaves the OID untouched and its
  // listeners unaware.
  if (FReadOnly) RaiseScError(seChangingReadOnlyObject);
}

void TOid::SetValue(StringView Value) {
  CheckReadOnly();
  // Setting the value already held fires no event. A read-only object raises even then, since its
  // check comes first.
  if (Value == FValue) return;
  if (OnChanging.Assigned()) OnChanging(this);
  FValue = String(Value);
  // The name is derived again from the new OID so that the pair stays in step; an empty OID clears
  // the name without asking the registry.
  FName = FValue.empty() ? String() : OidToName(FValue);
  if (OnChange.Assigned()) OnChange(this);
}

void TOid::SetName(StringView Name) {
  CheckReadOnly();
  if (Name == FName) return;
  if (OnChanging.Assigned()) OnChanging(this);
  FName = String(Name);
  String oid = NameToOid(Name);
  // A name the registry does not resolve changes FName alone and leaves the earlier OID in place.
  // Code that needs a certain OID should set the value, not the name.
  if (!oid.empty()) FValue = oid;
  if (OnChange.Assigned()) OnChange(this);
}

TCloneableItem* TOid::Clone() const {
  auto* r = new TOid();
  r->Assign(this);
  return r;
}

void TOid::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TOid::ClassInfo())) RaiseAssignError(Source, this);
  CheckReadOnly();
  if (Source == this) return;
  const auto* s = static_cast<const TOid*>(Source);
  if (OnChanging.Assigned()) OnChanging(this);
  // Both strings are copied as they are, with no registry lookup, so a name set by hand survives.
  // The read-only flag and the event handlers are not copied.
  FValue = s->FValue;
  FName = s->FName;
  if (OnChange.Assigned()) OnChange(this);
}

// ---- TAttributeTypeAndValue ---------------------------------------------------

TAttributeTypeAndValue::TAttributeTypeAndValue(StringView TypeOid, const TBytes& Value, TASN1DataType DataType)
    : FType(TypeOid), FDataType(DataType), FValue(Value) {
  // A value that cannot be brought to canonical form does not raise; the result is recorded in
  // FReadable for callers to ask about.
  FReadable = CanonicalNameValue(DataType, FValue.data(), FValue.size(), FCanonical);
  // A tag number of 0x1F or more does not fit the single-byte tag form, where those five bits
  // announce a longer tag, so it is stored as 0. UTF8String, tag 12, is kept as 12.
  FValueTag = ASN1TypeTag(DataType) < 0x1F ? ASN1TypeTag(DataType) : 0;
}

TAttributeTypeAndValue::TAttributeTypeAndValue(StringView TypeOid, StringView Text, TASN1DataType DataType)
    : TAttributeTypeAndValue(TypeOid, TASN1Encoder::WriteString(Text, DataType), DataType) {}

// Returns a new object that the caller owns. An element that cannot be read still yields an
// object, with FReadable false, so a decoder can keep and show the name;
// TRelativeDistinguishedName::Decode handles the case where its type is left as dtUnknown.
TAttributeTypeAndValue* TAttributeTypeAndValue::FromElement(StringView TypeOid, const TBytes& Element) {
  TNameValue v;
  const bool readable = ReadNameValue(Element.data(), Element.size(), v);
  auto* r = new TAttributeTypeAndValue();
  r->FType.SetValue(TypeOid);
  r->FDataType = v.Type;
  r->FValue = std::move(v.Value);
  r->FCanonical = std::move(v.Canonical);
  r->FReadable = readable;
  r->FValueTag = v.Tag;
  return r;
}

String TAttributeTypeAndValue::GetValueString() const {
  return TASN1Decoder::ReadString(FValue.data(), FValue.size(), FDataType);
}

bool TAttributeTypeAndValue::ValueEquals(const TAttributeTypeAndValue* Other) const {
  // Compares only the canonical values. The attribute type is not looked at, so a caller that
  // needs the whole attribute to match must compare the OIDs too, as
  // TRelativeDistinguishedName::Equals does.
  return Other != nullptr && Other->FCanonical == FCanonical;
}

TBytes TAttributeTypeAndValue::Encode() const {
  TASN1Codec c;
  InitCodec(c, tAttributeTypeAndValue);
  c.GetElement(u"AttrType")->SetAsOID(FType.Value());
  TASN1Element* v = c.GetElement(u"AttrValue");
  v->SetDataType(FDataType);
  // Writes the stored bytes with their own data type and not FCanonical, which serves comparison
  // only.
  v->SetAsBytes(FValue);
  return c.Encode();
}

TCloneableItem* TAttributeTypeAndValue::Clone() const {
  auto* r = new TAttributeTypeAndValue();
  r->Assign(this);
  return r;
}

void TAttributeTypeAndValue::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TAttributeTypeAndValue::ClassInfo()))
    RaiseAssignError(Source, this);
  const auto* s = static_cast<const TAttributeTypeAndValue*>(Source);
  // Goes first because it raises on a read-only target, before any other field has changed. It
  // also returns early for the same object, and the plain copies below do no harm then, so no self
  // check is needed.
  FType.Assign(&s->FType);
  FDataType = s->FDataType;
  FValue = s->FValue;
  FCanonical = s->FCanonical;
  FReadable = s->FReadable;
  FValueTag = s->FValueTag;
}

// ---- TX509Attribute -------------------------------------------------------------

void TX509Attribute::AddValue(TAttributeTypeAndValue* Item) {
  // On success the list takes over Item. If Add raises, Item still belongs to the caller, which is
  // why the two overloads below delete their object in that case.
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  FValues.Add(Item);
}

void TX509Attribute::AddValue(const TBytes& Value, TASN1DataType DataType) {
  auto* v = new TAttributeTypeAndValue(FType.Value(), Value, DataType);
  try {
    FValues.Add(v);
  } catch (...) {
    delete v;
    throw;
  }
}

void TX509Attribute::AddValue(StringView Text, TASN1DataType DataType) {
  auto* v = new TAttributeTypeAndValue(FType.Value(), Text, DataType);
  try {
    FValues.Add(v);
  } catch (...) {
    delete v;
    throw;
  }
}

void TX509Attribute::SetValue(int Index, TAttributeTypeAndValue* Item) {
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  FValues.SetItem(Index, Item);
}

TBytes TX509Attribute::Encode() const {
  TASN1Codec c;
  InitCodec(c, tAttribute);
  c.GetElement(u"Type")->SetAsOID(FType.Value());
  TASN1Element* values = c.GetElement(u"Values");
  // The count has to be set first: it creates the slots that GetItem(i) fills in the loop.
  values->SetItemCount(FValues.GetCount());
  for (int i = 0; i < FValues.GetCount(); ++i) {
    TASN1Element* v = values->GetItem(i)->FindElement(u"Value");
    v->SetDataType(FValues.GetItem(i)->DataType());
    v->SetAsBytes(FValues.GetItem(i)->Value());
  }
  return c.Encode();
}

void TX509Attribute::Decode(TASN1Element* Element) {
  FValues.Clear();
  if (Element == nullptr) return;
  // Has to come before the loop, because AddValue copies FType's OID into every value it creates.
  // With a null Element the method has already returned, leaving no values but the earlier type.
  FType.SetValue(Element->FindElement(u"Type")->GetAsOID());
  TASN1Element* values = Element->FindElement(u"Values");
  for (int i = 0; i < values->GetItemCount(); ++i) {
    TASN1Element* v = values->GetItem(i)->FindElement(u"Value");
    AddValue(v->GetAsBytes(), v->GetDataType());
  }
}

TCloneableItem* TX509Attribute::Clone() const {
  auto* r = new TX509Attribute();
  r->Assign(this);
  return r;
}

void TX509Attribute::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TX509Attribute::ClassInfo())) RaiseAssignError(Source, this);
  if (Source == this) return;
  const auto* s = static_cast<const TX509Attribute*>(Source);
  FType.Assign(&s->FType);
  FValues.Assign(&s->FValues);
}

int TX509AttributeList::GetTemplateId() const { return tAttributes; }

TBytes TX509AttributeList::Encode() const {
  TASN1Codec c;
  InitCodec(c, GetTemplateId());
  TASN1Element* root = c.GetRootElement();
  root->SetItemCount(GetCount());
  // Each attribute is encoded by a codec of its own and the finished bytes are placed in the slot
  // whole.
  for (int i = 0; i < GetCount(); ++i) root->GetItem(i)->SetEncodedData(GetItem(i)->Encode());
  return c.Encode();
}

void TX509AttributeList::Decode(TASN1Element* Element) {
  Clear();
  if (Element == nullptr) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    auto* a = new TX509Attribute();
    // Added before it is decoded, so that the list owns it if Decode raises. The object is then
    // not leaked, but the list keeps the partly filled item.
    Add(a);
    a->Decode(Element->GetItem(i));
  }
}

// ---- TRelativeDistinguishedName ---------------------------------------------------

int TRelativeDistinguishedName::IndexOfName(StringView Name) const {
  for (int i = 0; i < GetCount(); ++i) {
    const TOid& t = GetItem(i)->Type();
    if (SameOrBothEmpty(t.Value(), Name) || SameOrBothEmpty(t.GetDisplayName(), Name)) return i;
  }
  return -1;
}

String TRelativeDistinguishedName::GetValueByName(StringView Name) const {
  const int i = IndexOfName(Name);
  // A missing attribute raises here; use IndexOfName, which gives -1, where absence is normal.
  if (i < 0) throw EScError::CreateCode(seDistinguishedNameNotFound, Name);
  return GetValueString(i);
}

String TRelativeDistinguishedName::ToString() const {
  String r;
  for (int i = 0; i < GetCount(); ++i) {
    if (i > 0) r += u", ";
    // Values are not escaped, so one that contains ", " looks like two attributes. The text is for
    // display and should not be parsed or used to compare names.
    r += GetName(i) + u"=" + GetValueString(i);
  }
  return r;
}

// An RDN is a set, so order does not count but repeats do: {a, b} equals {b, a}, while {a, a, b}
// and {a, b, b}, both of three items, differ at the second place once sorted.
bool TRelativeDistinguishedName::Equals(const TRelativeDistinguishedName* Other) const {
  if (Other == nullptr || Other->GetCount() != GetCount()) return false;
  const auto same = [](const TAttributeTypeAndValue* a, const TAttributeTypeAndValue* b) {
    return a->Type().Value() == b->Type().Value() && a->ValueEquals(b);
  };
  // The usual RDN has one attribute and is compared directly, without building and sorting two
  // vectors.
  if (GetCount() == 1) return same(GetItem(0), Other->GetItem(0));
  // Two sets (with repeats): each sorted, then compared in step.
  const auto sorted = [](const TRelativeDistinguishedName& r) {
    std::vector<const TAttributeTypeAndValue*> v;
    v.reserve(static_cast<size_t>(r.GetCount()));
    for (int i = 0; i < r.GetCount(); ++i) v.push_back(r.GetItem(i));
    std::sort(v.begin(), v.end(), [](const TAttributeTypeAndValue* a, const TAttributeTypeAndValue* b) {
      const int c = a->Type().Value().compare(b->Type().Value());
      // The order must rest on the same two things that "same" compares, the OID and the canonical
      // value. Otherwise equal sets could be sorted differently and fail the comparison in step.
      return c != 0 ? c < 0 : a->CanonicalValue() < b->CanonicalValue();
    });
    return v;
  };
  const std::vector<const TAttributeTypeAndValue*> mine = sorted(*this), theirs = sorted(*Other);
  // The counts were found equal at the top, so theirs[i] is in range.
  for (size_t i = 0; i < mine.size(); ++i)
    if (!same(mine[i], theirs[i])) return false;
  return true;
}

TBytes TRelativeDistinguishedName::Encode() const {
  TASN1Codec c;
  InitCodec(c, tRelativeDistinguishedName);
  TASN1Element* root = c.GetRootElement();
  root->SetItemCount(GetCount());
  for (int i = 0; i < GetCount(); ++i) root->GetItem(i)->FindElement(u"Attr")->SetAsBytes(GetItem(i)->Encode());
  return c.Encode();
}

void TRelativeDistinguishedName::Decode(TASN1Element* Element) {
  FValues.Clear();
  if (Element == nullptr) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    TASN1Element* item = Element->GetItem(i);
    const String type = item->FindElement(u"AttrType")->GetAsOID();
    TASN1Element* v = item->FindElement(u"AttrValue");
    // The value read from its element as OpenSSL reads it (compared as the
    // name keys compare it); one that is not a single element of a low tag
    // number keeps the type and bytes the codec gives it for display.
    TAttributeTypeAndValue* a = TAttributeTypeAndValue::FromElement(type, v->GetEncodedData());
    if (a->FDataType == dtUnknown) {
      // Only the type and bytes for display are replaced. FReadable and the canonical value stay
      // as FromElement left them, so this fallback does not turn an unreadable attribute into a
      // readable one.
      a->FDataType = v->GetDataType();
      try {
        a->FValue = v->GetAsBytes();
      } catch (...) {
        // The object is not in FValues yet, so nothing else would free it.
        delete a;
        throw;
      }
    }
    FValues.Add(a);
  }
}

TCloneableItem* TRelativeDistinguishedName::Clone() const {
  auto* r = new TRelativeDistinguishedName();
  r->Assign(this);
  return r;
}

void TRelativeDistinguishedName::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TRelativeDistinguishedName::ClassInfo()))
    RaiseAssignError(Source, this);
  // Without this check, assigning an object to itself would clear the very items it is about to
  // clone.
  if (Source == this) return;
  const auto* s = static_cast<const TRelativeDistinguishedName*>(Source);
  FValues.Clear();
  for (int i = 0; i < s->GetCount(); ++i) FValues.Add(static_cast<TAttributeTypeAndValue*>(s->GetItem(i)->Clone()));
}

// ---- TDistinguishedName -------------------------------------------------------------

int TDistinguishedName::GetAttributeCount() const {
  int n = 0;
  for (int i = 0; i < FRdns.Count(); ++i) n += FRdns[i]->GetCount();
  return n;
}

// Maps an index that runs across all RDNs to one attribute. With RDNs of 1, 2 and 1 attributes,
// Index 2 is not below 1 and becomes 1, which is below 2, so the result is the second attribute of
// the second RDN. An empty RDN takes nothing off and is passed over; an index past the end raises.
const TAttributeTypeAndValue* TDistinguishedName::AttributeAt(int Index) const {
  int p = Index;
  for (int i = 0; i < FRdns.Count(); ++i) {
    if (p < FRdns[i]->GetCount()) return FRdns[i]->GetItem(p);
    p -= FRdns[i]->GetCount();
  }
  RaiseListIndexError(p);
}

String TDistinguishedName::GetName(int Index) const { return AttributeAt(Index)->Type().GetDisplayName(); }

String TDistinguishedName::GetValueString(int Index) const { return AttributeAt(Index)->GetValueString(); }

int TDistinguishedName::IndexOfName(StringView Name) const {
  int before = 0;
  for (int i = 0; i < FRdns.Count(); ++i) {
    const int j = FRdns[i]->IndexOfName(Name);
    // Adds the attributes of the RDNs already passed, so the result fits GetName and
    // GetValueString: a match at 1 in the second RDN, after a first RDN of one attribute, gives 2.
    if (j >= 0) return before + j;
    before += FRdns[i]->GetCount();
  }
  return -1;
}

String TDistinguishedName::GetValue(StringView Name) const {
  for (int i = 0; i < FRdns.Count(); ++i) {
    const int j = FRdns[i]->IndexOfName(Name);
    if (j >= 0) return FRdns[i]->GetValueString(j);
  }
  throw EScError::CreateCode(seDistinguishedNameNotFound, Name);
}

String TDistinguishedName::ToString() const {
  String r;
  for (int i = 0; i < FRdns.Count(); ++i) {
    // RDNs are parted by "; " and the attributes inside one by ", ", so the text shows which
    // attributes share an RDN.
    if (i > 0) r += u"; ";
    r += FRdns[i]->ToString();
  }
  return r;
}

// One unreadable attribute makes the whole name unreadable; a name without attributes counts as
// readable.
bool TDistinguishedName::Readable() const {
  for (int i = 0; i < FRdns.Count(); ++i)
    for (int j = 0; j < FRdns[i]->GetCount(); ++j)
      if (!FRdns[i]->GetItem(j)->Readable()) return false;
  return true;
}

namespace {

// NextRdn: the position of the first RDN at or after i that holds an
// attribute, or Count.
int NextRdn(const TDistinguishedName& n, int i) {
  while (i < n.GetRdnCount() && n.GetRdn(i)->GetCount() == 0) ++i;
  return i;
}

}  // namespace

bool TDistinguishedName::Equals(const TDistinguishedName* Other) const {
  if (Other == nullptr) return false;
  // Empty RDNs are stepped over on both sides, so [CN=a], [], [O=b] equals [CN=a], [O=b]. The
  // order of the RDNs does matter, unlike that of the attributes inside one.
  int i = NextRdn(*this, 0), j = NextRdn(*Other, 0);
  for (; i < GetRdnCount() && j < Other->GetRdnCount(); i = NextRdn(*this, i + 1), j = NextRdn(*Other, j + 1))
    if (!FRdns[i]->Equals(Other->FRdns[j])) return false;
  // Both names have to run out together; if one still has a filled RDN, it is longer and the names
  // differ.
  return i == GetRdnCount() && j == Other->GetRdnCount();
}

bool TDistinguishedName::BeginsWith(const TDistinguishedName& Base) const {
  int i = NextRdn(*this, 0), j = NextRdn(Base, 0);
  for (; i < GetRdnCount() && j < Base.GetRdnCount(); i = NextRdn(*this, i + 1), j = NextRdn(Base, j + 1))
    if (!FRdns[i]->Equals(Base.FRdns[j])) return false;
  // Only Base has to be used up. C=X, O=Y, CN=Z begins with C=X, O=Y but not the other way round,
  // and a Base without attributes is a prefix of every name.
  return j == Base.GetRdnCount();
}

TBytes TDistinguishedName::Encode() const {
  TASN1Codec c;
  InitCodec(c, tName);
  TASN1Element* root = c.GetRootElement();
  // Empty RDNs are counted and written too, so two names that Equals accepts can still encode to
  // different bytes.
  root->SetItemCount(GetRdnCount());
  for (int i = 0; i < GetRdnCount(); ++i) root->GetItem(i)->FindElement(u"Attrs")->SetEncodedData(FRdns[i]->Encode());
  return c.Encode();
}

void TDistinguishedName::Decode(TASN1Element* Element) {
  FRdns.Clear();
  if (Element == nullptr) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    auto* rdn = new TRelativeDistinguishedName();
    // Added before decoding for the same reason as in TX509AttributeList::Decode: the list frees
    // it if Decode raises.
    FRdns.Add(rdn);
    rdn->Decode(Element->GetItem(i)->FindElement(u"Attrs"));
  }
}

TCloneableItem* TDistinguishedName::Clone() const {
  auto* r = new TDistinguishedName();
  r->Assign(this);
  return r;
}

void TDistinguishedName::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TDistinguishedName::ClassInfo())) RaiseAssignError(Source, this);
  if (Source == this) return;
  const auto* s = static_cast<const TDistinguishedName*>(Source);
  FRdns.Clear();
  for (int i = 0; i < s->GetRdnCount(); ++i) {
    auto* rdn = new TRelativeDistinguishedName();
    FRdns.Add(rdn);
    rdn->Assign(s->FRdns[i]);
  }
}

// ---- TGeneralName -------------------------------------------------------------------

void TGeneralName::Decode(TASN1Element* Element) {
  // The element's name tells which form was chosen, and the branches below depend on it. The next
  // two fields are emptied because not every branch sets them, and an object decoded again would
  // keep old values.
  FKind = Element->Name();
  FRawValue.clear();
  FOtherNameType.clear();
  if (SameText(FKind, u"OtherName")) {
    FOtherNameType = Element->FindElement(u"TypeId")->GetAsOID();
    TASN1Element* value = Element->FindElement(u"Value");
    FValue = Element->FindElement(u"TypeId")->GetAsString() + u"=" + value->GetAsString();
    // The explicit [0] holds the value's own element.
    FRawValue = value->GetAsBytes();
  } else if (SameText(FKind, u"DirectoryName")) {
    FDirectoryName.Decode(Element);
    // The text is for display; comparison of directory names uses the decoded FDirectoryName.
    FValue = FDirectoryName.ToString();
  } else if (SameText(FKind, u"EdiPartyName")) {
    FValue = Element->FindElement(u"NameAssigner")->GetAsString() + u"=" +
             Element->FindElement(u"PartyName")->GetAsString();
  } else {
    FValue = Element->GetAsString();
    // Of the forms that reach this branch only these four keep their bytes; for any other
    // FRawValue stays empty and just the text is available.
    if (SameText(FKind, u"IPAddress") || SameText(FKind, u"DNSName") || SameText(FKind, u"Rfc822Name") ||
        SameText(FKind, u"URL"))
      FRawValue = Element->GetAsBytes();
  }
}

String TGeneralName::ToString() const {
  // With no kind the bare value is returned. Otherwise the kind goes in front, so a DNS name "a"
  // prints as "DNSName=a" and a directory name gets a label of its own.
  if (FKind.empty()) return FValue;
  if (FKind == u"DirectoryName") return u"Directory Address: " + FValue;
  if (FKind == u"OtherName" || FKind == u"EdiPartyName" || FKind == u"Relative Name") return FKind + u": " + FValue;
  return FKind + u"=" + FValue;
}

bool TGeneralName::Equals(const TGeneralName* Other) const {
  if (Other == nullptr) return false;
  // Two directory names are compared RDN by RDN on canonical values, so differences in their
  // printed text do not decide; any other pair is compared by its text.
  if (FKind == u"DirectoryName" && Other->FKind == u"DirectoryName")
    return FDirectoryName.Equals(&Other->FDirectoryName);
  return SameOrBothEmpty(FValue, Other->FValue);
}

bool TGeneralName::EqualsDirectoryName(const TDistinguishedName* Name) const {
  return Name != nullptr && FDirectoryName.Equals(Name);
}

TCloneableItem* TGeneralName::Clone() const {
  auto* r = new TGeneralName();
  r->Assign(this);
  return r;
}

void TGeneralName::Assign(const TCloneableItem* Source) {
  if (Source == nullptr || !IsClassByName(Source, TGeneralName::ClassInfo())) RaiseAssignError(Source, this);
  if (Source == this) return;
  const auto* s = static_cast<const TGeneralName*>(Source);
  FKind = s->FKind;
  FValue = s->FValue;
  FRawValue = s->FRawValue;
  FOtherNameType = s->FOtherNameType;
  FDirectoryName.Assign(&s->FDirectoryName);
}

// ---- TGeneralNames ----------------------------------------------------------------------

void TGeneralNames::Decode(TASN1Element* Element) {
  // Nothing is cleared here, unlike in the other Decode methods: names are added to those already
  // held. A caller that decodes into the same object again must clear it first. A null or empty
  // element adds nothing.
  if (Element == nullptr || Element->GetIsEmpty()) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    auto* n = new TGeneralName();
    Add(n);
    n->Decode(Element->GetItem(i)->FindElement(u"Name"));
  }
}

String TGeneralNames::ToString() const {
  String r;
  for (int i = 0; i < GetCount(); ++i) {
    if (i > 0) r += u"; ";
    r += GetItem(i)->ToString();
  }
  return r;
}

// Compares position by position, so the same names in another order are not equal. Two empty lists
// are.
bool TGeneralNames::Equals(const TGeneralNames* Other) const {
  if (Other == nullptr || Other->GetCount() != GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (!GetItem(i)->Equals(Other->GetItem(i))) return false;
  return true;
}

bool TGeneralNames::ContainsDirectoryName(const TDistinguishedName* Name) const {
  if (Name == nullptr) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (GetItem(i)->EqualsDirectoryName(Name)) return true;
  return false;
}

// Returns the first name of that kind, or null when there is none. The list still owns the object,
// so the pointer is good only while the item stays in it.
TGeneralName* TGeneralNames::FindByKind(StringView Kind) const {
  for (int i = 0; i < GetCount(); ++i)
    if (SameOrBothEmpty(GetItem(i)->Kind(), Kind)) return GetItem(i);
  return nullptr;
}

}  // namespace jvo
