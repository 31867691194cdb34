#include "zud/mssql_connector.h"

#include <memory>
#include <vector>

#include "lexer/parser.h"
#include "rtl/exception.h"
#include "transport/cr_vio_udp.h"

namespace jvo {

namespace {

constexpr int32_t cDefaultPort = 1433;
constexpr int cBrowserAttempts = 16;
constexpr int32_t cBrowserBufferSize = 8192;

// ToPort: decimal digits (blanks around allowed) as a port; -1 when the
// text is not a number, -2 when it is one outside 1..65535.
int32_t ToPort(const String& Text) {
  const String t = Trim(Text);
  if (t.empty()) return -1;
  int64_t v = 0;
  for (const char16_t c : t) {
    if (c < u'0' || c > u'9') return -1;
    if (v <= 65535) v = v * 10 + (c - u'0');
  }
  return v >= 1 && v <= 65535 ? static_cast<int32_t>(v) : -2;
}

bool IsLocalName(const String& Host) { return LowerCase(Host) == u"(local)" || Host == u"."; }

void SetPortFromText(const String& Text, int32_t& Port) {
  const int32_t p = ToPort(Text);
  if (p == -2) throw Exception(u"Invalid port number " + Trim(Text));
  if (p > 0) Port = p;
}

String Latin1(const uint8_t* Data, int32_t Size) {
  String s;
  s.reserve(static_cast<size_t>(Size));
  for (int32_t i = 0; i < Size; ++i) s.push_back(static_cast<char16_t>(Data[i]));
  return s;
}

std::vector<String> SplitFields(const String& Record) {
  std::vector<String> out;
  size_t start = 0;
  for (;;) {
    const size_t semi = Record.find(u';', start);
    if (semi == String::npos) {
      out.push_back(Record.substr(start));
      return out;
    }
    out.push_back(Record.substr(start, semi - start));
    start = semi + 1;
  }
}

// SplitAtComma: a host text that does not start with a name (an IPv4
// address, "1x.example.com", "(local)", "."): the host is the text before
// the first comma, blanks around it dropped, and the port the number after
// it, as for a name.
void SplitAtComma(String& Host, int32_t& Port) {
  const size_t comma = Host.find(u',');
  if (comma == String::npos) return;
  SetPortFromText(Host.substr(comma + 1), Port);
  Host = Trim(Host.substr(0, comma));
}

// LooksLikeIPv6: hex digits, dots (an IPv4 tail) and at least two colons,
// nothing else.
bool LooksLikeIPv6(const String& Text) {
  int colons = 0;
  for (char16_t c : Text) {
    if (c == u':') ++colons;
    else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'.'))
      return false;
  }
  return colons >= 2;
}

// SplitIPv6Address: an IPv6 address, after "tcp:" (blanks around the colon
// allowed) or not: "[addr]" with ",port" or nothing after it, or bare
// ("::1,1450", "fe80::1"). Host becomes the address without its brackets;
// false when the text is no IPv6 address. A bracket left open, or anything
// but a port after one, raises.
bool SplitIPv6Address(String& Host, int32_t& Port) {
  String text = Trim(Host);
  if (text.size() >= 3 && SameText(StringView(text).substr(0, 3), u"tcp")) {
    const String rest = Trim(text.substr(3));
    if (!rest.empty() && rest.front() == u':') text = Trim(rest.substr(1));
  }
  if (!text.empty() && text.front() == u'[') {
    const size_t close = text.find(u']');
    if (close == String::npos) throw Exception(u"No ] after the IPv6 address in " + Host);
    const String rest = Trim(text.substr(close + 1));
    if (!rest.empty() && rest.front() != u',') throw Exception(u"Only ,port may follow the IPv6 address in " + Host);
    if (!rest.empty()) SetPortFromText(rest.substr(1), Port);
    Host = Trim(text.substr(1, close - 1));
    return true;
  }
  const size_t comma = text.find(u',');
  const String address = Trim(text.substr(0, comma));
  if (!LooksLikeIPv6(address)) return false;
  if (comma != String::npos) SetPortFromText(text.substr(comma + 1), Port);
  Host = address;
  return true;
}

}  // namespace

