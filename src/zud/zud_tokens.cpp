/*
 * Decodes the server's answer token by token. ProcessToken7 branches on the token id already held
 * in the context and passes the body to a reader function; column descriptions, values and row
 * counts go to the command context, session changes to the link. Tokens with a 16-bit length are
 * framed by BeginToken and EndToken, which forgive unread bytes. The others have to be consumed
 * exactly, since the next token starts where their reader stops. Many field widths depend on the
 * protocol version, so the login acknowledgement has to be applied before later tokens are read.
 */
#include "zud/zud_tokens.h"

#include "rtl/format.h"
#include "zud/collations.h"
#include "zud/zud_link.h"
#include "zud/zud_params.h"

namespace jvo {

namespace {


// Parts db, dbo and t give "db.dbo.t"; a count of 0 reads nothing and gives an empty string.
String JoinParts(TTDSPacketReader& r, int parts) {
  String s;
  for (int i = 0; i < parts; ++i) {
    if (i > 0) s += u'.';
    s += r.ReadUSVarString(false);
  }
  return s;
}

// RefuseAfterLogin: a token that only a login's answer carries (LOGINACK,
// SSPI, FEDAUTHINFO, FEATUREEXTACK) in the answer of a later request
// answers no request the client sent: the stream no longer matches the
// requests, so the link is closed and the read fails with a protocol error.
void RefuseAfterLogin(TTDSCommandContext& Context, uint8_t Token) {
  TTDSConnection* link = Context.GetLink();
  // Until the login is complete these tokens are expected, and without a link there is no login
  // state to judge by.
  if (link == nullptr || !link->GetLoginComplete()) return;
  const char16_t* name = Token == TDS_TOKEN_LOGINACK ? u"LOGINACK"
                         : Token == TDS_TOKEN_SSPI   ? u"SSPI"
                         : Token == TDS_TOKEN_FEDAUTHINFO ? u"FEDAUTHINFO"
                                                          : u"FEATUREEXTACK";
  const String message = Format(
      u"Protocol error: the server sent a %s token, which only a login's answer carries; the connection has been "
      u"closed",
      name);
  // The link is marked before the error is raised, so whoever handles it already finds the link
  // broken. The throw then ends the read with the token's body unread.
  link->MarkBroken(message);
  const SocketException e(message, -1);
  link->RaiseLinkError(e, Context.Component);
  throw e;
}

// BeginToken: marks the end of a token of the given length.
void BeginToken(TTDSPacketReader& r, int64_t length) { r.SetTokenEnd(r.GetPosition() + length); }

// EndToken: skips what the reader left of the token; a reader that went past
// the token's end met a malformed token.
void EndToken(TTDSPacketReader& r, uint8_t token) {
  // A negative end means that no token is framed. The mark is cleared before the throw so that it
  // cannot bound a later read.
  if (r.GetTokenEnd() >= 0 && r.GetPosition() > r.GetTokenEnd()) {
    r.SetTokenEnd(-1);
    throw Exception(Format(u"Broken packet, token 0x%X overruns its length", int32_t(token)));
  }
  r.SkipToTokenEnd();
}

// Gives 0 for empty text, a non-digit or more than 9 digits, which the caller takes as no usable
// size. Nine digits reach at most 999999999, so the int32_t sum cannot overflow. "4096" runs
// through 4, 40, 409 and 4096.
int32_t ParseDecimal(const String& s) {
  if (s.empty() || s.size() > 9) return 0;
  int32_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + (c - u'0');
  }
  return v;
}

// Cuts through the last at sign: "@p1" gives "p1" and "@@x" gives "x"; a name without one is
// unchanged.
String StripAtSigns(String name) {
  const size_t at = name.rfind(u'@');
  if (at != String::npos) name.erase(0, at + 1);
  return name;
}

// A null handle gives -1. The four bytes are joined lowest first, so 01 02 00 00 is 1 + 2 * 256 =
// 513.
int32_t ReadHandleValue(TTDSCommandContext& c, const TTDSFieldInfo& f) {
  TTDSColumnValue v;
  c.ReadColumnValue(f, v, false);
  if (v.IsNull) return -1;
  if (v.Data.size() != 4)
    throw Exception(Format(u"Broken packet, data length %d does not match field length %d", int64_t(v.Data.size()), 4));
  return int32_t(uint32_t(v.Data[0]) | uint32_t(v.Data[1]) << 8 | uint32_t(v.Data[2]) << 16 |
                 uint32_t(v.Data[3]) << 24);
}

}  // namespace

