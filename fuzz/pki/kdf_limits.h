// The key-file fuzz targets' bound on key-derivation work: a few
// milliseconds per input, where a user's file may ask for seconds of it
// (1000 bcrypt rounds, ten million PBKDF iterations). Inputs above the bound
// still take the refusal path. Included by one source of each target.
#pragma once

#include "pki/key_formats.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jvo::keys::SetKdfLimits(jvo::keys::TKdfLimits{2, 2048});
  return 0;
}
