// HostNameToALabels: the host name as it goes out in server_name and as a
// certificate names it: every label that holds a character outside ASCII
// becomes its A-label, "xn--" and the label's Punycode (RFC 3492), as IDNA
// (RFC 5891 section 4.4) has a client send it and RFC 6066 section 3 has
// server_name carry it ("ASCII encoding"). ASCII labels are left as they
// are. The ideographic full stops U+3002, U+FF0E and U+FF61 separate labels
// as "." does. Before encoding, letters of a label with a character outside
// ASCII are lower-cased where IDNA's mapping has them lower-case: ASCII,
// Latin-1, Greek and Cyrillic capitals; characters of other scripts are
// taken as given (no Unicode normalisation), so a name in those should be
// written as its U-label already is. Never fails; an unpaired surrogate is
// encoded as the code unit it is; a label of more than 255 characters, which
// can name no host, is left as it is.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

String HostNameToALabels(StringView Host);

}  // namespace jvo