// Reads in wire order: user type (4 bytes from 7.2 on, 2 before), flags, type byte, then the
// details that depend on the type. The type is checked before those details because their layout
// follows from its description. Field.Desc points into the context's type table, so the table must
// outlive the field.
void ReadColumnTypeInfo(TTDSCommandContext& Context, TTDSFieldInfo& Field, uint16_t Ordinal) {
  TTDSPacketReader& r = *Context.GetReader();
  Field.Ordinal = Ordinal;
  Field.UserType = Context.TdsVersion() >= kTdsVersion72 ? r.ReadLongWord() : r.ReadWord();
  Field.Flags = r.ReadWord();
  const uint8_t type = r.ReadByte();
  const TTDSTypeDesc& desc = (*Context.TypeTable)[type];
  if (!IsTdsType(desc)) throw Exception(Format(u"Unknown Sql type %X", int32_t(type)));
  Field.TdsFieldType = type;
  Field.Desc = &desc;
  Context.ReadTypeInfo(Field, &Field);
}

// Walks the same layout as ReadColumnTypeInfo but keeps only the type. The skip is 4 + 2 bytes
// from 7.2 on and 2 + 2 before; a wrong width would make the next byte read as the type.
void ReadColumnValueType(TTDSCommandContext& Context, TTDSValueType& Type) {
  TTDSPacketReader& r = *Context.GetReader();
  // The user type and the flags.
  r.Skip(Context.TdsVersion() >= kTdsVersion72 ? 6 : 4);
  const uint8_t type = r.ReadByte();
  const TTDSTypeDesc& desc = (*Context.TypeTable)[type];
  if (!IsTdsType(desc)) throw Exception(Format(u"Unknown Sql type %X", int32_t(type)));
  // Reset first, so nothing of a previously read type shows through in members the new one does
  // not set.
  Type = TTDSValueType();
  Type.TdsFieldType = type;
  Type.Desc = &desc;
  Context.ReadTypeInfo(Type, nullptr);
}

void ReadColMetadataToken(TTDSCommandContext& Context) {
  TTDSPacketReader& r = *Context.GetReader();
  const uint16_t count = r.ReadWord();
  // The descriptions grow as they arrive: a count alone reserves little.
  std::vector<TTDSFieldInfo> columns;
  // The marker is not a number of columns: it is passed on unchanged with an empty list, so
  // ApplyColMetadata can tell it from a count of 0.
  if (count == TDS_NO_METADATA) {
    Context.ApplyColMetadata(count, std::move(columns));
    return;
  }
  columns.reserve(count < 64 ? count : 64);
  const bool v72 = Context.TdsVersion() >= kTdsVersion72;
  for (uint16_t i = 0; i < count; ++i) {
    // The reference holds only for this pass, as the next emplace_back may move the elements.
    TTDSFieldInfo& f = columns.emplace_back();
    ReadColumnTypeInfo(Context, f, i);
    // The table name stands between the type details and the column name, and only for types that
    // carry one. From 7.2 on a byte gives its number of parts; before that it is a single string.
    if (f.Desc->HasTableName) f.TableName = JoinParts(r, v72 ? r.ReadByte() : 1);
    f.Name = r.ReadBVarString(false);
    f.IsTimestamp = f.UserType == TDS_USERTYPE_TIMESTAMP;
  }
  Context.ApplyColMetadata(count, std::move(columns));
}

