#pragma once
// Hex text of bytes and back, for test vectors (tests/support/Bytes.h).

#include "tests/support/Bytes.h"

using vbtest::fromHex;
using vbtest::toHex;
