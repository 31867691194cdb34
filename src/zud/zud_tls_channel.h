// The login's TLS client: TTDSTlsChannel over the TLS 1.0-1.2 client of
// src/tls.
//
// RegisterTdsTlsClient installs NewTdsTlsChannel as the factory of the ZUD 7
// link (SetTdsTlsChannelFactory); the SQL Server connector calls it when it
// sets up its link, so every driver connection can encrypt.
//
// The session offers the login's list (TLS 1.0 to 1.2, ECDHE with AES-GCM
// first, no RC4, no 3DES unless the settings ask for it, no SSL 3.0, the
// renegotiation SCSV, extended master secret, supported groups, the
// signature schemes the client verifies, server_name for a host name).
// The server's certificate: when the link asks for no validation
// (TrustServerCertificate, or TLS for the login only) no status is an error,
// but a malformed certificate or a key below the minimum size still fails;
// otherwise the chain is verified against the system trust file and the
// host name (TX509ChainValidator) and every status it reports is an error.
#pragma once

#include <memory>

#include "zud/zud7_login.h"

namespace jvo {

std::unique_ptr<TTDSTlsChannel> NewTdsTlsChannel(TTDS7Connection& Link, const TTDSTlsSettings& Settings);
void RegisterTdsTlsClient();

}  // namespace jvo
