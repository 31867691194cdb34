// Server address resolution of a SQL Server connection: the forms of the
// server text (the local names "(local)" and ".", a "tcp:" prefix, a port
// after a comma, an instance after a backslash with an optional port) and
// the SQL Browser lookup over UDP that finds the TCP port of a named
// instance.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"
#include "transport/cr_vio_socket.h"

namespace jvo {

// The standard SQL Browser port.
constexpr int32_t cSQLBrowserPort = 1434;

// ParseServerAddress: reads "tcp:host,port", "host,port" or "host" (with
// blanks and comments skipped, dotted names rebuilt token by token). Host
// and Port are changed only when the text has one of these forms; a text
// after the comma that is not a number leaves Port as it was. A text that
// starts with a digit, "(" or "." (an IPv4 address, "1x.example.com",
// "(local)", ".") is not rebuilt: its host is the text before the first
// comma ("10.1.2.3,1450" gives host "10.1.2.3" and port 1450), the whole
// text without a comma. An IPv6 address, bare ("::1,1450") or in brackets
// ("[::1],1450", "tcp:[::1]"), is the host without its brackets; a bracket
// left open or anything but ",port" after it raises. A port number outside
// 1..65535 raises Exception "Invalid port number".
void ParseServerAddress(String& Host, int32_t& Port);

// ParseInstancePort: "inst,port" gives Instance "inst" and Port port (0 when
// the text after the comma is not a port number); an instance without a
// comma leaves both alone.
void ParseInstancePort(String& Instance, int32_t& Port);

// ParseBrowserAnswer: the TCP port of Instance (ASCII case-insensitive) in
// one SQL Browser answer (a type byte, a 16-bit length, then the records
// "ServerName;h;InstanceName;i;IsClustered;x;Version;v;tcp;port;;" as
// ANSI text); 0 when no record names it over TCP. An answer shorter than 3
// bytes, or a matching record whose port is not a number in 1..65535,
// raises Exception "Invalid SQL Browser answer: ...". HasServerName tells
// whether the text held any record.
int32_t ParseBrowserAnswer(const uint8_t* Data, int32_t Size, const String& Instance, bool& HasServerName);

// FindServerInstancePort: asks the SQL Browser of Host (on BrowserPort;
// localhost for "(local)", "." and an empty host) for its instances and returns the port of Instance ("MSSQLSERVER" when
// empty), 0 when there is no answer within a second, only answers from
// other addresses, or no matching record. Up to 16 requests; the first
// answer that holds records decides. Socket failures raise the transport's
// SocketException.
int32_t FindServerInstancePort(const String& Host, const String& Instance, TIPVersion IPVersion,
                               int32_t BrowserPort = cSQLBrowserPort);

// TServerAddress: where a login connects.
struct TServerAddress {
  String HostName;
  String InstanceName;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;  // the one asked for; IPv6 for an IPv6 address asked for over IPv4
};

// ResolveServerAddress: the address of a connection's settings: Host and
// Port as given (Port 0: not given) and the instance text after the
// backslash of the server name. The host and instance forms are parsed; a
// named instance without a port (or with 1433) is looked up through the SQL
// Browser; the port defaults to 1433; "(local)" (any case), "." and an
// empty host (the one the transport connects to localhost) become
// "localhost". An IPv6 address given with IPVersion ivIPv4 is reached over
// IPv6 (IPVersion of the result).
TServerAddress ResolveServerAddress(const String& Host, int32_t Port, const String& Instance, TIPVersion IPVersion,
                                    int32_t BrowserPort = cSQLBrowserPort);

}  // namespace jvo
