// The check of a release package's minisign signature: an Ed25519 signature
// of the package (of the whole file, "Ed", or of its BLAKE2b-512 digest,
// "ED") by the updater's public key, and a global signature of that
// signature with the trusted comment, whose "version:" field must name the
// version the release was announced with.
//
// Public key: the base64 of the key's two-line text (a comment line, then
// the base64 of "Ed", the 8-byte key id and the 32-byte key). Signature: the
// base64 of the four-line signature file (untrusted comment, the base64 of
// the algorithm, the key id and the 64-byte signature, "trusted comment: "
// with its text, the base64 of the global signature).
#pragma once

#include <string>
#include <string_view>

namespace vt::app {

enum class SignatureVerdict {
  valid,
  not_signed,     // another key, damaged or undecodable text, bytes that don't match
  wrong_version,  // signed, but for another version or for none
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::not_signed;
  std::string reason;  // why, for the log; the page shows its own sentence
};

SignatureCheck check_update_signature(std::string_view public_key, std::string_view package,
                                      std::string_view signature, std::string_view version);

// The version a trusted comment names: the value of its one tab-separated
// "version:" field; empty when it has none or more than one.
std::string signed_version(std::string_view trusted_comment);

}  // namespace vt::app
