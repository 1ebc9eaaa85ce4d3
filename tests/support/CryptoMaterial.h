// Keys, certificates and PKCS#7 signed data for the tests and benchmarks of
// the crypto services and the signature lists, made once per program by the
// openssl command in a scratch directory that lasts as long as the program.
//
// A root signs an intermediate, which signs the leaf certificates. Every
// SignedData is made with `openssl cms -sign -binary -noattr -outform DER`
// over Data: detached content, no signed attributes, in its ContentInfo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct CryptoMaterial {
  std::filesystem::path Directory; // the PEM files, for tools that want them: <name>.pem

  Bytes Data; // the signed content

  // DER certificates; all RSA 2048 but Ec.
  Bytes Root;
  Bytes Intermediate;
  Bytes Leaf;                 // "Test Leaf", issued by the intermediate
  Bytes Expired;              // issued by the intermediate, valid 2000 to 2001 only
  Bytes CodeSigning;          // the leaf's key, extended key usage code signing alone
  Bytes LongName;             // self-signed, commonName LongCommonName
  Bytes NoName;               // self-signed, a subject without a commonName
  Bytes Ec;                   // self-signed, a P-256 key
  Bytes Unrelated;            // a root of its own, with no part in any chain here
  std::string LongCommonName; // 200 bytes of UTF-8 (50 four-byte characters)
  std::string LeafAsn1;       // `openssl asn1parse` of Leaf

  Bytes SignedByLeaf; // SHA-256; carries the leaf and the intermediate
  Bytes SignedByLeafSha1;
  Bytes SignedByLeafSha384;
  Bytes SignedByLeafSha512;
  Bytes SignedByExpired;     // carries the intermediate
  Bytes SignedByCodeSigning; // carries the intermediate
  Bytes SignedByLeafAndRoot; // two SignerInfos, the leaf's first; carries the intermediate
};

// Made on first use; throws std::runtime_error with the tool's output when
// the openssl command fails.
const CryptoMaterial &SharedCryptoMaterial();

// The bare SignedData inside a ContentInfo that uses two-byte lengths, as
// every SignedData above does: the ContentInfo without its 19 header bytes.
Bytes BareSignedData(const Bytes &ContentInfo);
