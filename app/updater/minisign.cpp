/*
 * Checks an update package against a minisign signature and the version it is meant to be. The
 * public key and the signature file each arrive wrapped in base64 and are unwrapped, split into
 * lines and decoded again. The package is verified first, then the trusted comment, and only then
 * is the version read from that comment. Failures up to that point give not_signed with a reason;
 * a missing or different version gives wrong_version.
 */
#include "app/updater/minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace vt::app {
namespace {

constexpr size_t kKeyIdBytes = 8;

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a space or line break stops the decoder early.
  // Comparing the end pointer with the end of the text then turns such a partial decode into a
  // failure.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

SignatureCheck refused(std::string reason) { return {SignatureVerdict::not_signed, std::move(reason)}; }

}  // namespace

// The comment is a row of fields parted by tabs: "timestamp:1<tab>version:1.2.3" gives "1.2.3".
// Two version fields give an empty string, as none does, so an ambiguous comment names no version.
std::string signed_version(std::string_view comment) {
  std::string found;
  int count = 0;
  for (;;) {
    size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      ++count;
      found = std::string(field.substr(8));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return count == 1 ? found : std::string();
}

SignatureCheck check_update_signature(std::string_view public_key, std::string_view package,
                                      std::string_view signature, std::string_view version) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return refused("libsodium could not start");

  auto key_text = from_base64(public_key);
  if (!key_text) return refused("the public key is not base64");
  auto key_lines = lines_of(*key_text);
  std::optional<std::string> key;
  if (key_lines.size() == 2) key = from_base64(key_lines[1]);
  // The decoded key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key itself.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed"))
    return refused("the public key is not a minisign Ed25519 key");

  auto sig_text = from_base64(signature);
  if (!sig_text) return refused("the signature is not base64");
  // The lines are views into sig_text, which must stay alive and unchanged until the comment has
  // been read.
  auto lines = lines_of(*sig_text);
  constexpr std::string_view kUntrusted = "untrusted comment: ", kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return refused("the signature is not a minisign signature file");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return refused("the signature lines are damaged");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return refused("unknown signature algorithm");
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return refused("signed with another key");
  const unsigned char* pk = bytes(*key) + 2 + kKeyIdBytes;
  const unsigned char* detached = bytes(*sig) + 2 + kKeyIdBytes;

  std::string_view message = package;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  // "ED" signs a 64-byte BLAKE2b hash of the package, "Ed" the package itself.
  if (algorithm == "ED") {
    crypto_generichash(digest, sizeof digest, bytes(package), package.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(detached, bytes(message), message.size(), pk) != 0)
    return refused("the package does not match its signature");

  std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 bytes of the first one followed by the comment without its
  // prefix. This ties the comment to this package, so a comment from another signature fails here.
  std::string signed_text(reinterpret_cast<const char*>(detached), crypto_sign_BYTES);
  signed_text.append(comment);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_text), signed_text.size(), pk) != 0)
    return refused("the trusted comment does not match its signature");

  std::string named = signed_version(comment);
  if (named.empty()) return {SignatureVerdict::wrong_version, "the signature names no version"};
  if (named != version) return {SignatureVerdict::wrong_version, "the signature names version " + named};
  return {SignatureVerdict::valid, {}};
}

}  // namespace vt::app
