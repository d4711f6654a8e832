#pragma once

#include "platform/foundation/Error.h"

// URL error domain codes the networking layer reports beyond those of Error.h.
namespace plat::urlerror {
inline constexpr long kHTTPTooManyRedirects = -1007;
inline constexpr long kRequestBodyStreamExhausted = -1021;  // the upload file shrank
inline constexpr long kDataLengthExceedsMaximum = -1103;    // a collected body over its bound
inline constexpr long kServerCertificateUntrusted = -1202;
}  // namespace plat::urlerror
