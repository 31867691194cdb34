// HostNameToALabels: the host name as it is looked up, goes out in
// server_name and as a certificate names it: every label that holds a
// character outside ASCII becomes its A-label, "xn--" and the label's
// Punycode (RFC 3492), as IDNA (RFC 5891 section 4.4) has a client send it
// and RFC 6066 section 3 has server_name carry it ("ASCII encoding"); the
// resolver is asked for that name too (DNS knows only the A-label). A name
// of ASCII only is left as it is; in any other, ASCII labels are lowered
// too. The ideographic full stops U+3002,
// U+FF0E and U+FF61 separate labels as "." does.
//
// Before encoding, a label with a character outside ASCII is mapped as
// UTS #46 maps it (as Python's idna and libidn2 do, nontransitional): ASCII
// capitals and every mapped character of Latin-1, Greek and Cyrillic
// (capitals, the Greek letters with prosgegrammeni that become two, symbol
// forms such as U+03D0) from a generated table (idna_mapping_table.cpp), and
// the characters IDNA leaves out (U+00AD) dropped. A character of another
// script that UTS #46 maps (a capital such as U+0100, a compatibility or
// full-width form) is not mapped here: the name is refused, naming it, so
// that no wrong A-label is sent or checked; such a name is written as its
// U-label already is (lower case). No Unicode normalisation is done.
// Once mapped, a label outside ASCII is held to IDNA 2008 as Python's idna
// package and libidn2 hold it, and refused, naming the rule, when it holds
// a code point IDNA 2008 does not allow (RFC 5892: C1 controls, symbols
// and punctuation such as U+00A1..U+00BF that are not mapped, U+00D7,
// U+00F7, ...), a joiner, middle dot or other CONTEXTJ/CONTEXTO code point
// outside its context (RFC 5892 appendix A), begins with a combining mark
// or begins or ends with a hyphen (or has hyphens in its third and fourth
// places), or breaks the bidirectional rule (RFC 5893); the properties
// come from the generated table too. ASCII labels, and names of ASCII
// only, are sent as they are written, unchecked.
// A label of a name with a character outside ASCII that is longer than 63
// octets once encoded (libidn2: IDN2_TOO_BIG_LABEL) refuses the name too;
// the work is bounded by that length. An unpaired surrogate is encoded as
// the code unit it is.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

// TALabels: the name as sent (Host unchanged when refused) and, for a
// refused name, the reason.
struct TALabels {
  String Name;
  String Refusal;
};

TALabels ToALabels(StringView Host);

// IsAsciiName: Host holds ASCII only, and so is its own A-labels:
// ToALabels returns it as it is.
bool IsAsciiName(StringView Host);

// HostNameToALabels: ToALabels(Host).Name.
String HostNameToALabels(StringView Host);

}  // namespace jvo