void ParseServerAddress(String& Host, int32_t& Port) {
  if (SplitIPv6Address(Host, Port)) return;
  TParser parser(Host);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  parser.SetQuotedString(true);
  String host = Host;
  int state = 0;
  String lexem;
  for (int32_t code = parser.GetNext(lexem); code != lcEnd; code = parser.GetNext(lexem)) {
    switch (state) {
      case 0:
        if (UpperCase(lexem) == u"TCP") {
          state = 1;
        } else if (code == lcIdent) {
          host = lexem;
          state = 2;
        } else {
          SplitAtComma(Host, Port);  // a number, symbol or string first
          return;
        }
        break;
      case 1:
        if (lexem != u":") return;
        host.clear();
        state = 2;
        break;
      case 2:
        if (lexem == u",")
          state = 3;
        else
          host += lexem;
        break;
      default:
        if (code == lcNumber) SetPortFromText(lexem, Port);
        break;
    }
  }
  if (state >= 2) Host = host;
}

void ParseInstancePort(String& Instance, int32_t& Port) {
  const size_t comma = Instance.find(u',');
  if (comma == String::npos) return;
  const int32_t p = ToPort(Instance.substr(comma + 1));
  Port = p > 0 ? p : 0;
  Instance.resize(comma);
}

int32_t ParseBrowserAnswer(const uint8_t* Data, int32_t Size, const String& Instance, bool& HasServerName) {
  HasServerName = false;
  if (Data == nullptr || Size < 3) throw Exception(u"Invalid SQL Browser answer: " + IntToStr(Size) + u" bytes");
  const String text = Latin1(Data + 3, Size - 3);
  constexpr StringView kKey = u"ServerName";
  size_t at = text.find(kKey);
  if (at == String::npos) return 0;
  HasServerName = true;
  const String wanted = UpperCase(Instance);
  while (at != String::npos) {
    const size_t next = text.find(kKey, at + kKey.size());
    const String record = text.substr(at, next == String::npos ? String::npos : next - at);
    at = next;
    const std::vector<String> fields = SplitFields(record);
    if (fields.size() < 10 || UpperCase(fields[8]) != u"TCP" || UpperCase(fields[3]) != wanted) continue;
    const int32_t port = ToPort(fields[9]);
    if (port <= 0) throw Exception(u"Invalid SQL Browser answer: port " + fields[9].substr(0, 16));
    return port;
  }
  return 0;
}

int32_t FindServerInstancePort(const String& Host, const String& Instance, TIPVersion IPVersion,
                               int32_t BrowserPort) {
  // Asked where the connection goes: an empty host is localhost there too.
  const String host = IsLocalName(Host) || Host.empty() ? String(u"localhost") : Host;
  const String instance = Instance.empty() ? String(u"MSSQLSERVER") : Instance;
  TCRVioUdp udp(host, BrowserPort, IPVersion);
  udp.CreateSocket();
  udp.SetReceiveTimeout(1);
  std::vector<uint8_t> buffer(cBrowserBufferSize);
  const uint8_t request[] = {0x03};  // CLNT_UCAST_EX: all instances of the host
  for (int attempt = 0; attempt < cBrowserAttempts; ++attempt) {
    if (udp.Write(request, 0, 1) <= 0) break;
    bool fromHost = false;
    const int32_t n = udp.ReadFromHost(buffer.data(), 0, cBrowserBufferSize, fromHost);
    if (n <= 0) break;
    if (!fromHost) continue;
    bool hasServerName = false;
    const int32_t port = ParseBrowserAnswer(buffer.data(), n, instance, hasServerName);
    if (hasServerName) return port;
  }
  return 0;
}

TServerAddress ResolveServerAddress(const String& Host, int32_t Port, const String& Instance, TIPVersion IPVersion,
                                    int32_t BrowserPort) {
  TServerAddress a;
  a.HostName = Host;
  a.Port = Port;
  a.InstanceName = Instance;
  ParseServerAddress(a.HostName, a.Port);
  ParseInstancePort(a.InstanceName, a.Port);
  // An IPv6 address is reached over IPv6 whatever the IP version (IPv4
  // alone would not even read it); a name keeps the version asked for.
  a.IPVersion = IPVersion == ivIPv4 && a.HostName.find(u':') != String::npos ? ivIPv6 : IPVersion;
  if ((a.Port == 0 || a.Port == cDefaultPort) && !a.InstanceName.empty())
    a.Port = FindServerInstancePort(a.HostName, Instance, a.IPVersion, BrowserPort);
  if (a.Port == 0) a.Port = cDefaultPort;
  // An empty host ("", "tcp:", "tcp:,1450", a Database of "/db") is where
  // the transport connects: localhost. The login and the certificate check
  // must name that host too, or the check would have no name to hold the
  // certificate to.
  if (IsLocalName(a.HostName) || a.HostName.empty()) a.HostName = u"localhost";
  return a;
}

}  // namespace jvo
