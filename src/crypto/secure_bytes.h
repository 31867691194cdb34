// The self-wiping buffers moved to foundation/secure_bytes.h, below every
// layer that keeps a secret; the crypto, TLS and key code include them from
// here as before.
#pragma once

#include "foundation/secure_bytes.h"
