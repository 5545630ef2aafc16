// Release versions and their order, and the minisign check of a package:
// signatures made here with libsodium in both of minisign's algorithms, and
// one made by Debian's minisign tool where it is installed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/updater/minisign.h"
#include "app/updater/update_versions.h"
#include "test_folder.h"
#include "tools/update-signing/update_signing.h"

namespace vt::app {
namespace {

using signing::SigningKey;

// Holds version order and package signatures to tables that name the expected result of each case.
// Version text goes through compare_update_versions for the channel rule, and through parse_semver
// and compare_semver for the order. For signatures, a Signed supplies a fresh key and a package,
// the signing helpers make the signature text, and check_update_signature turns public key, bytes,
// base64 signature and expected version into a verdict. The last test trades files with the
// minisign command in both directions.
TEST(UpdateVersions, ChannelRuleAndOrder) {
  struct Row {
    const char* channel;
    const char* release;
    bool counts;
  };
  // Against the running 1.0.11.
  const Row rows[] = {
      {"stable", "1.0.12", true},         {"beta", "1.0.12", true},
      {"stable", "1.0.12-beta.1", false}, {"beta", "1.0.12-beta.1", true},
      {"stable", "1.0.11", false},        {"beta", "1.0.11", false},
      {"stable", "1.0.10", false},        {"beta", "1.0.11-rc.1", false},
      {"stable", "1.0.11+b2", false},     {"beta", "1.0.11+b2", false},
      {"stable", "1.0.12+b2", true},      {"stable", "2.0.0", true},
      {"Beta", "1.0.12-beta.1", false},   {"stable", "v1.0.12", false},
      {"stable", "1.0.012", false},       {"beta", "1.0.12-01", false},
      {"stable", "1.0", false},           {"stable", "1.0.12.1", false},
      {"beta", "1.0.12-", false},         {"stable", "1.0.12+", false},
      {"stable", "99999999999999999999.0.0", false},
  };
  // A pre-release needs the channel spelled exactly "beta"; "Beta" does not get it. Malformed
  // text, such as "1.0" with a number short or "1.0.012" with a leading zero, must come back as
  // false, not as an error.
  for (const Row& r : rows)
    EXPECT_EQ(compare_update_versions(r.channel, "1.0.11", r.release), r.counts) << r.channel << " " << r.release;

  // Each version ranks below the next; equal only to itself.
  const char* ascending[] = {
      "1.0.0-1",     "1.0.0-2",      "1.0.0-10",    "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0+01",     "1.0.0+1",
      "1.0.0+1.x",   "1.0.0+2",      "1.0.0+a",     "1.0.0",       "1.0.1",         "1.1.0",
      "2.0.0",       "18446744073709551615.0.0",
  };
  // Compares all 400 ordered pairs, so both directions and equality are covered. Number parts
  // compare by value, which puts beta.2 before beta.11, and build text takes part too: 1.0.0+2,
  // then 1.0.0+a, then plain 1.0.0.
  for (size_t i = 0; i < std::size(ascending); ++i) {
    for (size_t j = 0; j < std::size(ascending); ++j) {
      auto a = parse_semver(ascending[i]), b = parse_semver(ascending[j]);
      // Ends the test before the next line would dereference an empty result.
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The position in the list is the expected order: i = 0 and j = 2 must give less, as
      // "1.0.0-1" ranks below "1.0.0-10".
      EXPECT_EQ(compare_semver(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

// Members are initialized in the order they are declared, so key has to stay above public_key,
// which is made from it.
struct Signed {
  SigningKey key = signing::make_signing_key();
  std::string public_key = signing::public_key_setting(key);
  std::string package = "package bytes \x01\x02\xff";
};

TEST(UpdateSignature, BothAlgorithmsAndEveryWayToFail) {
  Signed s;
  SigningKey other = signing::make_signing_key();
  SigningKey same_id = signing::make_signing_key();
  // With equal ids, nothing but the key itself tells the two apart, so the "other key, our id" row
  // passes only if the signature is really verified.
  same_id.key_id = s.key.key_id;  // another key wearing ours id
  const std::string comment = "timestamp:1700000000\tfile:vantz.package\tversion:1.0.12";
  std::string good = signing::sign(s.key, s.package, comment);
  std::string tampered_comment = good;
  // Six characters replace six, so the text keeps its length and shape. The row using it asks for
  // 1.0.13, which matches the altered comment; the refusal must therefore come from the signature,
  // not from the version.
  tampered_comment.replace(tampered_comment.find("1.0.12"), 6, "1.0.13");

  using V = SignatureVerdict;
  struct Row {
    const char* name;
    std::string package, signature;
    const char* version;
    V verdict;
  };
  // The wrong_version rows carry genuine signatures and fail on the signed comment alone. It must
  // name one version, equal as a whole: naming 1.0.12 twice is refused, and so is 1.0.12 when
  // 1.0.1 is expected.
  const Row rows[] = {
      {"prehashed", s.package, signing::base64(good), "1.0.12", V::valid},
      {"legacy", s.package, signing::signature_setting(s.key, s.package, comment, false), "1.0.12", V::valid},
      {"other bytes", s.package + "!", signing::base64(good), "1.0.12", V::not_signed},
      {"other key", s.package, signing::signature_setting(other, s.package, comment), "1.0.12", V::not_signed},
      {"other key, our id", s.package, signing::signature_setting(same_id, s.package, comment), "1.0.12",
       V::not_signed},
      {"trusted comment changed", s.package, signing::base64(tampered_comment), "1.0.13", V::not_signed},
      {"not base64", s.package, "not base64!", "1.0.12", V::not_signed},
      {"not a signature file", s.package, signing::base64("hello\nworld\n"), "1.0.12", V::not_signed},
      {"signed for another version", s.package, signing::signature_setting(s.key, s.package, "version:1.0.13"),
       "1.0.12", V::wrong_version},
      {"signed for no version", s.package, signing::signature_setting(s.key, s.package, "timestamp:1"), "1.0.12",
       V::wrong_version},
      {"two versions", s.package,
       signing::signature_setting(s.key, s.package, "version:1.0.12\tversion:1.0.12"), "1.0.12", V::wrong_version},
      {"a prefix is not the version", s.package, signing::signature_setting(s.key, s.package, "version:1.0.12"),
       "1.0.1", V::wrong_version},
  };
  for (const Row& r : rows)
    EXPECT_EQ(check_update_signature(s.public_key, r.package, r.signature, r.version).verdict, r.verdict) << r.name;
  EXPECT_EQ(check_update_signature("", s.package, signing::base64(good), "1.0.12").verdict, V::not_signed);
  // Four base64 characters carry three bytes, so 152 of them hold 112 to 114 bytes: the key file's
  // whole text, comment line included, not just the key.
  EXPECT_EQ(signing::public_key_setting(s.key).size(), 152u);
}

// The format as Debian's minisign writes it, keys and signatures both.
TEST(UpdateSignature, MinisignToolSignaturesVerify) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::TestFolder dir;
  dir.write("package", "a release package\n");
  std::string d = dir.path().string();
  // -W leaves the secret key without a password, so nothing waits for input, and -l asks for the
  // legacy algorithm. The && chain makes any failed step show in the exit status.
  std::string make = "cd '" + d + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && " +
                     "minisign -S -W -s k.key -m package -x ed.sig -t 'version:1.0.12' >/dev/null 2>&1 && " +
                     "minisign -S -W -l -s k.key -m package -x legacy.sig -t 'file:package\tversion:1.0.12' " +
                     ">/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string key = signing::base64(dir.read("k.pub"));
  for (const char* sig : {"ed.sig", "legacy.sig"}) {
    std::string signature = signing::base64(dir.read(sig));
    EXPECT_EQ(check_update_signature(key, "a release package\n", signature, "1.0.12").verdict,
              SignatureVerdict::valid)
        << sig;
    // The last byte changes from a newline to "?", so the length stays the same and the refusal
    // must rest on the content.
    EXPECT_EQ(check_update_signature(key, "a release package?", signature, "1.0.12").verdict,
              SignatureVerdict::not_signed)
        << sig;
  }
  // And the tool takes what our signer writes.
  Signed s;
  dir.write("ours.pub", signing::public_key_text(s.key));
  dir.write("ours.sig", signing::sign(s.key, dir.read("package"), "version:1.0.12"));
  // Exit status 0 means the tool accepted both our key file and our signature of the same package.
  EXPECT_EQ(std::system(("cd '" + d + "' && minisign -V -q -p ours.pub -x ours.sig -m package").c_str()), 0);
}

}  // namespace
}  // namespace vt::app