// The number of names is not sent, so the token's length ends the loop. Here the part count
// appears from 7.1 on, one version earlier than in the column descriptions. A name running past
// the end is caught by EndToken.
void ReadTabNameToken(TTDSCommandContext& Context, int64_t TokenLength) {
  TTDSPacketReader& r = *Context.GetReader();
  const int64_t end = r.GetPosition() + TokenLength;
  const bool v71 = Context.TdsVersion() >= kTdsVersion71;
  while (r.GetPosition() < end) Context.TableNames.push_back(JoinParts(r, v71 ? r.ReadByte() : 1));
}

// Needs the column descriptions applied beforehand: it reads one entry for each known column, in
// order, with numbers starting at 1.
void ReadColInfoToken(TTDSCommandContext& Context) {
  TTDSPacketReader& r = *Context.GetReader();
  for (size_t i = 0; i < Context.Columns.size(); ++i) {
    TTDSFieldInfo& f = Context.Columns[i];
    const uint8_t column = r.ReadByte();
    if (column != i + 1)
      throw Exception(Format(u"Broken packet, column info for column %d where %d was due", int32_t(column), int64_t(i + 1)));
    f.TableNumber = r.ReadByte();
    const uint8_t status = r.ReadByte();
    f.IsExpression = (status & TDS_COLINFO_EXPRESSION) != 0;
    f.IsKey = (status & TDS_COLINFO_KEY) != 0;
    f.IsHidden = (status & TDS_COLINFO_HIDDEN) != 0;
    // The base name is on the wire only when this bit is set; reading it regardless would swallow
    // the start of the next entry.
    if (status & TDS_COLINFO_DIFFERENT_NAME) f.BaseColumnName = r.ReadBVarString(false);
  }
}

// The body is a list of 2-byte column numbers, so a length of 6 gives three. They start at 1:
// number 3 marks Columns[2]. Zero and numbers beyond the last column are passed over.
void ReadOrderToken(TTDSCommandContext& Context, int64_t TokenLength) {
  TTDSPacketReader& r = *Context.GetReader();
  for (int64_t i = 0; i < TokenLength / 2; ++i) {
    const uint16_t n = r.ReadWord();
    if (n != 0 && n <= Context.Columns.size()) Context.Columns[n - 1].InOrderBy = true;
  }
}

// Tries the destinations in a fixed order: a cancelled answer's value is dropped, a named value
// goes to the prepared handle or the parameter of that name, an unnamed one to the handle if one
// is expected at ordinal 0, else to the parameter at that ordinal. The value follows the type
// details, so each path must read it exactly once.
void ReadReturnValueToken(TTDSCommandContext& Context, uint16_t ParamOrdinal) {
  TTDSPacketReader& r = *Context.GetReader();
  String name = r.ReadBVarString(false);
  r.ReadByte();  // status
  TTDSFieldInfo field;
  ReadColumnTypeInfo(Context, field, 0);
  Context.NoteCutValue(field);
  // A parameter the reply does not match is read to its end first, so the
  // stream stays in place, and then reported.
  auto skipValue = [&] {
    TTDSColumnValue skipped;
    Context.ReadColumnValue(field, skipped, true);
  };
  auto fail = [&](const String& text) {
    skipValue();
    Context.TokenWhole();
    throw Exception(text);
  };
  // The value is read completely before TokenWhole, and delivered only after it, so an exception
  // from the delivery finds the reader at the token's end.
  auto deliver = [&](const TTDSParamInfo& p) {
    TTDSColumnValue v;
    Context.ReadColumnValue(field, v, false);
    Context.TokenWhole();
    Context.DeliverOutputValue(p, field, v);
  };
  // The rest of a cancelled answer, read for the link: its values are
  // nobody's (the parameters the context holds may be a later request's).
  if (Context.ReadingCancelledRest()) {
    skipValue();
    return;
  }
  if (!name.empty()) {
    // Both sides lose their at signs before comparison, so "@Total" from the server matches a
    // parameter described as "Total". The first match wins.
    name = StripAtSigns(std::move(name));
    if (SameText(name, u"ReservedParamName_StatementID")) {
      Context.PreparedHandle = ReadHandleValue(Context, field);
      return;
    }
    int32_t index = -1;
    for (size_t i = 0; i < Context.ParamRefs.size(); ++i)
      if (SameText(StripAtSigns(Context.ParamRefs[i].Name), name)) {
        index = int32_t(i);
        break;
      }
    // Parameters the host described without names went by position: the
    // server names the value after the procedure's own parameter, and its
    // ordinal says which one was sent there (at every protocol version).
    if (index < 0) index = ParamRefAtOrdinal(Context, ParamOrdinal);
    if (index < 0 || Context.ParamRefs[size_t(index)].Direction == pdInput)
      fail(Format(u"ParamIdx %d param is pdInput or wrong index", index));
    deliver(Context.ParamRefs[size_t(index)]);
    return;
  }
  // Comes before the lookup by ordinal, which could otherwise take the handle for the value of a
  // described parameter.
  if (ParamOrdinal == 0 && Context.ExpectHandle) {
    Context.PreparedHandle = ReadHandleValue(Context, field);
    return;
  }
  if (!Context.ParamRefs.empty()) {
    const int32_t index = ParamRefAtOrdinal(Context, ParamOrdinal);
    if (index < 0 || Context.ParamRefs[size_t(index)].Direction == pdInput)
      fail(Format(u"ParamIdx %d param is pdInput or wrong index", index));
    deliver(Context.ParamRefs[size_t(index)]);
    return;
  }
  // Nobody takes the value, but it is still read so that the next token starts at the right byte.
  skipValue();
}

