// X.500 naming values of certificates and revocation lists: an object
// identifier with its display name (TOid), one attribute of a name
// (TAttributeTypeAndValue), a relative distinguished name (a set of
// attributes), a distinguished name (a sequence of relative names), a general
// X.509 attribute with several values (TX509Attribute), and the X.509
// GeneralName (TGeneralName, TGeneralNames).
//
// Values keep what the encoding held: an attribute keeps its string type
// and content bytes (a string written in chunks, its chunks joined, as
// OpenSSL reads it: ReadNameValue). Names compare in their canonical form
// (CanonicalNameValue: RFC 5280 section 7.1 as OpenSSL reads it), computed
// once when an attribute is made: the string types of the directory-string
// family alike, ASCII case folded, blanks trimmed and collapsed; a
// multi-valued RDN as a set; an empty RDN dropped. An attribute says
// whether OpenSSL reads its value at all (Readable): a name constraint
// that applies to a value it does not read refuses the certificate. Texts
// (ToString) are for display only and are never parsed back.
//
// None of these classes locks; the certificate or list that owns a value
// decodes it under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "pki/asn1.h"
#include "pki/sc_utils.h"
#include "rtl/method.h"

namespace jvo {

// TOid: a dotted object identifier and its name from the OID registry.
class TOid : public TCloneableItem {
  JVO_CLASS(TOid, TCloneableItem)
 public:
  TOid() = default;
  explicit TOid(StringView Value) { SetValue(Value); }

  const String& Value() const { return FValue; }
  const String& Name() const { return FName; }
  // SetValue: a different value fires OnChanging, takes the value and its
  // registry name, then fires OnChange; the same value does nothing.
  void SetValue(StringView Value);
  // SetName: a name the registry knows sets the value too; an unknown name
  // keeps the value.
  void SetName(StringView Name);
  String GetDisplayName() const { return FName.empty() ? FValue : FName; }

  void SetReadOnly(bool Flag) { FReadOnly = Flag; }
  bool ReadOnly() const { return FReadOnly; }
  void CheckReadOnly() const;

  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

  TCloneableItem* Clone() const override;
  // Assign: copies value and name (the events fire even for equal values).
  void Assign(const TCloneableItem* Source) override;

