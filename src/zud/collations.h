// Collations, code pages and the client locale.
//
// A collation travels as 5 bytes (protocol 7.1 and later). Read as a
// little-endian 32-bit number followed by one byte:
//   bits 0-19   LCID (Windows locale id)
//   bits 20-27  flags: 20 ignore case, 21 ignore accents, 22 ignore kana,
//               23 ignore width, 24 binary, 25 binary2, 26 UTF-8, 27 reserved
//   bits 28-31  collation version
//   byte 4      SortId: a SQL Server sort order, 0 for a Windows collation
// (MS-TDS 2.2.5.1.2, "Collation Rule Definition").
//
// The code page of 8-bit character data follows, in this order: the UTF-8
// flag (65001), the sort order (SortIdToCodePage), the LCID's low 16 bits
// (LcidToCodePage); a collation with none of these has no code page (0):
// its 8-bit text is never taken in the process's locale (see
// GetCollationEncoding).
//
// All tables are constant or built once on first use; every function may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/encoding.h"
#include "foundation/value_string_lists.h"

namespace jvo {

struct TTDSCollation {
  std::array<uint8_t, 5> Bytes{};

  static TTDSCollation FromBytes(const uint8_t* p) {
    TTDSCollation c;
    for (int i = 0; i < 5; ++i) c.Bytes[i] = p[i];
    return c;
  }
  // LCID: bits 0-19.
  uint32_t LCID() const { return Bytes[0] | (Bytes[1] << 8) | ((Bytes[2] & 0x0Fu) << 16); }
  // Flags: bits 20-27 (bit 0 of the result is "ignore case").
  uint8_t Flags() const { return static_cast<uint8_t>((Bytes[2] >> 4) | ((Bytes[3] & 0x0Fu) << 4)); }
  uint8_t Version() const { return static_cast<uint8_t>(Bytes[3] >> 4); }
  uint8_t SortId() const { return Bytes[4]; }
  bool IsUtf8() const { return (Bytes[3] & 0x04) != 0; }
  bool IsEmpty() const { return Bytes == std::array<uint8_t, 5>{}; }
  bool operator==(const TTDSCollation&) const = default;
};

// LcidToCodePage: the ANSI code page of an LCID's low 16 bits, 0 for none.
uint16_t LcidToCodePage(uint32_t lcid);
// SortIdToCodePage: the code page of a SQL Server sort order, 0 for none.
extern const std::array<uint16_t, 256> SortIdToCodePage;
// LanguageTagLcids: ISO 639 language tag -> LCID of its default sublanguage
// (113 pairs, unsorted, case-insensitive search).
const TIntValueStringList& LanguageTagLcids();
// VariantTypeToTdsParamType: Variant type code 0..258 -> ZUD type id of a
// sql_variant parameter value (0: none).
constexpr int kVariantTypeMapSize = 259;
extern const std::array<uint8_t, kVariantTypeMapSize> VariantTypeToTdsParamType;

// CollationCodePage: the code page of the collation's 8-bit text (see the
// header comment), 0 when the collation has none.
uint32_t CollationCodePage(const TTDSCollation& collation);
// ConnectionCodePage: the code page a connection takes from the collation of
// an ENVCHANGE: CollationCodePage, or 1252 when that is 0.
uint32_t ConnectionCodePage(const TTDSCollation& collation);
// GetCollationEncoding: the shared encoding of CollationCodePage; null when
// the collation has no code page (its 8-bit text is never read or written
// in the process's own code page: ASCII passes as it is, other text fails
// with NoCodePageMessage or goes as Unicode).
const Encoding* GetCollationEncoding(const TTDSCollation& collation);
// NoCodePageMessage: the error text for 8-bit text of a collation without a
// code page, naming its LCID and sort order.
String NoCodePageMessage(const TTDSCollation& collation);

// MakeClientCollation: the collation the client announces, built from a
// locale name such as the value of LC_ADDRESS ("ru_RU.UTF-8"): its first two
// characters looked up in LanguageTagLcids (1033 when not found or null),
// a neutral language given the default sublanguage (0x0400), flags
// case-insensitive, accent-sensitive, kana-insensitive, width-insensitive.
TTDSCollation MakeClientCollation(const char* localeName);
// ClientCollation: MakeClientCollation of LC_ADDRESS, computed once.
const TTDSCollation& ClientCollation();

}  // namespace jvo
