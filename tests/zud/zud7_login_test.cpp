// The ZUD 7 login: the PRELOGIN request and the reading of its answer, the
// LOGIN7 record, the encryption decision over a scripted transport (nothing
// but PRELOGIN goes out when the server wants TLS and no TLS client is
// there), and the TLS hand-off through a stand-in channel.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/cr_error.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_login.h"
#include "zud/zud_fixture.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Hex;
using test::Message;
using test::TScriptVio;

// Runs write on a fresh TDS 7 writer and copies out what it produced. The length comes from
// WritePos and not from a terminator, so the zero bytes inside a record survive.
std::string Image(const std::function<void(TTDSPacketWriter&)>& write) {
  TTDS7PacketWriter w;
  write(w);
  return std::string(reinterpret_cast<const char*>(w.GetBytes()), size_t(w.WritePos));
}

// An option takes five table bytes (token, two-byte offset, two-byte length, high byte first) and
// FF closes the table: five options give 5 * 5 + 1 = 26 (1A), four give 21 (15). The first value
// starts right there, and each later offset adds the length before it, as 1A + 06 = 20 for
// ENCRYPTION.
TEST(ZUD7Prelogin, RequestLayoutByVersion) {
  const struct {
    uint32_t Version;
    bool Encrypt;
    const char16_t* Instance;
    bool Mars;
    const char* Hex;
  } cases[] = {
      // From 7.2: five options, table of 26 bytes, version 9.0.0.0.
      {0x74000004, true, u"INST", true,
       "00 00 1A 00 06 01 00 20 00 01 02 00 21 00 05 03 00 26 00 04 04 00 2A 00 01 FF "
       "09 00 00 00 00 00 01 49 4E 53 54 00 00 00 00 00 01"},
      // An empty instance is one zero byte.
      {0x72090002, false, u"", false,
       "00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00 01 FF "
       "09 00 00 00 00 00 00 00 00 00 00 00 00"},
      // Below 7.2: no MARS option, table of 21 bytes, version 8.0.1.0x55.
      {0x71000001, false, u"A", true,
       "00 00 15 00 06 01 00 1B 00 01 02 00 1C 00 02 03 00 1E 00 04 FF "
       "08 00 01 55 00 00 00 41 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Image([&](TTDSPacketWriter& w) { WritePrelogin(w, c.Version, c.Encrypt, c.Instance, c.Mars); })),
              c.Hex);
  }
  // U+00E9 is outside ASCII, so the name is refused, and the message carries it as the UTF-8 bytes
  // C3 A9.
  EXPECT_EQ(Message([] { Image([](TTDSPacketWriter& w) { WritePrelogin(w, 0x74000004, false, u"Ins\u00e9", false); }); }),
            "Instance name Ins\xc3\xa9 must be ASCII");
}

