// LikeMatch: the pattern test of filter expressions.
//
// '%' and '*' match any run of characters (also none), '_' exactly one,
// "\_" an underscore; any other character (a backslash before anything but
// '_' included) matches itself, code unit by code unit. With
// noPartialCompare a '*' that is the last character of the pattern is an
// ordinary character. Runs in O(len(value) * len(pattern)) time at worst and
// constant extra memory, whatever the number of wildcards.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

bool LikeMatch(StringView value, StringView pattern, bool noPartialCompare);

}  // namespace jvo
