// Signing of release packages in minisign's format, for what stands in for
// the release store: the development key pair the build makes, the local
// stand-in of the web service, and the tests. The program itself only
// verifies (app/updater/minisign.h); nothing here ships in it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::signing {

struct SigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// A new key pair with a random key id.
SigningKey make_signing_key();

std::string base64(std::string_view bytes);

// "untrusted comment: minisign public key <ID>\n<base64 of Ed, id, key>\n"
std::string public_key_text(const SigningKey& key);
// The updater's setting: the base64 of that text (152 characters).
std::string public_key_setting(const SigningKey& key);

// The development key's own file: a comment line, then the base64 of "Ed",
// the id, the secret key and the public key. Not password-protected: it
// signs only what the local stand-in serves.
std::string secret_key_text(const SigningKey& key);
std::optional<SigningKey> read_secret_key_text(std::string_view text);

// The signature file of `data`: "ED" (of its BLAKE2b-512 digest) or, with
// `prehashed` false, "Ed" (of the data itself), with `trusted_comment`.
std::string sign(const SigningKey& key, std::string_view data, std::string_view trusted_comment,
                 bool prehashed = true);

// What a manifest carries: the base64 of the signature file.
inline std::string signature_setting(const SigningKey& key, std::string_view data, std::string_view trusted_comment,
                                     bool prehashed = true) {
  return base64(sign(key, data, trusted_comment, prehashed));
}

}  // namespace vt::signing