// Offsets count from the start of the answer, table included: in the first row ENCRYPTION sits at
// 0x11 = 17, the last of 18 bytes. An option has to end inside the answer, so offset 5 with length
// 2 fails in a message of 6 bytes. In these rows the values 3 and 4 come back as 1 and 2.
TEST(ZUD7Prelogin, AnswerIsReadInsideItsBounds) {
  const struct {
    const char* Hex;
    uint8_t Encryption;
    bool Mismatch;
    const char* Error;
  } cases[] = {
      // VERSION and ENCRYPTION values 0..4.
      {"00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00 00", 0, false, nullptr},
      {"00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00 01", 1, false, nullptr},
      {"00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00 02", 2, false, nullptr},
      {"00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00 03", 1, false, nullptr},
      {"00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00 04", 2, false, nullptr},
      // No ENCRYPTION option: not supported.
      {"00 00 06 00 06 FF 10 00 03 E8 00 00", 2, false, nullptr},
      // A zero-length option is skipped; a token of 6 or more ends the walk.
      {"01 00 00 00 00 01 00 0B 00 01 FF 00", 0, false, nullptr},
      {"06 00 0B 00 01 01 00 0B 00 01 FF 00", 2, false, nullptr},
      // INSTOPT 1: the server has another instance name.
      {"02 00 06 00 01 FF 01", 2, true, nullptr},
      {"02 00 06 00 01 FF 00", 2, false, nullptr},
      // Offsets and lengths that leave the answer.
      {"01 00 20 00 01 FF", 2, false, "Broken PRELOGIN answer: option 1 lies outside the message"},
      {"01 00 05 00 02 FF", 2, false, "Broken PRELOGIN answer: option 1 lies outside the message"},
      {"01 FF FF FF FF", 2, false, "Broken PRELOGIN answer: option 1 lies outside the message"},
      {"01 00 05", 2, false, "Broken PRELOGIN answer: the option table runs past the end"},
      {"", 2, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    const std::string bytes = FromHex(c.Hex);
    TPreloginAnswer a;
    const std::string error =
        Message([&] { a = ParsePreloginAnswer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); });
    // When the parser throws, nothing is assigned to the answer, so an error row stops after its
    // text and its Encryption and Mismatch columns are not compared.
    if (c.Error != nullptr) {
      EXPECT_EQ(error, c.Error);
      continue;
    }
    EXPECT_EQ(error, "no error");
    EXPECT_EQ(a.EncryptionState, c.Encryption);
    EXPECT_EQ(a.InstanceMismatch, c.Mismatch);
  }
}

// The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed. The
// caller must see to it that at + 1 lies inside s.
uint16_t Le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
// The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more would
// not fit after moving up 16 bits. Bytes 04 00 00 74 give 0x74000004.
uint32_t Le32(const std::string& s, size_t at) { return Le16(s, at) | uint32_t(Le16(s, at + 2)) << 16; }
// Follows one entry of the LOGIN7 offset table: a two-byte offset from the start of the record,
// then a length in characters, not bytes. It keeps the low byte of each UTF-16LE unit, so it suits
// ASCII text. For "ws" the entry holds 94 and 2, and the bytes at 94 and 96 are read.
std::string Text(const std::string& image, size_t entry) {
  const size_t offset = Le16(image, entry), chars = Le16(image, entry + 2);
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += image[offset + 2 * i];
  return out;
}

// Fills seven texts and leaves the others, such as Language and NewPassword, at their defaults.
// RecordLayout counts on both: on the lengths of these seven and on the rest being empty.
TLogin7Fields Fields() {
  TLogin7Fields f;
  f.HostName = u"ws";
  f.UserName = u"user";
  f.Password = u"pw";
  f.AppName = u"app";
  f.ServerName = u"srv\\inst";
  f.ClientInterfaceName = u"ODBC";
  f.Database = u"db";
  return f;
}

