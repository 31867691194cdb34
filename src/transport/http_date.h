// The date text of HTTP headers (RFC 7231 section 7.1.1.1).
//
// HttpDateToStr: the IMF-fixdate form "Sun, 06 Nov 1994 08:49:37 GMT" of a
// date-time taken as UTC (no zone conversion; milliseconds dropped).
//
// HttpStrToDate reads the three forms a recipient must accept:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"   (29 characters)
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  (comma position + 23;
//                two-digit years below 52 are 20xx, others 19xx)
//   asctime      "Sun Nov  6 08:49:37 1994"        (24 characters)
// The form is told by the last three characters ("GMT", case-sensitive) and
// a ',' at position 4. Every digit position must hold an ASCII digit, the
// month name one of "Jan".."Dec" (any case) and the time a real time of day;
// otherwise, and for a length that does not fit the form, EConvertError
// "Invalid date format". An impossible day of the month raises the date
// encoding's EConvertError.
#pragma once

#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace jvo {

String HttpDateToStr(TDateTime Value);
TDateTime HttpStrToDate(const String& Text);

}  // namespace jvo