// Reduces the announced number to the constants that the version comparisons use. An unknown one
// is refused, since field widths could not be chosen for it.
uint32_t MapLoginAckVersion(uint32_t Version) {
  switch (Version) {
    case kLoginAckVersion70:
      return kTdsVersion70;
    case kLoginAckVersion71Early:  // 7.1 as its first servers announced it
      return kTdsVersion71;
    case kTdsVersion70: case kTdsVersion71: case kTdsVersion72: case kTdsVersion73: case kTdsVersion73B:
    case kTdsVersion74:
      return Version;
    default:
      throw Exception(Format(u"Unknown server protocol version %X", int64_t(Version)));
  }
}

void ReadLoginAckToken(TTDSConnection& Link, TTDSPacketReader& Reader) {
  Reader.ReadByte();  // interface
  // The version arrives highest byte first, unlike other integers here: bytes 74 00 00 04 are read
  // as 04000074 and swapped to 74000004.
  const uint32_t version = SwapLongWord(Reader.ReadLongWord());
  // The version is set before LoginAcknowledged, because ReadDoneToken relies on it for the width
  // of the row count once that flag is on.
  Link.SetTdsVersion(MapLoginAckVersion(version));
  Link.LoginAcknowledged = true;
  const String program = Reader.ReadBVarString(false);
  uint8_t v[4];
  Reader.ReadBytes(v, 4);
  // The last two bytes form the build, high byte first: 15, 0, 7, 208 gives 7 * 256 + 208 = 2000
  // and the text "15.0.2000".
  if (Link.OnServerInfo)
    Link.OnServerInfo(program, Format(u"%d.%d.%d", int32_t(v[0]), int32_t(v[1]), int32_t(v[2] * 256 + v[3])),
                      int32_t(v[0]), int32_t(v[1]));
}

// Reads the new and the old descriptor and returns the new one, or 0 if its length is 0. The old
// one is read only to move past it.
uint64_t ReadTransactionDescriptors(TTDSPacketReader& Reader) {
  uint64_t result = 0;
  for (int i = 0; i < 2; ++i) {
    const uint8_t n = Reader.ReadByte();
    if (n != 0 && n != TDS_TRANSACTION_DESCRIPTOR_SIZE)
      throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", int32_t(n),
                             int32_t(TDS_TRANSACTION_DESCRIPTOR_SIZE)));
    uint64_t d = 0;
    if (n == TDS_TRANSACTION_DESCRIPTOR_SIZE) d = uint64_t(Reader.ReadInt64());
    if (i == 0) result = d;
  }
  return result;
}