TEST(ZUD7Login7, RecordLayout) {
  TLogin7Fields f = Fields();
  const std::string image = Image([&](TTDSPacketWriter& w) { WriteLogin7(w, f); });
  // 94 fixed bytes, then two bytes per character of every text.
  const size_t chars = 2 + 4 + 2 + 3 + 8 + 4 + 2;
  // The texts add up to 25 characters, so the record has 94 + 50 = 144 bytes. This is an ASSERT
  // because the checks below read at fixed positions and must not run on a shorter image.
  ASSERT_EQ(image.size(), 94 + 2 * chars);
  // The record opens with its own total length, and the length field counts itself.
  EXPECT_EQ(Le32(image, 0), image.size());
  EXPECT_EQ(Le32(image, 4), 0x74000004u);
  EXPECT_EQ(Le32(image, 8), 4096u);
  EXPECT_EQ(Le32(image, 12), 0x0683F2F8u);
  // These four bytes are flags; the last two, at 26 and 27, are the TypeFlags and OptionFlags3
  // that the version test below varies.
  EXPECT_EQ(Hex(image.substr(24, 4)), "E0 03 00 00");
  EXPECT_EQ(Le16(image, 36), 94);  // the first text starts after the fixed part
  EXPECT_EQ(Text(image, 36), "ws");
  EXPECT_EQ(Text(image, 40), "user");
  EXPECT_EQ(Text(image, 48), "app");
  EXPECT_EQ(Text(image, 52), "srv\\inst");
  EXPECT_EQ(Text(image, 60), "ODBC");
  EXPECT_EQ(Text(image, 68), "db");
  // Empty fields point at the end of what was written before them.
  for (size_t entry : {56, 64, 78, 82, 86}) EXPECT_EQ(Le16(image, entry + 2), 0) << entry;
  // An empty field takes no room, so the entry at 56 and the one after it share an offset: the
  // server name ends at 132 and "ODBC" starts there.
  EXPECT_EQ(Le16(image, 56), Le16(image, 60));
  // The last entry is empty and comes after the database name, so its offset is the record length,
  // 144.
  EXPECT_EQ(Le16(image, 86), image.size());
  // "pw" as UTF-16LE, halves swapped, XOR A5.
  EXPECT_EQ(Hex(image.substr(Le16(image, 44), 4)), "A2 A5 D2 A5");
  // The explicit count of 3 is needed because the pattern holds a zero byte, at which a plain C
  // string would end. A match would mean the password went out unencoded.
  EXPECT_EQ(image.find("p\0w", 0, 3), std::string::npos);
}

// Two thresholds are checked: the read-only flag 0x20 is set for 7.4 and not for 0x730B0003, and a
// new password is sent from 0x72090002 on, together with bit 1 of OptionFlags3. A row with a new
// password below that version expects it to be dropped without an error.
TEST(ZUD7Login7, FlagsAndChangePasswordByVersion) {
  const struct {
    uint32_t Version;
    bool ReadOnly;
    const char16_t* NewPassword;
    uint8_t TypeFlags, OptionFlags3;
    uint16_t ChangeLength;
  } cases[] = {
      {0x74000004, true, u"", 0x20, 0, 0},
      {0x730B0003, true, u"", 0, 0, 0},
      {0x74000004, false, u"new", 0, 1, 3},
      {0x72090002, false, u"new", 0, 1, 3},
      {0x71000001, false, u"new", 0, 0, 0},  // no password change below 7.2
  };
  for (const auto& c : cases) {
    TLogin7Fields f = Fields();
    f.TdsVersion = c.Version;
    f.ReadOnlyIntent = c.ReadOnly;
    f.NewPassword = c.NewPassword;
    const std::string image = Image([&](TTDSPacketWriter& w) { WriteLogin7(w, f); });
    EXPECT_EQ(uint8_t(image[26]), c.TypeFlags);
    EXPECT_EQ(uint8_t(image[27]), c.OptionFlags3);
    // The entry for the new password starts at 86, so its length in characters is at 88.
    EXPECT_EQ(Le16(image, 88), c.ChangeLength);
    if (c.ChangeLength) {
      EXPECT_EQ(Hex(image.substr(Le16(image, 86), 2)), "43 A5");  // 'n' encoded
    }
    if (c.Version < 0x72090002) {
      // Read as one 32-bit value, the entry covers offset and length together, so both have to be
      // zero below 7.2.
      EXPECT_EQ(Le32(image, 86), 0u);
    }
  }
}

// SetField: one text field of the fields (the passwords are self-wiping
// strings, the others plain ones).
template <auto Member>
void SetField(TLogin7Fields& f, const String& v) {
  // The member is a template argument, so every instantiation is an ordinary function of one
  // signature, and its address fits the Set column of the table below.
  f.*Member = v;
}

