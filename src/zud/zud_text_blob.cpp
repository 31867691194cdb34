/*
 * Stores a long server value in a blob in the width the blob holds. TextKindOf classifies the
 * column type, and WriteTextBlob weighs that kind against the blob's width to choose between a
 * plain copy and a conversion. Each path ends in Replace, which swaps out the old content.
 */
#include "zud/zud_text_blob.h"

#include <cstring>
#include <string>

#include "memdata/blob.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"
#include "zud/zud_data_types.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

// The blob's value replaced by Size bytes (none: an empty, non-null value).
void Replace(TBlob* Blob, const void* Data, size_t Size) {
  // Checked before Clear, so a refused value leaves the old one in place; the cast below would
  // otherwise cut the size to 32 bits.
  if (Size > UINT32_MAX) throw Exception(u"The value is too large for a blob");
  Blob->Clear();
  Blob->Write(0, uint32_t(Size), Size > 0 ? Data : "");
}

// An odd last byte is dropped: 5 bytes give 2 code units.
String WideOf(const uint8_t* Data, size_t Size) {
  String S(Size / 2, u'\0');
  if (!S.empty()) std::memcpy(S.data(), Data, S.size() * 2);
  return S;
}

// The 8-bit wire text as the store's 8-bit text (UTF-8).
std::string Utf8Of(const uint8_t* Data, size_t Size, const TTDSCollation& Collation, bool CharConversion) {
  static const TTDSTypeDesc kAnsi = [] {
    TTDSTypeDesc D;
    D.IsAnsi = true;
    return D;
  }();
  return CharDataToVariant(kAnsi, Collation, Data, Size, CharConversion).AsAnsiString();
}

bool IsAscii(const uint8_t* Data, size_t Size) {
  uint8_t Or = 0;
  for (size_t i = 0; i < Size; ++i) Or |= Data[i];
  return Or < 0x80;
}

}  // namespace

TTDSTextKind TextKindOf(const TTDSTypeDesc& Desc) {
  if (Desc.IsUnicode || Desc.IsXML) return tkUnicode;
  if (Desc.IsAnsi) return tkAnsi;
  return tkRaw;
}

void WriteTextBlob(const uint8_t* Data, size_t Size, TBlob* Blob, const TTDSCollation& Collation, TTDSTextKind Kind,
                   bool CharConversion) {
  JVO_ASSERT(Blob != nullptr, u"SqlServer\\Source\\TdsProtocol");
  if (Size == 0) Data = nullptr;
  Blob->SetRollbackEnabled(false);
  // The destructor also runs when Replace or a conversion throws, so the flag never stays off.
  struct TRestore {
    TBlob* B;
    ~TRestore() { B->SetRollbackEnabled(true); }
  } Restore{Blob};
  const bool Wide = Blob->IsUnicode();
  switch (Kind) {
    case tkRaw:
      Replace(Blob, Data, Size);
      return;
    case tkUnicode:
      if (Wide) {
        Replace(Blob, Data, Size);
      } else {
        const std::string S = StringToUtf8(WideOf(Data, Size));
        Replace(Blob, S.data(), S.size());
      }
      return;
    case tkAnsi:
      if (!Wide && (IsAscii(Data, Size) || !CharConversion)) {
        Replace(Blob, Data, Size);  // the same bytes in either form
        return;
      }
      if (Wide) {
        // Goes by way of UTF-8: byte E9 in code page 1252 becomes C3 A9, then the single unit
        // 00E9, written as 2 bytes.
        const String S = Utf8ToString(Utf8Of(Data, Size, Collation, CharConversion));
        Replace(Blob, S.data(), S.size() * 2);
      } else {
        const std::string S = Utf8Of(Data, Size, Collation, CharConversion);
        Replace(Blob, S.data(), S.size());
      }
      return;
  }
  throw Exception(u"Unknown text kind");
}

}  // namespace jvo