void ReadEnvChangeToken(TTDSConnection& Link, TTDSPacketReader& Reader) {
  const uint8_t type = Reader.ReadByte();
  switch (type) {
    case TDS_ENV_DATABASE: case TDS_ENV_LANGUAGE: case TDS_ENV_CHARSET: case TDS_ENV_PACKETSIZE: {
      const String newValue = Reader.ReadBVarString(false);
      const String oldValue = Reader.ReadBVarString(false);
      const TTDSEnvChangeEvent* handler = type == TDS_ENV_DATABASE   ? &Link.OnDatabaseChange
                                          : type == TDS_ENV_LANGUAGE ? &Link.OnLanguageChange
                                          : type == TDS_ENV_CHARSET  ? &Link.OnCharsetChange
                                                                     : &Link.OnPacketSizeChange;
      // The link's own state is updated before the handler runs, so a handler that looks at the
      // link sees the new value.
      if (type == TDS_ENV_DATABASE) Link.SessionDatabase = newValue;
      if (type == TDS_ENV_LANGUAGE) Link.SessionLanguage = newValue;
      if (type == TDS_ENV_PACKETSIZE) {
        const int32_t size = ParseDecimal(newValue);
        // A size that does not parse leaves the packet size as it was, though the handler is still
        // told the text.
        if (size > 0) Link.SetPacketSize(size);
      }
      if (*handler) (*handler)(newValue, oldValue);
      break;
    }
    case TDS_ENV_SQLCOLLATION: {
      const TBytes newValue = Reader.ReadBVarBytes();
      const TBytes oldValue = Reader.ReadBVarBytes();
      // The copy below indexes a fixed number of bytes, so a shorter value has to be refused
      // first.
      if (newValue.size() != TDS_COLLATION_SIZE)
        throw Exception(Format(u"Broken packet, collation of %d bytes", int64_t(newValue.size())));
      // The whole collation is kept: LCID, flags, version and sort id.
      TTDSCollation c;
      for (size_t i = 0; i < TDS_COLLATION_SIZE; ++i) c.Bytes[i] = newValue[i];
      Link.ServerCollation = c;
      Link.SetCodePage(int32_t(ConnectionCodePage(c)));
      if (Link.OnCollation) Link.OnCollation(newValue, oldValue);
      break;
    }
    case TDS_ENV_BEGINTRAN: case TDS_ENV_ENLISTDTC:
      Link.TransactionBegun(ReadTransactionDescriptors(Reader));
      break;
    case TDS_ENV_COMMITTRAN: case TDS_ENV_ROLLBACKTRAN: case TDS_ENV_DEFECTTRAN: case TDS_ENV_TRANENDED:
      ReadTransactionDescriptors(Reader);
      // Only the commit token counts as committed; the other three are reported as rolled back.
      Link.TransactionEnded(type == TDS_ENV_COMMITTRAN ? teCommitted : teRolledBack);
      break;
    default:
      break;  // the dispatcher skips it
  }
}

// The row count is 8 bytes from 7.2 on and 4 before, so reading it needs a settled protocol
// version.
TTDSDoneToken ReadDoneToken(TTDSCommandContext& Context) {
  TTDSPacketReader& r = *Context.GetReader();
  TTDSDoneToken done;
  done.Status = r.ReadWord();
  done.CurrentCommand = r.ReadWord();
  TTDSConnection* link = Context.GetLink();
  if (link == nullptr || link->LoginAcknowledged) {
    done.RowCount = Context.TdsVersion() >= kTdsVersion72 ? r.ReadInt64() : int64_t(r.ReadLongWord());
  } else {
    // A failed login: the server's version is not known yet.
    uint64_t low = r.ReadLongWord();
    // Four bytes are certain; if more are waiting, they are taken as the upper half of an 8-byte
    // count.
    if (r.HasUnreadData()) low |= uint64_t(r.ReadLongWord()) << 32;
    done.RowCount = int64_t(low);
  }
  return done;
}

