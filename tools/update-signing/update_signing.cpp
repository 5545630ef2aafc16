/*
 * Makes a signing key, turns it into text and back, and signs data with it. The key and signature
 * texts are built alike: two letters, the eight-byte id and the raw key or signature bytes are
 * joined, encoded as base64 and put under a comment line. The secret key's text is the one form
 * that is read back, so its writer and reader must keep the same field order. Functions that make
 * keys, encode or sign start libsodium themselves, so callers need no set-up.
 */
#include "tools/update-signing/update_signing.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace vt::signing {
namespace {

void init() {
  // sodium_init gives 0 the first time and 1 when the library is already running, so repeated
  // calls are fine and only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view chars(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Decoded bytes are fewer than the base64 characters, so a buffer as long as the text is large
// enough until it is cut to the real length. The decoder stops at the first character outside the
// alphabet and reports where. Comparing that place with the end of the text refuses trailing
// characters.
std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string key_id_hex(const SigningKey& key) {
  // Shown as the little-endian number the eight bytes make.
  std::string hex;
  char buf[3];
  // Runs from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 reads
  // "0807060504030201".
  for (size_t i = key.key_id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", key.key_id[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace

SigningKey make_signing_key() {
  init();
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string base64(std::string_view bytes) {
  init();
  // The length macro counts the terminating zero: 42 bytes need 57 here and leave 56 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string public_key_text(const SigningKey& key) {
  // 2 + 8 + 32 bytes make 42, which encode to 56 characters without padding.
  std::string raw = "Ed";
  raw += chars(key.key_id.data(), key.key_id.size());
  raw += chars(key.public_key.data(), key.public_key.size());
  return "untrusted comment: minisign public key " + key_id_hex(key) + "\n" + base64(raw) + "\n";
}

std::string public_key_setting(const SigningKey& key) { return base64(public_key_text(key)); }

std::string secret_key_text(const SigningKey& key) {
  std::string raw = "Ed";
  raw += chars(key.key_id.data(), key.key_id.size());
  raw += chars(key.secret_key.data(), key.secret_key.size());
  raw += chars(key.public_key.data(), key.public_key.size());
  return "untrusted comment: Vantz Tolve DJ development signing key " + key_id_hex(key) + "\n" + base64(raw) + "\n";
}

// Undoes secret_key_text. The first line may say anything, and the rest must be a single base64
// line, as a line break inside it stops the decoding. The decoded size must be exactly 2 + 8 + 64
// + 32 = 106 bytes, so the copies below stay within it.
std::optional<SigningKey> read_secret_key_text(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto raw = unbase64(line);
  SigningKey key;
  if (!raw || raw->size() != 2 + key.key_id.size() + key.secret_key.size() + key.public_key.size() ||
      !raw->starts_with("Ed"))
    return std::nullopt;
  size_t at = 2;
  std::copy_n(raw->begin() + at, key.key_id.size(), key.key_id.begin());
  at += key.key_id.size();
  std::copy_n(raw->begin() + at, key.secret_key.size(), key.secret_key.begin());
  at += key.secret_key.size();
  std::copy_n(raw->begin() + at, key.public_key.size(), key.public_key.begin());
  return key;
}

std::string sign(const SigningKey& key, std::string_view data, std::string_view trusted_comment, bool prehashed) {
  init();
  std::string message(data);
  // The data is replaced by its 64-byte digest, and from here both forms are signed the same way.
  // The letters "ED" or "Ed" in the signature line tell a verifier which form it has, so they must
  // follow this choice.
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message.assign(chars(digest, sizeof digest));
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret_key.data());
  // The second signature covers the first one followed by the trusted comment, so neither can be
  // exchanged without breaking it. The comment has to be a single line, because it takes one of
  // the four lines of the result.
  std::string global_message(chars(sig, sizeof sig));
  global_message += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), key.secret_key.data());
  std::string line = prehashed ? "ED" : "Ed";
  line += chars(key.key_id.data(), key.key_id.size());
  line += chars(sig, sizeof sig);
  return "untrusted comment: signature from the Vantz Tolve DJ development key\n" + base64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(chars(global, sizeof global)) + "\n";
}

}  // namespace vt::signing