// Tries each field at the limit and one past it: 128 characters pass, 129 fail. The texts for the
// two passwords hold no %s and give a character count instead, so the exact comparison fails if
// the password itself turns up in the message.
TEST(ZUD7Login7, TextLimitsAndThePasswordNeverShown) {
  const String ok(128, u'x'), tooLong(129, u'x');
  const std::string shown(129, 'x');
  const struct {
    void (*Set)(TLogin7Fields&, const String&);
    const char* Message;
  } cases[] = {
      {&SetField<&TLogin7Fields::UserName>, "UserName %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::Password>, "Password (129 characters) length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::AppName>, "AppName %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::ServerName>, "ServerName %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::ClientInterfaceName>, "CltIntName %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::Language>, "Language %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::Database>, "Database %s length exceeds maxlength 128"},
      {&SetField<&TLogin7Fields::NewPassword>, "NewPassword (129 characters) length exceeds maxlength 128"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, or the overlong text of the row before would raise the error first.
    TLogin7Fields f = Fields();
    c.Set(f, ok);
    EXPECT_EQ(Message([&] { CheckLogin7Fields(f); }), "no error") << c.Message;
    c.Set(f, tooLong);
    std::string expected = c.Message;
    if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, shown);
    EXPECT_EQ(Message([&] { CheckLogin7Fields(f); }), expected);
  }
}

// ---- the login over a scripted server ----

std::string PreloginAnswer(uint8_t encryption) {
  // The hex part is 17 bytes long and its table places ENCRYPTION at 0x11 = 17, so the appended
  // byte is the value the parser reads. Changing the hex means moving that offset too.
  return test::Packets(FromHex("00 00 0B 00 06 01 00 11 00 01 FF 10 00 03 E8 00 00") + char(encryption), 4096);
}

// LoginResponse: LOGINACK for 7.4 and DONE.
std::string LoginResponse() {
  // The LOGINACK length 0C 00 counts what follows it: 1 interface byte, 4 of version, 1 name
  // length, 2 for the name "S" and 4 of server version, 12 in all. The version stands high byte
  // first here, unlike in LOGIN7.
  return test::Packets(FromHex("AD 0C 00 01 74 00 00 04 01 53 00 10 00 03 E8 "
                               "FD 00 00 00 00 00 00 00 00 00 00 00 00"),
                       4096);
}

// Both handlers throw, so a link or server error leaves Login as an exception and Message can turn
// it into text.
void RaiseLinkError(int32_t code, const String& msg, TObject*) { throw ECRError(code, msg); }
void RaiseServerErrors(const std::vector<TTDSServerMessage>& m, TObject*, TTDSCommandContext*) {
  throw MakeServerError(m);
}

struct TScriptedLogin {
  explicit TScriptedLogin(const std::vector<std::string>& segments) {
    auto vio = std::make_unique<TScriptVio>(segments);
    // The raw pointer is taken before the move; from then on the link owns the transport, and Vio
    // is good only as long as the link keeps it.
    Vio = vio.get();
    Link.SetTransport(std::move(vio));
    Info.UserName = u"sa";
    Info.Password = u"secret";
    Info.HostName = u"h";
  }
  std::string Login(bool Encrypt) {
    // FromCallable gets the address of these pointers, so they are static and stay valid even if
    // the link holds the events after this call.
    static auto linkError = &RaiseLinkError;
    static auto serverErrors = &RaiseServerErrors;
    return Message([&] {
      Link.Login(Info, Encrypt, TTDSLinkErrorEvent::FromCallable(&linkError),
                 TTDSServerMessagesEvent::FromCallable(&serverErrors), TTDSInfoMessageEvent());
    });
  }
  // Types: the packet types written, in order.
  std::string Types() {
    const std::string w = Vio->Written();
    std::string out;
    // Steps from header to header: byte 0 is the type, bytes 2 and 3 the packet length, high byte
    // first and with the 8 header bytes included. This needs packets written in the clear, as TLS
    // records have no such header.
    for (size_t pos = 0; pos + 8 <= w.size(); pos += size_t(uint8_t(w[pos + 2]) << 8 | uint8_t(w[pos + 3])))
      out += (out.empty() ? "" : " ") + std::to_string(int(uint8_t(w[pos])));
    return out;
  }
  TTDS7Connection Link;
  TScriptVio* Vio;
  TTDSLoginInfo Info;
};

