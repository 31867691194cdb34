/*
 * Works out which code page the 8-bit text of a SQL Server collation uses, and builds the client's
 * own collation from an environment variable. CollationCodePage is the centre: it tries UTF-8,
 * then the sort order table, then the locale table, and 0 means that none of them knows a page.
 * ConnectionCodePage and GetCollationEncoding build on it and differ in how they treat that 0. The
 * locale table, the language tag list and the client collation are function-local statics filled
 * on the first call, which initializers here force at load. A separate table maps variant type
 * numbers to TDS parameter types.
 */
#include "zud/collations.h"

#include <cstdlib>

#include "rtl/format.h"
#include "rtl/ustring.h"
#include "zud/zud_data_types.h"

namespace jvo {
namespace {

// Lcids only refers to its numbers and does not own them. They last because the rows are part of a
// braced table at namespace scope; a row built inside a function would dangle once that function
// returned.
struct TCodePageLcids {
  uint16_t CodePage;
  std::initializer_list<uint16_t> Lcids;
};

// The code page of the 8-bit text of each locale that has one: the
// locale's ANSI code page, and for the locales whose Windows page is Unicode
// alone the page SQL Server gives their collations' char and varchar data
// (Kazakh_90 and Kazakh_100: 1251; Georgian_Modern_Sort: 1252). The
// collations SQL Server keeps for Unicode data alone (Assamese_100,
// Bengali_100, Divehi, Hindi and Indic_General, Khmer_100, Lao_100,
// Maltese_100, Maori_100, Nepali_100, Pashto_100, Syriac, Tibetan_100) have
// none.
const TCodePageLcids kLcidCodePages[] = {
    {874, {0x001E, 0x041E}},
    {932, {0x0011, 0x0411, 0x05FE}},
    {936, {0x0004, 0x0804, 0x1004, 0x7804}},
    {949, {0x0012, 0x0412}},
    {950, {0x0404, 0x0C04, 0x1404, 0x7C04}},
    {1250, {0x0005, 0x000E, 0x0015, 0x0018, 0x001A, 0x001B, 0x001C, 0x0024, 0x0042, 0x0405, 0x040E, 0x0415,
            0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x0442, 0x0501, 0x081A, 0x101A, 0x141A, 0x181A, 0x241A,
            0x2C1A, 0x681A, 0x701A, 0x781A, 0x7C1A}},
    {1251, {0x0002, 0x0019, 0x0022, 0x0023, 0x0028, 0x002F, 0x003F, 0x0040, 0x0044, 0x0050, 0x006D, 0x0085, 0x0400,
            0x0402, 0x0419, 0x0422, 0x0423, 0x0428, 0x042F, 0x043F, 0x0440, 0x0444, 0x0450, 0x046D, 0x0485, 0x0800,
            0x082C, 0x0843, 0x0C00, 0x0C1A, 0x1C1A, 0x201A, 0x281A, 0x301A, 0x641A, 0x6C1A, 0x742C, 0x7843,
            0x7850, 0x7C28}},
    {1252, {0x0003, 0x0006, 0x0007, 0x0009, 0x000A, 0x000B, 0x000C, 0x000F, 0x0010, 0x0013, 0x0014, 0x0016,
            0x0017, 0x001D, 0x0021, 0x002D, 0x002E, 0x0032, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x003B, 0x003C,
            0x003E, 0x0041, 0x0052, 0x0056, 0x005D, 0x005F, 0x0062, 0x0064, 0x0068, 0x006A, 0x006B, 0x006C,
            0x006E, 0x006F, 0x0070, 0x007A, 0x007C, 0x007E, 0x007F, 0x0082, 0x0083, 0x0084, 0x0086, 0x0087,
            0x0088, 0x0091, 0x0403, 0x0406, 0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413,
            0x0414, 0x0416, 0x0417, 0x041D, 0x0421, 0x042D, 0x042E, 0x0432, 0x0434, 0x0435, 0x0436, 0x0437,
            0x0438, 0x043B, 0x043E, 0x0441, 0x0452, 0x0456, 0x0462, 0x0464, 0x0468, 0x046A, 0x046B, 0x046C, 0x046E,
            0x046F, 0x0470, 0x047A, 0x047C, 0x047E, 0x0482, 0x0483, 0x0484, 0x0486, 0x0487, 0x0488, 0x0491,
            0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081D, 0x082E, 0x083B, 0x083C,
            0x083E, 0x085D, 0x085F, 0x086B, 0x0C07, 0x0C09, 0x0C0A, 0x0C0C, 0x0C3B, 0x0C6B, 0x1007, 0x1009,
            0x100A, 0x100C, 0x103B, 0x1407, 0x1409, 0x140A, 0x140C, 0x143B, 0x1809, 0x180A, 0x180C, 0x183B,
            0x1C09, 0x1C0A, 0x1C3B, 0x2009, 0x200A, 0x203B, 0x2409, 0x240A, 0x243B, 0x2809, 0x280A, 0x2C09,
            0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A, 0x4009, 0x400A, 0x4409, 0x440A, 0x4809,
            0x480A, 0x4C0A, 0x500A, 0x540A, 0x703B, 0x743B, 0x7814, 0x783B, 0x7C14, 0x7C2E, 0x7C3B, 0x7C5D,
            0x7C5F, 0x7C68}},
    {1253, {0x0008, 0x0408}},
    {1254, {0x001F, 0x002C, 0x0043, 0x041F, 0x042C, 0x0443, 0x782C, 0x7C43}},
    {1255, {0x000D, 0x040D}},
    {1256, {0x0001, 0x0020, 0x0029, 0x0080, 0x008C, 0x0401, 0x0420, 0x0429, 0x0480, 0x048C, 0x0801, 0x09FF,
            0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001, 0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801,
            0x3C01, 0x4001}},
    {1257, {0x0025, 0x0026, 0x0027, 0x0425, 0x0426, 0x0427}},
    {1258, {0x002A, 0x042A}},
};

// Spends 128 KiB (65536 entries of 2 bytes) so that a lookup is one array read and no 16-bit index
// can be out of range.
const std::array<uint16_t, 65536>& LcidTable() {
  // In the library's own storage: nothing is left behind when it unloads.
  static std::array<uint16_t, 65536> table{};
  // The initializer of a local static runs once and concurrent first callers wait for it, so no
  // caller sees a partly filled table.
  static const bool filled = [] {
    // The row for 1251 lists 0x0419, so table[0x0419] becomes 1251; a locale in no row keeps 0. If
    // a locale were put in two rows, the later row would win.
    for (const auto& group : kLcidCodePages)
      for (uint16_t lcid : group.Lcids) table[lcid] = group.CodePage;
    return true;
  }();
  (void)filled;
  return table;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCollationsAtLoad = (static_cast<void>(LcidTable()), true);
}  // namespace

// Indexed by sort order id. An id not set below keeps 0, which sends CollationCodePage on to the
// locale.
constexpr std::array<uint16_t, 256> BuildSortIds() {
  std::array<uint16_t, 256> t{};
  // Both ends are included, so range(49, 49, 850) sets one entry.
  auto range = [&t](int from, int to, uint16_t cp) {
    for (int i = from; i <= to; ++i) t[i] = cp;
  };
  range(30, 34, 437);
  range(40, 44, 850);
  range(49, 49, 850);
  range(55, 61, 850);
  // The ranges do not overlap, so their order does not matter: 49 and 55 to 61 get 850, while 50
  // to 54 in between get 1252. A new range that overlapped an old one would overwrite it.
  range(50, 54, 1252);
  range(71, 75, 1252);
  range(183, 186, 1252);
  range(210, 217, 1252);
  range(80, 98, 1250);
  range(104, 108, 1251);
  range(112, 114, 1253);
  range(120, 122, 1253);
  range(124, 124, 1253);
  range(128, 130, 1254);
  range(136, 138, 1255);
  range(144, 146, 1256);
  range(152, 160, 1257);
  // The ids of these four pages are interleaved, so they are listed singly instead of as ranges.
  for (int id : {192, 193, 200}) t[id] = 932;
  for (int id : {194, 195, 201}) t[id] = 949;
  for (int id : {196, 197, 202}) t[id] = 950;
  for (int id : {198, 199, 203}) t[id] = 936;
  range(204, 206, 874);
  return t;
}

// Numbers not set here stay 0. The highest index written is 258, so kVariantTypeMapSize must be at
// least 259, and a reader must check its index against that size because operator[] does not.
constexpr std::array<uint8_t, kVariantTypeMapSize> BuildVariantMap() {
  std::array<uint8_t, kVariantTypeMapSize> t{};
  t[2] = TDS_INT2TYPE;
  t[3] = TDS_INT4TYPE;
  t[4] = TDS_FLT4TYPE;
  t[5] = TDS_FLT8TYPE;
  t[6] = TDS_FLT8TYPE;
  t[7] = TDS_DATETIMETYPE;
  t[8] = TDS_NVARCHARTYPE;
  t[11] = TDS_BITTYPE;
  t[16] = TDS_INT1TYPE;
  t[17] = TDS_INT1TYPE;
  t[18] = TDS_INT2TYPE;
  t[19] = TDS_INT4TYPE;
  t[20] = TDS_INT8TYPE;
  t[21] = TDS_INT8TYPE;
  t[256] = TDS_BIGVARCHRTYPE;
  t[258] = TDS_NVARCHARTYPE;
  return t;
}

// Language tags and the primary language ids of their default sublanguage.
struct TTagLcid {
  const char* Tag;
  uint16_t Primary;
};
// Tags must be plain ASCII, as AsciiToString converts them, and ids must stay below 0x0400 so that
// adding the sublanguage bits cannot carry.
const TTagLcid kLanguageTags[] = {
    {"ar", 0x01},  {"bg", 0x02},  {"ca", 0x03},  {"zh", 0x04},   {"cs", 0x05},  {"da", 0x06},   {"de", 0x07},
    {"el", 0x08},  {"en", 0x09},  {"es", 0x0A},  {"fi", 0x0B},   {"fr", 0x0C},  {"he", 0x0D},   {"hu", 0x0E},
    {"is", 0x0F},  {"it", 0x10},  {"ja", 0x11},  {"ko", 0x12},   {"nl", 0x13},  {"nb", 0x14},   {"pl", 0x15},
    {"pt", 0x16},  {"rm", 0x17},  {"ro", 0x18},  {"ru", 0x19},   {"hr", 0x1A},  {"sk", 0x1B},   {"sq", 0x1C},
    {"sv", 0x1D},  {"th", 0x1E},  {"tr", 0x1F},  {"ur", 0x20},   {"id", 0x21},  {"uk", 0x22},   {"be", 0x23},
    {"sl", 0x24},  {"et", 0x25},  {"lv", 0x26},  {"lt", 0x27},   {"tg", 0x28},  {"fa", 0x29},   {"vi", 0x2A},
    {"hy", 0x2B},  {"az", 0x2C},  {"eu", 0x2D},  {"hsb", 0x2E},  {"mk", 0x2F},  {"tn", 0x32},   {"xh", 0x34},
    {"zu", 0x35},  {"af", 0x36},  {"ka", 0x37},  {"fo", 0x38},   {"hi", 0x39},  {"mt", 0x3A},   {"se", 0x3B},
    {"ms", 0x3E},  {"kk", 0x3F},  {"ky", 0x40},  {"sw", 0x41},   {"tk", 0x42},  {"uz", 0x43},   {"tt", 0x44},
    {"bn", 0x45},  {"pa", 0x46},  {"gu", 0x47},  {"or", 0x48},   {"ta", 0x49},  {"te", 0x4A},   {"kn", 0x4B},
    {"ml", 0x4C},  {"as", 0x4D},  {"mr", 0x4E},  {"sa", 0x4F},   {"mn", 0x50},  {"bo", 0x51},   {"cy", 0x52},
    {"km", 0x53},  {"lo", 0x54},  {"gl", 0x56},  {"kok", 0x57},  {"syr", 0x5A}, {"si", 0x5B},   {"iu", 0x5D},
    {"am", 0x5E},  {"ne", 0x61},  {"fy", 0x62},  {"ps", 0x63},   {"fil", 0x64}, {"dv", 0x65},   {"ha", 0x68},
    {"yo", 0x6A},  {"quz", 0x6B}, {"nso", 0x6C}, {"ba", 0x6D},   {"lb", 0x6E},  {"kl", 0x6F},   {"ig", 0x70},
    {"ii", 0x78},  {"arn", 0x7A}, {"moh", 0x7C}, {"br", 0x7E},   {"ug", 0x80},  {"mi", 0x81},   {"oc", 0x82},
    {"co", 0x83},  {"gsw", 0x84}, {"sah", 0x85}, {"qut", 0x86},  {"rw", 0x87},  {"wo", 0x88},   {"prs", 0x8C},
    {"gd", 0x91},
};

}  // namespace

// Computed from constants alone, so it is filled before any load-time initializer runs, including
// those of other source files.
const std::array<uint16_t, 256> SortIdToCodePage = BuildSortIds();
const std::array<uint8_t, kVariantTypeMapSize> VariantTypeToTdsParamType = BuildVariantMap();

// The mask drops the bits above the low 16 and keeps the index in range: 0x00010407 is looked up
// as 0x0407 and gives 1252. An unlisted locale gives 0.
uint16_t LcidToCodePage(uint32_t lcid) { return LcidTable()[lcid & 0xFFFF]; }

const TIntValueStringList& LanguageTagLcids() {
  // Freed when the library unloads.
  static TIntValueStringList list;
  static const bool filled = [] {
    // Adds the default sublanguage to the primary id, so "de" (0x07) is stored as 0x0407, a full
    // LCID.
    for (const auto& e : kLanguageTags) list.Add(AsciiToString(e.Tag), 0x0400 + e.Primary);
    return true;
  }();
  (void)filled;
  return list;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCollationsAtLoad1 = (static_cast<void>(LanguageTagLcids()), true);
}  // namespace

uint32_t CollationCodePage(const TTDSCollation& collation) {
  // Must come first: a UTF-8 collation also carries a locale, and 0x0409 would otherwise give
  // 1252.
  if (collation.IsUtf8()) return 65001;
  // A known sort order overrides the locale: id 80 with LCID 0x0409 gives 1250, not 1252. Id 0 has
  // no entry and falls through to the locale.
  if (uint16_t cp = SortIdToCodePage[collation.SortId()]) return cp;
  return LcidToCodePage(collation.LCID());
}

uint32_t ConnectionCodePage(const TTDSCollation& collation) {
  const uint32_t cp = CollationCodePage(collation);
  // Never returns 0, so a collation without a page of its own is treated as 1252 here.
  return cp != 0 ? cp : 1252;
}

// Returns null when the collation has no code page instead of assuming 1252 as ConnectionCodePage
// does, so callers must test the result before converting text.
const Encoding* GetCollationEncoding(const TTDSCollation& collation) {
  const uint32_t cp = CollationCodePage(collation);
  // The foundation keeps one shared instance per code page, created at load;
  // looking it up is cheap and needs no cache of our own. Every page of the
  // tables above is one it holds: none falls back to the process's page.
  return cp == 0 ? nullptr : Encoding::GetEncoding(cp);
}

// Text for the case where CollationCodePage finds nothing. LCID 0x0439 with sort order 0, for
// example, is shown as 0x0439 and 0, the LCID padded to at least four hex digits.
String NoCodePageMessage(const TTDSCollation& collation) {
  return Format(u"The collation with LCID 0x%.4X and sort order %d has no code page known to the driver: its "
                u"8-bit text (char, varchar, text) cannot be converted; use Unicode types (nchar, nvarchar, ntext) "
                u"or a collation with a code page",
                int64_t(collation.LCID()), int64_t(collation.SortId()));
}

TTDSCollation MakeClientCollation(const char* localeName) {
  int32_t lcid = 0;
  if (localeName != nullptr) {
    std::string tag;
    // Takes at most the first two bytes and stops at the terminator, so "de_DE.UTF-8" gives "de"
    // and an empty or one-letter name is not read past its end.
    for (int i = 0; i < 2 && localeName[i] != '\0'; ++i) tag.push_back(localeName[i]);
    // A miss sets lcid back to 0, whatever the lookup left in it, so that the default below
    // applies.
    if (!LanguageTagLcids().TryGetValue(Utf8ToString(tag), lcid)) lcid = 0;
  }
  // 1033 is 0x0409; it serves a null name and a tag that is not in the list, such as "C".
  if (lcid == 0) lcid = 1033;
  if ((lcid & 0xFF00) == 0) lcid |= 0x0400;
  TTDSCollation c;
  // The LCID goes in low byte first, with its bits 16 to 19 in the low half of the third byte
  // beside the fixed 0xD0. For 0x0409 the five bytes are 09 04 D0 00 00.
  c.Bytes[0] = static_cast<uint8_t>(lcid);
  c.Bytes[1] = static_cast<uint8_t>(lcid >> 8);
  c.Bytes[2] = static_cast<uint8_t>(((lcid >> 16) & 0x0F) | 0xD0);
  c.Bytes[3] = 0;
  c.Bytes[4] = 0;
  return c;
}

const TTDSCollation& ClientCollation() {
  // The environment is read once, on the first call; a later change to LC_ADDRESS has no effect.
  // An unset variable arrives as null and gives the 1033 collation.
  static const TTDSCollation collation = MakeClientCollation(std::getenv("LC_ADDRESS"));
  return collation;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCollationsAtLoad2 = (static_cast<void>(ClientCollation()), true);
}  // namespace

}  // namespace jvo