 private:
  String FValue;
  String FName;
  bool FReadOnly = false;
};

class TOidList : public TCheckedObjectList {
  JVO_CLASS(TOidList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TOid::ClassInfo(); }
  TOid* GetItem(int Index) const { return static_cast<TOid*>(TCheckedObjectList::GetItem(Index)); }
};

// CanonicalNameValue: the form in which an attribute value of type
// DataType with the content bytes Data[0, Size) is compared, into Out (its
// old content replaced): a tag byte and content bytes. A string of UTF8String,
// BMPString, UniversalString (UCS-4, big-endian), PrintableString,
// TeletexString, IA5String or VisibleString becomes a UTF8String of its
// characters (a one-byte string's bytes read as Latin-1), blanks (space,
// tab, CR, LF, VT, FF) at either end removed, each inner run of them one
// space, ASCII letters in lower case; a value of any other type, or a
// string whose bytes are not what its type says (broken UTF-8, a
// surrogate, an odd-length BMPString), is its own tag and bytes,
// unchanged; a BIT STRING (its octets whole, no unused bits) is its tag,
// a count of 0 and its octets. Two values match when their forms are equal. The work is one
// pass over the bytes. True when OpenSSL reads such a value into its
// canonical form: false for a string whose bytes are not of its type, and
// for the types its name reader refuses (VisibleString, GeneralString,
// GraphicString, VideotexString, OCTET STRING, ...).
bool CanonicalNameValue(TASN1DataType DataType, const uint8_t* Data, size_t Size, TBytes& Out);
TBytes CanonicalNameValue(TASN1DataType DataType, const TBytes& Value);

// TNameValue: an attribute value of a name as ReadNameValue reads it.
struct TNameValue {
  TASN1DataType Type = dtUnknown;  // as the ANY reader types it; dtUnknown: not one element
  uint8_t Tag = 0;                 // the universal tag number of the value read, 0 for none
  TBytes Value;                    // the content (a constructed string's chunks joined)
  TBytes Canonical;                // its CanonicalNameValue form
};

// ReadNameValue: the value element Element[0, Size) (tag, length, content)
// of an attribute of a name, read as OpenSSL's name reader reads it: a
// constructed string (UTF8String, PrintableString, BMPString, ... in
// chunks) is the concatenation of its chunks, whatever their tags, nested
// at most five deep below the string and at most 4096 chunks in all; a
// value of a universal tag that no string type has (ObjectDescriptor,
// REAL, RELATIVE-OID, ...) keeps its tag and bytes; a BIT STRING (in
// chunks too) keeps its count of unused bits, those bits cleared; a
// SEQUENCE is compared as its whole element, its own header in the length
// form it came in (long, indefinite: OpenSSL keeps those bytes). True when OpenSSL reads
// the value into its canonical form (false for the types it refuses, a
// tag of another class, chunks nested deeper or more of them, broken
// bytes); the canonical form is made either way, a value not read being
// its own tag and bytes (equal only to itself). The work is linear in Size.
bool ReadNameValue(const uint8_t* Element, size_t Size, TNameValue& Out);

// NameValueUtf8: the characters of a string value of universal tag number
// Tag in UTF-8 (OpenSSL's ASN1_STRING_to_UTF8: the string types it
// converts, one-byte strings as Latin-1); false for any other tag or
// bytes not of the type.
bool NameValueUtf8(uint8_t Tag, const TBytes& Value, std::string& Out);

// TAttributeTypeAndValue: the type, the ASN.1 type of the value as received
// (or to be written), the value's content bytes and its canonical form.
class TAttributeTypeAndValue : public TCloneableItem {
  JVO_CLASS(TAttributeTypeAndValue, TCloneableItem)
 public:
  TAttributeTypeAndValue(StringView TypeOid, const TBytes& Value, TASN1DataType DataType);
  // From a text, written for the data type (UTF-8, one byte per character,
  // UTF-16 big-endian, ...).
  TAttributeTypeAndValue(StringView TypeOid, StringView Text, TASN1DataType DataType);
  // FromElement: the attribute of type TypeOid whose value element (tag,
  // length, content) is Element, read by ReadNameValue.
  static TAttributeTypeAndValue* FromElement(StringView TypeOid, const TBytes& Element);

  const TOid& Type() const { return FType; }
  void SetType(const TOid* Type) { FType.Assign(Type); }
  TASN1DataType DataType() const { return FDataType; }
  const TBytes& Value() const { return FValue; }
  String GetValueString() const;
  // CanonicalValue: CanonicalNameValue of the value.
  const TBytes& CanonicalValue() const { return FCanonical; }
  // Readable: the value is one OpenSSL reads into its canonical form (see
  // ReadNameValue); a name constraint that applies to a value that is not
  // refuses the certificate.
  bool Readable() const { return FReadable; }
  // ValueTag: the universal tag number of the value as read (a constructed
  // string's too), 0 when it has none.
  uint8_t ValueTag() const { return FValueTag; }
  // ValueUtf8: the value's characters in UTF-8 (NameValueUtf8); false when
  // it is no string OpenSSL converts.
  bool ValueUtf8(std::string& Out) const { return FReadable && NameValueUtf8(FValueTag, FValue, Out); }
  // ValueEquals: the same canonical value (attribute types not compared).
  bool ValueEquals(const TAttributeTypeAndValue* Other) const;
  // Encode: the type and value elements one after the other (the content of
  // an AttributeTypeAndValue SEQUENCE).
  TBytes Encode() const;

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  friend class TRelativeDistinguishedName;
  TAttributeTypeAndValue() = default;

