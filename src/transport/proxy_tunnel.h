// The HTTP CONNECT tunnel request to a proxy and the check of its answer.
//
// BuildProxyConnectRequest: "CONNECT host:port HTTP/1.0" with an optional
// User-Agent line, or HTTP/1.1 with a Proxy-Authorization: Basic line when a
// user name is given (Base64 of the UTF-8 bytes of "user:password"). A host
// or provider name holding CR or LF would let the caller's text add request
// lines: it raises SocketException "Invalid character in proxy tunnel
// request" (code 0) and nothing is sent.
//
// ReadProxyAnswerHead: reads the proxy's answer up to and including the empty
// line, never a byte more (what follows belongs to the tunnelled stream).
// The first read asks for 16 bytes, which is no more than the shortest
// answer that can pass the check; every later read asks for exactly the
// bytes that could still complete CR LF CR LF. Read(buf, count) returns the
// bytes received; a return of 0 or less calls Fail, which must raise. An
// answer that reaches 996 bytes without the empty line raises "HTTP response
// is very large". The head is returned without the final CR LF CR LF.
//
// CheckProxyAnswerHead: the head must start with "HTTP/1.1 " or "HTTP/1.0 "
// ("Unknown HTTP version: " and the first 9 characters otherwise) followed by
// "200" ("HTTP error: " and the head from its 10th character otherwise).
#pragma once

#include <cstdint>
#include <functional>

#include "rtl/ustring.h"

namespace jvo {

String BuildProxyConnectRequest(const String& Host, int32_t Port, const String& ProviderName,
                                const String& Username, const String& Password);

using TProxyReadFn = std::function<int32_t(uint8_t* Buffer, int32_t Count)>;
using TProxyFailFn = std::function<void()>;

String ReadProxyAnswerHead(const TProxyReadFn& Read, const TProxyFailFn& Fail);

void CheckProxyAnswerHead(const String& Head);

}  // namespace jvo