TEST(ZUD7LoginFlow, EncryptionDecisionWithoutATlsClient) {
  const TTDSTlsChannelFactory saved = GetTdsTlsChannelFactory();
  SetTdsTlsChannelFactory(nullptr);
  // The factory is global to the process; the destructor puts the saved one back even if the test
  // leaves early, so later tests are not affected.
  struct TRestore {
    TTDSTlsChannelFactory F;
    ~TRestore() { SetTdsTlsChannelFactory(F); }
  } restore{saved};
  const struct {
    uint8_t Answer;
    bool Encrypt;
    const char* Error;  // prefix; nullptr: logged in
  } cases[] = {
      {2, false, nullptr},
      {4, false, nullptr},  // unknown: not supported
      {0, false, "The server encrypts the login (PRELOGIN answered ENCRYPT_OFF)"},
      {1, false, "The server requires encryption"},
      {3, false, "The server requires encryption"},
      {2, true, "SQL Server does not support encryption"},
      {0, true, "SQL Server does not support encryption"},
      {1, true, "The server requires encryption"},
  };
  for (const auto& c : cases) {
    // Packs the row into one number: 21 is answer 2 with Encrypt true.
    SCOPED_TRACE(int(c.Answer) * 10 + c.Encrypt);
    // The login response is scripted for the refused rows too, so a driver that wrongly went on
    // would get an answer and show up in Types as an extra packet.
    TScriptedLogin l({PreloginAnswer(c.Answer), LoginResponse()});
    const std::string error = l.Login(c.Encrypt);
    EXPECT_TRUE(l.Link.GetLoginInfo().Password.empty());  // wiped, sent or not
    if (c.Error == nullptr) {
      EXPECT_EQ(error, "no error");
      EXPECT_TRUE(l.Link.LoginAcknowledged);
      EXPECT_EQ(l.Types(), "18 16");
      continue;
    }
    // Searching backwards from position 0 can match only at 0, which makes this a prefix test.
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    EXPECT_EQ(l.Types(), "18");  // nothing after PRELOGIN
    EXPECT_FALSE(l.Link.LoginAcknowledged);
  }
}

TEST(ZUD7LoginFlow, InstanceMismatchClosesAndWindowsAuthenticationIsRefused) {
  {
    TScriptedLogin l({test::Packets(FromHex("02 00 06 00 01 FF 01"), 4096)});
    l.Info.InstanceName = u"X";
    EXPECT_EQ(l.Login(false), "Connection terminated due to INSTOPT: Server reported instance name mismatch for X");
  }
  {
    TScriptedLogin l({PreloginAnswer(2), LoginResponse()});
    l.Info.WindowsAuthentication = true;
    // The refusal comes after the PRELOGIN exchange, so one packet of type 18 has been written and
    // no LOGIN7.
    EXPECT_EQ(l.Login(false), "Windows Authentication is not supported");
    EXPECT_EQ(l.Types(), "18");
  }
  {
    // A server error during login is the server's error.
    TScriptedLogin l({PreloginAnswer(2),
                      test::Packets(FromHex("AA 16 00 18 48 00 00 01 0E 04 00 6E 00 6F 00 70 00 65 00 00 00 01 00 00 00 "
                                            "FD 02 00 00 00 00 00 00 00 00 00 00 00"),
                                    4096)});
    // The ERROR token is 0x16 = 22 bytes long: number 18456, state 1, class 14, the four
    // characters of "nope", empty server and procedure names and a line number. The DONE after it
    // has the error bit, 2, set.
    EXPECT_EQ(l.Login(false), "nope");
  }
}