  TOid FType;
  TASN1DataType FDataType = dtUnknown;
  TBytes FValue;
  TBytes FCanonical;
  bool FReadable = false;
  uint8_t FValueTag = 0;
};

class TAttributeTypeAndValueList : public TCheckedObjectList {
  JVO_CLASS(TAttributeTypeAndValueList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TAttributeTypeAndValue::ClassInfo(); }
  TAttributeTypeAndValue* GetItem(int Index) const {
    return static_cast<TAttributeTypeAndValue*>(TCheckedObjectList::GetItem(Index));
  }
};

// TX509Attribute: an attribute type with a set of values.
class TX509Attribute : public TCloneableItem {
  JVO_CLASS(TX509Attribute, TCloneableItem)
 public:
  TX509Attribute() = default;
  const TOid& Type() const { return FType; }
  void SetType(const TOid* Type) { FType.Assign(Type); }
  void AddValue(TAttributeTypeAndValue* Item);
  void AddValue(const TBytes& Value, TASN1DataType DataType);
  void AddValue(StringView Text, TASN1DataType DataType);
  TAttributeTypeAndValue* GetValue(int Index) const { return FValues.GetItem(Index); }
  void SetValue(int Index, TAttributeTypeAndValue* Item);
  void DeleteValue(int Index) { FValues.Delete(Index); }
  void ClearValues() { FValues.Clear(); }
  int GetValueCount() const { return FValues.GetCount(); }

  TBytes Encode() const;
  void Decode(TASN1Element* Element);

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  TOid FType;
  TAttributeTypeAndValueList FValues;
};

class TX509AttributeList : public TCheckedObjectList {
  JVO_CLASS(TX509AttributeList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TX509Attribute::ClassInfo(); }
  TX509Attribute* GetItem(int Index) const { return static_cast<TX509Attribute*>(TCheckedObjectList::GetItem(Index)); }
  virtual int GetTemplateId() const;
  TBytes Encode() const;
  void Decode(TASN1Element* Element);
};

// TRelativeDistinguishedName: a set of attributes.
class TRelativeDistinguishedName : public TCloneableItem {
  JVO_CLASS(TRelativeDistinguishedName, TCloneableItem)
 public:
  int GetCount() const { return FValues.GetCount(); }
  TAttributeTypeAndValue* GetItem(int Index) const { return FValues.GetItem(Index); }
  void Add(TAttributeTypeAndValue* Item) { FValues.Add(Item); }
  String GetName(int Index) const { return GetItem(Index)->Type().GetDisplayName(); }
  String GetValueString(int Index) const { return GetItem(Index)->GetValueString(); }
  // IndexOfName: by dotted OID or display name, without regard to ASCII case.
  int IndexOfName(StringView Name) const;
  // GetValueByName: seDistinguishedNameNotFound when absent.
  String GetValueByName(StringView Name) const;
  // ToString: "type=value" pairs joined by ", ".
  String ToString() const;
  // Equals: the two sets hold the same attributes: the same count, and
  // each attribute paired with one of the other of the same type OID and
  // canonical value (order ignored, a repeated attribute counted as often
  // as it is repeated). O(n log n) in the count.
  bool Equals(const TRelativeDistinguishedName* Other) const;
  TBytes Encode() const;
  void Decode(TASN1Element* Element);

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  TAttributeTypeAndValueList FValues;
};

// TDistinguishedName: relative names in the order of the encoding.
class TDistinguishedName : public TCloneableItem {
  JVO_CLASS(TDistinguishedName, TCloneableItem)
 public:
  int GetRdnCount() const { return FRdns.Count(); }
  TRelativeDistinguishedName* GetRdn(int Index) const { return FRdns.Items(Index); }
  void AddRdn(TRelativeDistinguishedName* Rdn) { FRdns.Add(Rdn); }
  int GetAttributeCount() const;
  // Readable: every attribute is (TAttributeTypeAndValue::Readable).
  bool Readable() const;
  // GetName / GetValueString: by a position counted across all RDNs; past the
  // end, EListError "List index out of bounds (<position - total>)".
  String GetName(int Index) const;
  String GetValueString(int Index) const;
  int IndexOfName(StringView Name) const;
  // GetValue: the first attribute by dotted OID or display name;
  // seDistinguishedNameNotFound when absent.
  String GetValue(StringView Name) const;
  // ToString: the RDN texts in encoding order joined by "; ".
  String ToString() const;
  // Equals: the RDNs that hold attributes, the same count of them and each
  // equal to the other's of its place (RFC 5280 section 7.1; OpenSSL's
  // X509_NAME_cmp gives 0 for the same pairs: an empty RDN, SET {}, is
  // dropped as OpenSSL drops it).
  // BeginsWith: the RDNs of Base that hold attributes are, in order, the
  // first such RDNs of this name (a directoryName constraint's subtree).
  bool Equals(const TDistinguishedName* Other) const;
  bool BeginsWith(const TDistinguishedName& Base) const;
  TBytes Encode() const;
  void Decode(TASN1Element* Element);

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  const TAttributeTypeAndValue* AttributeAt(int Index) const;
  TCRObjectList<TRelativeDistinguishedName> FRdns;
};

class TDistinguishedNameList : public TCheckedObjectList {
  JVO_CLASS(TDistinguishedNameList, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TDistinguishedName::ClassInfo(); }
  TDistinguishedName* GetItem(int Index) const {
    return static_cast<TDistinguishedName*>(TCheckedObjectList::GetItem(Index));
  }
};

// TGeneralName: one GeneralName. Kind is the name of the chosen alternative
// ("DNSName", "IPAddress", "DirectoryName", "URL", ...), "Relative Name" for
// a distribution point named relative to the CRL issuer, empty for the
// issuer entries of the older authority key identifier.
class TGeneralName : public TCloneableItem {
  JVO_CLASS(TGeneralName, TCloneableItem)
 public:
  const String& Kind() const { return FKind; }
  const String& Value() const { return FValue; }
  void SetKind(StringView Kind) { FKind = String(Kind); }
  void SetValue(StringView Value) { FValue = String(Value); }
  const TDistinguishedName& DirectoryName() const { return FDirectoryName; }
  TDistinguishedName& DirectoryName() { return FDirectoryName; }
  void SetDirectoryName(const TDistinguishedName* Name) { FDirectoryName.Assign(Name); }
  // RawValue: the content bytes of the choice (the address bytes of an
  // IPAddress, the characters of a DNSName; the value element, tag and
  // all, of an OtherName); empty for forms built otherwise.
  const TBytes& RawValue() const { return FRawValue; }
  // OtherNameType: the dotted type of an OtherName, else empty.
  const String& OtherNameType() const { return FOtherNameType; }