// Handles one token whose id has been read and sets Stop when the caller has something to act on:
// columns, a row or the end of a result. Other tokens leave Stop as it came in.
void ProcessToken7(TTDSCommandContext& Context, bool& Stop) {
  TTDSPacketReader& r = *Context.GetReader();
  const uint8_t token = Context.CurrentToken;
  if (token == TDS_TOKEN_LOGINACK || token == TDS_TOKEN_SSPI || token == TDS_TOKEN_FEDAUTHINFO ||
      token == TDS_TOKEN_FEATUREEXTACK)
    RefuseAfterLogin(Context, token);
  switch (token) {
    case TDS_TOKEN_COLMETADATA:
      ReadColMetadataToken(Context);
      // Assigned both ways: a description that leaves no columns clears Stop, so reading goes on.
      Stop = !Context.Columns.empty();
      break;
    case TDS_TOKEN_ROW:
    case TDS_TOKEN_NBCROW:
      Context.ApplyRow();
      Stop = true;
      break;
    case TDS_TOKEN_DONE:
    case TDS_TOKEN_DONEPROC:
    case TDS_TOKEN_DONEINPROC:
      Context.ApplyDone(ReadDoneToken(Context));
      if (Context.ResultEnded()) Stop = true;
      break;
    case TDS_TOKEN_RETURNSTATUS:
      Context.ReturnStatus = r.ReadLongWord();
      Context.TokenWhole();
      Context.DeliverReturnStatus();
      break;
    case TDS_TOKEN_RETURNVALUE:
      // The two bytes after the token are the parameter's ordinal in the
      // request at every protocol version, not a length (MS-TDS 2.2.7.19).
      ReadReturnValueToken(Context, r.ReadWord());
      break;
    case TDS_TOKEN_FEATUREEXTACK:
      // This token has no total length: entries of id, 4-byte length and data follow one another
      // until the terminator id.
      for (;;) {
        const uint8_t feature = r.ReadByte();
        if (feature == TDS_FEATUREEXT_TERMINATOR) break;
        r.Skip(r.ReadLongWord());
      }
      break;
    case TDS_TOKEN_SESSIONSTATE:
    case TDS_TOKEN_FEDAUTHINFO: {
      const uint32_t length = r.ReadLongWord();
      // (Its bytes are passed over, not kept for a cut.)
      Context.NoteCutTokenEnd(r.GetPosition() + length);
      r.Skip(length);
      break;
    }
    case TDS_TOKEN_TABNAME:
    case TDS_TOKEN_COLINFO:
    case TDS_TOKEN_ORDER:
    case TDS_TOKEN_ERROR:
    case TDS_TOKEN_INFO:
    case TDS_TOKEN_LOGINACK:
    case TDS_TOKEN_ENVCHANGE:
    case TDS_TOKEN_SSPI: {
      // Covers the body only, so the end is set from the position after these two bytes. An SSPI
      // token has no branch below, and EndToken skips it whole.
      const int64_t length = r.ReadWord();
      BeginToken(r, length);
      if (token == TDS_TOKEN_TABNAME) {
        ReadTabNameToken(Context, length);
      } else if (token == TDS_TOKEN_COLINFO) {
        ReadColInfoToken(Context);
      } else if (token == TDS_TOKEN_ORDER) {
        ReadOrderToken(Context, length);
      } else if (token == TDS_TOKEN_ERROR || token == TDS_TOKEN_INFO) {
        Context.ReadErrorInfoToken();
      } else if (token == TDS_TOKEN_LOGINACK || token == TDS_TOKEN_ENVCHANGE) {
        if (Context.GetLink() == nullptr) throw EInvalidOperation(u"The command has no link");
        // For a session change, the position less 3 (1 byte id, 2 bytes length) is the token's
        // start: 103 gives 100. If SessionApplied answers true for it, the change is not applied
        // here and EndToken passes over the body.
        if (token == TDS_TOKEN_LOGINACK)
          ReadLoginAckToken(*Context.GetLink(), r);
        else if (!Context.SessionApplied(r.GetPosition() - 3))  // (the id and length are read)
          ReadEnvChangeToken(*Context.GetLink(), r);
      }
      EndToken(r, token);
      break;
    }
    default:
      // The layout of an unknown token, and so its length, cannot be told; skipping it is
      // impossible and the read has to fail.
      throw Exception(Format(u"Unknown token %X", int32_t(token)));
  }
}

}  // namespace jvo