// A stand-in TLS channel: XOR 0x5A over the socket after a two-message
// handshake carried in PRELOGIN packets.
std::string gServerHello;
class TXorChannel : public TTDSTlsChannel {
 public:
  explicit TXorChannel(TTDS7Connection& Link) : FLink(Link) {}
  // The reply may arrive in pieces, so reading goes on until all 6 bytes of "SERVER" are in.
  // TlsSend and TlsReceive leave the packet framing to the link.
  void Connect() override {
    const uint8_t hello[] = {'H', 'E', 'L', 'L', 'O'};
    FLink.TlsSend(hello, 5);
    uint8_t answer[6] = {};
    int32_t got = 0;
    while (got < 6) got += FLink.TlsReceive(answer, got, 6 - got);
    gServerHello.assign(reinterpret_cast<char*>(answer), 6);
  }
  int32_t Send(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    // The caller's buffer is const, so the XOR is done on a copy.
    std::vector<uint8_t> x(Buffer + Offset, Buffer + Offset + Count);
    for (uint8_t& b : x) b ^= 0x5A;
    FLink.TlsSend(x.data(), Count);
    return Count;
  }
  int32_t Receive(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    const int32_t n = FLink.TlsReceive(Buffer, Offset, Count);
    // Decodes only the n bytes that arrived, which may be fewer than Count; the rest of the buffer
    // is left alone.
    for (int32_t i = 0; i < n; ++i) Buffer[Offset + i] ^= 0x5A;
    return n;
  }

 private:
  TTDS7Connection& FLink;
};
// Starts as true, so the test can see false only if the factory ran and was given that setting.
bool gValidate = true;
std::unique_ptr<TTDSTlsChannel> MakeXorChannel(TTDS7Connection& Link, const TTDSTlsSettings& Settings) {
  gValidate = Settings.ValidateCertificate;
  return std::make_unique<TXorChannel>(Link);
}

TEST(ZUD7LoginFlow, TlsHandshakeInPreloginPacketsThenLoginOnlyEncryption) {
  SetTdsTlsChannelFactory(&MakeXorChannel);
  struct TReset {
    ~TReset() { SetTdsTlsChannelFactory(nullptr); }
  } reset;
  // The login response is scripted in the clear, since the channel is gone once LOGIN7 is out;
  // were it still in use, the XOR would garble the answer.
  TScriptedLogin l({PreloginAnswer(0), test::Packets("SERVER", 4096, 18), LoginResponse()});
  EXPECT_EQ(l.Login(false), "no error");
  EXPECT_EQ(gServerHello, "SERVER");
  EXPECT_FALSE(gValidate);  // login-only encryption validates nothing
  EXPECT_EQ(l.Link.GetTlsState(), 0);  // dropped after LOGIN7
  EXPECT_TRUE(l.Link.LoginAcknowledged);
  const std::string w = l.Vio->Written();
  // PRELOGIN, then the client hello in a PRELOGIN packet, then LOGIN7 only
  // as TLS records on the socket.
  ASSERT_GT(w.size(), 8u);
  // The length in the first header counts the header as well, so it is also where the second
  // packet starts.
  const size_t first = size_t(uint8_t(w[2]) << 8 | uint8_t(w[3]));
  EXPECT_EQ(Hex(w.substr(first, 2)), "12 01");
  EXPECT_EQ(w.substr(first + 8, 5), "HELLO");
  // Skips the 8 header bytes and the 5 of "HELLO"; everything after that went through the channel,
  // and the XOR below undoes it.
  std::string login = w.substr(first + 13);
  for (char& ch : login) ch = char(ch ^ 0x5A);
  EXPECT_EQ(Hex(login.substr(0, 2)), "10 01");
  // Even with the channel's XOR removed, the password is not readable, because LOGIN7 encodes it
  // on its own.
  EXPECT_EQ(login.find("s\0e\0c", 0, 5), std::string::npos);
}

}  // namespace
}  // namespace jvo