  void Decode(TASN1Element* Element);
  String ToString() const;
  // Equals: two directory names by TDistinguishedName::Equals; otherwise the
  // value texts without regard to ASCII case (kinds not compared).
  bool Equals(const TGeneralName* Other) const;
  bool EqualsDirectoryName(const TDistinguishedName* Name) const;

  TCloneableItem* Clone() const override;
  void Assign(const TCloneableItem* Source) override;

 private:
  String FKind;
  String FValue;
  TDistinguishedName FDirectoryName;
  TBytes FRawValue;
  String FOtherNameType;
};

class TGeneralNames : public TCheckedObjectList {
  JVO_CLASS(TGeneralNames, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TGeneralName::ClassInfo(); }
  TGeneralName* GetItem(int Index) const { return static_cast<TGeneralName*>(TCheckedObjectList::GetItem(Index)); }
  // Decode: appends the names of a GeneralNames element (the list is not
  // cleared); an empty element adds nothing.
  void Decode(TASN1Element* Element);
  String ToString() const;
  bool Equals(const TGeneralNames* Other) const;
  bool ContainsDirectoryName(const TDistinguishedName* Name) const;
  // FindByKind: the first name of that kind (ASCII case ignored), or null.
  TGeneralName* FindByKind(StringView Kind) const;
};

}  // namespace jvo
