/*
 * Supports opening a tunnel through an HTTP proxy in three steps that the caller runs in order:
 * build the CONNECT text and send it, read the answer head through a caller-supplied function,
 * then check that head. The functions share no state and touch no socket themselves, so sending
 * stays with the caller.
 */
#include "transport/proxy_tunnel.h"

#include <vector>

#include "foundation/base64.h"
#include "foundation/encoding.h"
#include "foundation/socket_exception.h"

namespace jvo {

namespace {
constexpr int32_t kHeadBufferSize = 1000;
constexpr int32_t kFirstRead = 16;

bool HasLineBreak(const String& s) { return s.find_first_of(u"\r\n") != String::npos; }
}  // namespace

String BuildProxyConnectRequest(const String& Host, int32_t Port, const String& ProviderName,
                                const String& Username, const String& Password) {
  if (HasLineBreak(Host) || HasLineBreak(ProviderName))
    throw SocketException(u"Invalid character in proxy tunnel request", 0);
  String ua;
  if (!Trim(ProviderName).empty()) ua = u"\r\nUser-Agent: " + ProviderName;
  String target = Host + u":" + IntToStr(Port);
  if (!Username.empty()) {
    std::string utf8 = StringToUtf8(Username + u":" + Password);
    TBytes encoded = TBase64::Encode(TBytes(utf8.begin(), utf8.end()));
    String credentials = AsciiToString(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    return u"CONNECT " + target + u" HTTP/1.1" + ua + u"\r\nProxy-Authorization: Basic " + credentials +
           u"\r\n\r\n";
  }
  return u"CONNECT " + target + u" HTTP/1.0" + ua + u"\r\n\r\n";
}

String ReadProxyAnswerHead(const TProxyReadFn& Read, const TProxyFailFn& Fail) {
  std::vector<uint8_t> buf(kHeadBufferSize);
  int32_t len = 0;
  int state = 0;
  int32_t want = kFirstRead;
  for (;;) {
    int32_t n = Read(buf.data() + len, want);
    if (n <= 0) {
      Fail();
      throw SocketException(u"Unknown socket error", 0);  // Fail must raise
    }
    if (n > want) n = want;  // never trust a reader that over-reports
    int32_t end = len + n;
    for (; len < end && state < 4; ++len) {
      uint8_t b = buf[size_t(len)];
      // state counts how much of CR LF CR LF has matched so far. A CR out of place starts a new
      // match instead of clearing it: CR CR LF CR LF runs through 1, 1, 2, 3, 4.
      if (b == '\r')
        state = (state == 0 || state == 2) ? state + 1 : 1;
      else if (b == '\n')
        state = (state == 1 || state == 3) ? state + 1 : 0;
      else
        state = 0;
    }
    if (state == 4) break;
    // Stopping at 996 bytes keeps the next read, at most 4 bytes, inside the 1000-byte buffer.
    if (len + 4 >= kHeadBufferSize) throw SocketException(u"HTTP response is very large", 0);
    want = 4 - state;
  }
  buf.resize(size_t(len - 4));
  return Encoding::Default()->GetString(buf);
}

void CheckProxyAnswerHead(const String& Head) {
  String version = Head.substr(0, 9);
  if (version != u"HTTP/1.1 " && version != u"HTTP/1.0 ")
    throw SocketException(u"Unknown HTTP version: " + version, 0);
  // The version check has passed, so Head holds at least 9 characters and substr(9) cannot throw.
  if (Head.size() < 12 || Head.compare(9, 3, u"200") != 0)
    throw SocketException(u"HTTP error: " + Head.substr(9), 0);
}

}  // namespace jvo
