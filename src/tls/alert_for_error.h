// AlertForError: the fatal alert the client sends when a failure ends the
// connection while it reads the server's records, named as RFC 8446
// section 6.2 and RFC 5246 section 7.2.2 describe them and as OpenSSL's
// client sends them: a message out of order is unexpected_message, one that
// does not parse decode_error, a record that fails its MAC bad_record_mac, a
// value the client did not offer or that does not fit (a suite, a group, a
// signature scheme, the downgrade sentinel) illegal_parameter, a signature
// or Finished that does not verify decrypt_error, a version not offered
// protocol_version, a certificate the client refuses the name of its cause
// (unknown_ca, certificate_expired, certificate_revoked, bad_certificate ...).
//
// False when no alert is to be sent: the peer's own fatal alert, its close,
// or a failure of the transport.
#pragma once

#include "pki/sc_error.h"
#include "tls/handshake_message.h"

namespace jvo {

bool AlertForError(const Exception& Error, AlertDescription& Description);

}  // namespace jvo
