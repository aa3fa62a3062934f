// The crypto layer: digests, signatures, ciphers, key derivation, certificates and the
// process-wide OpenSSL set-up.
#pragma once

#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/crypto/ISigner.hpp"
#include "shared/crypto/ITransformer.hpp"
#include "shared/crypto/IVerifier.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Md5.hpp"
#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/crypto/Sha1.hpp"
#include "shared/crypto/Signer.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/crypto/Verifier.hpp"
