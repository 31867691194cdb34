// HttpException: the failure of an HTTP exchange, a message plus the HTTP
// status that caused it (0 when the failure is not an answer of the server)
// and, for error answers, the body the server sent (ServerMessage).
//
// TScHttpStatusCode: the named statuses; several names share a number, and a
// number maps to the FIRST name in declaration order that carries it (300
// scAmbiguous, 301 scMoved, 302 scFound, 303 scRedirectMethod, 307
// scRedirectKeepVerb); an unnamed number maps to scUnknown.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "rtl/exception.h"

namespace jvo {

enum TScHttpStatusCode : uint8_t {
  scAccepted, scAmbiguous, scBadGateway, scBadRequest, scConflict, scContinue, scCreated, scExpectationFailed,
  scForbidden, scFound, scGatewayTimeout, scGone, scHttpVersionNotSupported, scInternalServerError,
  scLengthRequired, scMethodNotAllowed, scMoved, scMovedPermanently, scMultipleChoices, scNoContent,
  scNonAuthoritativeInformation, scNotAcceptable, scNotFound, scNotImplemented, scNotModified, scOK,
  scPartialContent, scPaymentRequired, scPreconditionFailed, scProxyAuthenticationRequired, scRedirect,
  scRedirectKeepVerb, scRedirectMethod, scRequestedRangeNotSatisfiable, scRequestEntityTooLarge,
  scRequestTimeout, scRequestUriTooLong, scResetContent, scSeeOther, scServiceUnavailable,
  scSwitchingProtocols, scTemporaryRedirect, scUnauthorized, scUnsupportedMediaType, scUnused,
  scUpgradeRequired, scUseProxy, scUnknown
};

// HttpStatusNumber: the number a code carries (0 for scUnknown).
int32_t HttpStatusNumber(TScHttpStatusCode Code);
// HttpStatusCode: the first code that carries Number, else scUnknown.
TScHttpStatusCode HttpStatusCode(int32_t Number);

// TScHttpStatusCodes: a set of status codes.
class TScHttpStatusCodes {
 public:
  TScHttpStatusCodes() = default;
  TScHttpStatusCodes(std::initializer_list<TScHttpStatusCode> Codes) {
    for (TScHttpStatusCode c : Codes) Include(c);
  }
  void Include(TScHttpStatusCode Code) { FBits |= uint64_t(1) << Code; }
  bool Contains(TScHttpStatusCode Code) const { return (FBits >> Code) & 1u; }
  bool operator==(const TScHttpStatusCodes&) const = default;

 private:
  uint64_t FBits = 0;
};

class HttpException : public Exception {
 public:
  explicit HttpException(String Msg) : Exception(std::move(Msg)) {}
  HttpException(int32_t StatusCode, String Msg) : Exception(std::move(Msg)), FStatusCode(StatusCode) {}
  HttpException(TScHttpStatusCode StatusCode, String Msg)
      : Exception(std::move(Msg)), FStatusCode(HttpStatusNumber(StatusCode)) {}
  HttpException(int32_t StatusCode, String Msg, String ServerMessage)
      : Exception(std::move(Msg)), FStatusCode(StatusCode), FServerMessage(std::move(ServerMessage)) {}

  int32_t Code() const { return FStatusCode; }
  TScHttpStatusCode StatusCode() const { return HttpStatusCode(FStatusCode); }
  const String& ServerMessage() const { return FServerMessage; }

  JVO_EXCEPTION(HttpException)
 private:
  int32_t FStatusCode = 0;
  String FServerMessage;
};

}  // namespace jvo
