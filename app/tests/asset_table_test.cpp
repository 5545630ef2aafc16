/*
 * Follows the embedded file table from the path hash up to a served answer: slot choice, lookup,
 * Brotli decoding, blob parsing and script hashes. Most tests build a small table in memory, whose
 * entries are views into a blob that has to outlive them. The last test instead takes the table
 * linked into the program and compares it, through the protocol handler, with the web folders on
 * disk.
 */
#include "app/assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <filesystem>

#include "app/assets/asset_hash.h"
#include "app/protocol/assets.h"
#include "app/protocol/origin_guard.h"
#include "app/tests/asset_fixture.h"
#include "tools/vt-embed/desktop_build_record.h"
#include "os/files.h"

namespace vt::app {
namespace {

TEST(AssetHash, CheckValuesOfTheIndexPage) {
  constexpr uint64_t kKey = 0xe207de9eb6020399ULL;
  // The expected numbers fit together and can be checked by hand. g is the high half of h1,
  // 0x67e90f01 = 1743326977, which leaves 77 modulo 142. f2 is the low half of h2, 0xbe836062 =
  // 3196280930. With displacements 0 and 1 the slot is (f2 + 1) modulo 707 = 389. A change to the
  // hash or to this arithmetic would move entries away from the slots a built blob gave them.
  SipHash128 h = siphash13_128(0, kKey, "/index.html");
  EXPECT_EQ(h.h1, 0x67e90f015ba0187fULL);
  EXPECT_EQ(h.h2, 0x8e34b778be836062ULL);
  AssetHashes hashes = asset_hashes(kKey, "/index.html");
  EXPECT_EQ(hashes.g % 142, 77u);
  EXPECT_EQ(hashes.f2, 3196280930u);
  EXPECT_EQ(asset_slot(hashes, 0, 1, 707), 389u);
}

TEST(AssetTableLookup, EveryPathFoundExactlyAndNothingElse) {
  auto owned = testing::make_front_end_table();
  const AssetTable& table = owned.table;
  ASSERT_EQ(table.files.entries.size(), 17u);
  EXPECT_EQ(table.files.displacements.size(), 4u);  // one per five paths, rounded up
  for (const auto& entry : table.files.entries) {
    const AssetEntry* found = table.find(entry.path);
    ASSERT_NE(found, nullptr) << entry.path;
    EXPECT_EQ(found, &entry) << entry.path;  // each at its own slot
  }
  EXPECT_EQ(*table.lookup_asset("/online/js/studioStore.js"), "window.VantzStudioStore = {};");
  // The lookup takes the path as it stands: it does not fold case, cut off a query, add a leading
  // slash or turn a folder into its index page. Those steps belong to the code that calls it.
  for (const char* missing : {"/online/js/studiostore.js", "/home.js?v=1", "/online/", "online/index.html",
                              "/online", "", "/", "/index.html/", "/INDEX.HTML"}) {
    EXPECT_FALSE(table.lookup_asset(missing).has_value()) << missing;
  }
  // Absent paths land on occupied slots too; the stored path is always compared.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(table.find("/absent/" + std::to_string(i)), nullptr);
  }
}

TEST(AssetTableLookup, DamagedStreamGivesNothing) {
  auto owned = testing::make_asset_table({{"/a.js", std::string(20000, 'a') + "tail"}, {"/b.css", "body{}"}});
  AssetTable& table = owned.table;
  ASSERT_TRUE(table.lookup_asset("/a.js").has_value());
  AssetEntry* a = nullptr;
  for (auto& e : table.files.entries) {
    if (e.path == "/a.js") a = &e;
  }
  ASSERT_NE(a, nullptr);
  // The compressed bytes are copied because the entry only holds a view. Below, that view is
  // pointed at local strings, which must live until the last lookup; the blob stays unchanged.
  const std::string good(a->data);

  std::string flipped = good;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x5a);
  std::string truncated = good.substr(0, good.size() - 1);
  std::string trailing = good + "junk";
  std::string garbage = "not brotli at all";
  // Brotli streams carry no checksum, so a changed byte can go unnoticed, while a missing end,
  // leftover bytes or a non-stream must give nothing.
  for (const std::string* damaged : {&flipped, &truncated, &trailing, &garbage}) {
    a->data = *damaged;
    auto bytes = table.lookup_asset("/a.js");
    // A flipped byte may still decode to other bytes; it must never give a partial file.
    if (bytes) {
      EXPECT_EQ(damaged, &flipped);
    }
  }
  a->data = truncated;
  EXPECT_FALSE(table.lookup_asset("/a.js").has_value());
  a->data = trailing;
  EXPECT_FALSE(table.lookup_asset("/a.js").has_value());
  a->data = garbage;
  EXPECT_FALSE(table.lookup_asset("/a.js").has_value());
  // A file that cannot be decoded is answered as not found, and the damage to one entry leaves its
  // neighbour readable.
  EXPECT_EQ(serve_embedded_file(table, "/a.js").status, 404);
  EXPECT_EQ(*table.lookup_asset("/b.css"), "body{}");
}

// Streams of every shape the encoder writes decode whole: empty, around the
// 4 KiB step, stored blocks of incompressible bytes, and many meta-blocks.
TEST(BrotliDecompress, EveryShapeOfStreamDecodesWhole) {
  // Gives numbered lines that compress well without being one repeated run, cut to exactly the
  // size asked for; size 0 gives an empty text.
  auto text = [](size_t size) {
    std::string out;
    for (uint32_t i = 0; out.size() < size; ++i)
      out += "window.Vantz" + std::to_string(i % 97) + " = " + std::to_string(i) + ";\n";
    return out.substr(0, size);
  };
  std::string noise(10000, '\0');
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed, so each run sees the same noise. The top
  // byte is taken because the low bits of such a generator repeat after short periods.
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  auto one_shot = [](const std::string& bytes) {
    // The size goes in as the room available and comes back as the length written, hence the
    // resize after the call.
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
  };
  // A meta-block ends at every flush.
  auto flushed = [](const std::string& bytes, size_t piece) {
    std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> enc(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 5);
    std::string out;
    // The "<=" matters when the length is a multiple of the piece. With 300000 bytes in pieces of
    // 30000, the piece at 270000 is still only flushed, and a further empty round at 300000
    // finishes the stream. With 20000 bytes in pieces of 7000, the round at 14000 is already the
    // last.
    for (size_t at = 0; at <= bytes.size(); at += piece) {
      const bool last = at + piece > bytes.size();
      size_t avail_in = std::min(piece, bytes.size() - at);
      const auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      // Runs at least once, as the closing round may have no input. It repeats while input is
      // left, while output did not fit the 4096-byte buffer, or until the last round has really
      // ended the stream.
      do {
        uint8_t buf[4096];
        uint8_t* next_out = buf;
        size_t avail_out = sizeof buf;
        EXPECT_TRUE(BrotliEncoderCompressStream(enc.get(), last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH,
                                                &avail_in, &next_in, &avail_out, &next_out, nullptr));
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
      } while (avail_in > 0 || BrotliEncoderHasMoreOutput(enc.get()) ||
               (last && !BrotliEncoderIsFinished(enc.get())));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string stream;
  };
  std::vector<Case> cases;
  for (size_t size : {0, 1, 4095, 4096, 4097, 3 * 4096 + 5, 70000})
    cases.push_back({"text of " + std::to_string(size), text(size), one_shot(text(size))});
  cases.push_back({"noise", noise, one_shot(noise)});
  cases.push_back({"many meta-blocks", text(300000), flushed(text(300000), 30000)});
  cases.push_back({"noise in meta-blocks", noise + noise, flushed(noise + noise, 7000)});
  for (const auto& c : cases) {
    auto bytes = brotli_decompress(c.stream);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    // Compared inside EXPECT_TRUE, so a mismatch reports two sizes instead of printing texts of up
    // to 300000 bytes.
    EXPECT_TRUE(*bytes == c.bytes) << c.name << ": " << bytes->size() << " bytes for " << c.bytes.size();
  }
}

TEST(AssetTableLookup, EmptyTableFindsNothing) {
  AssetTable empty;
  // With no entries there is no slot to reduce a hash to, so the lookup has to give up before
  // dividing by the entry count.
  EXPECT_FALSE(empty.lookup_asset("/index.html").has_value());
  EXPECT_EQ(serve_embedded_file(empty, "/").status, 404);
}

TEST(ParseAssetBlob, RefusesMalformedBlobs) {
  auto owned = testing::make_front_end_table();
  const std::string& blob = *owned.blob;
  EXPECT_TRUE(parse_asset_blob(blob).ok());
  // In turn: nothing at all, a marker one byte short, a wrong marker, the first 40 bytes alone,
  // and a blob cut in half.
  std::vector<std::string> bad = {"", "VTASSET", "XXASSET1" + blob.substr(8), blob.substr(0, 40),
                                  blob.substr(0, blob.size() / 2)};
  // An entry offset pointing past the end.
  std::string far = blob;
  // The entries start after a 40-byte header and 8 bytes per displacement; with the fixture's 4
  // displacements that is byte 72. Filling the first 8 bytes there with ones gives the largest
  // 64-bit offset, which would wrap around if a length were added to it before the bounds check.
  size_t first_entry = 40 + owned.table.files.displacements.size() * 8;
  for (int i = 0; i < 8; ++i) far[first_entry + i] = char(0xff);
  bad.push_back(far);
  // Counts that cannot fit in the blob.
  std::string huge = blob;
  for (int i = 0; i < 4; ++i) huge[20 + i] = char(0xff);
  bad.push_back(huge);
  for (const auto& b : bad) EXPECT_FALSE(parse_asset_blob(b).ok()) << b.size();
}

TEST(ScriptHashes, OnePerScriptOverTextWithLfLineEnds) {
  auto owned = testing::make_front_end_table();
  const auto& hashes = owned.table.script_hashes;
  EXPECT_EQ(hashes.size(), 4u);  // home.js, studio.js, studioStore.js, worker.mjs
  for (const auto& h : hashes) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    // One quote, "sha256-" (7), the 44 base64 characters of a 32-byte digest and the closing quote
    // make 53. A digest of that length ends in a single "=", which the last check relies on.
    EXPECT_EQ(h.text.size(), 53u);
    EXPECT_TRUE(h.text.starts_with("'sha256-"));
    EXPECT_TRUE(h.text.ends_with("='"));
  }
  // SHA-256 of "abc", and CR LF hashed as LF.
  EXPECT_EQ(embed::script_hash_text("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(embed::script_hash_text("a\r\nb"), embed::script_hash_text("a\nb"));
  // Only the CR LF pair is turned into LF; a lone CR is hashed as it is.
  EXPECT_NE(embed::script_hash_text("a\rb"), embed::script_hash_text("a\nb"));
  EXPECT_EQ(owned.table.csp_hashes_for_page("/index.html").size(), 4u);
}

// The table linked into the program holds every file of the web folder (with
// the build's generated copies in place of their sources) as the desktop build
// step leaves it, each served by its path with its bytes, content type and
// cache rule; the step's record carries its own build time.
TEST(EmbeddedAssetTable, ServesEveryFileOfTheWebFolder) {
  const AssetTable& table = embedded_asset_table();
  auto files = embed::collect_front_end_files(
      std::vector<std::filesystem::path>{VT_WEB_SOURCE_DIR, VT_WEB_GENERATED_DIR});
  ASSERT_TRUE(files.ok()) << files.error_text();
  ASSERT_FALSE(files->empty());
  // Changes the collected list in place. It has to run before the comparison, because the linked
  // table holds the files as this step leaves them, not as they lie in the folders.
  ASSERT_TRUE(embed::apply_desktop_build(*files, {}).ok());
  EXPECT_EQ(table.files.entries.size(), files->size());
  // Only the table is set in the handle; the requests below get by without the other two pointers.
  AppHandle app{nullptr, &table, nullptr};
  for (const auto& file : *files) {
    ProtocolRequest request;
    request.uri = "vantztolve://localhost" + file.path;
    ProtocolResponse r = handle_protocol_request(app, std::move(request));
    ASSERT_EQ(r.status, 200) << file.path;
    if (file.path != "/DESKTOP-BUILD.json") {
      EXPECT_EQ(r.body, file.bytes) << file.path;
    }
    std::string guessed = guess_mime_type(file.path, file.bytes);
    EXPECT_EQ(*r.headers.first("content-type"), embedded_content_type(file.path, guessed)) << file.path;
    // Pages have to be checked again on each use, while everything else may be kept for 31536000
    // seconds, which is 365 days.
    bool html = guessed.starts_with("text/html");
    EXPECT_EQ(*r.headers.first("cache-control"), html ? "no-cache" : "public, max-age=31536000, immutable");
  }
  ProtocolRequest start;
  start.uri = "vantztolve://localhost/";
  EXPECT_EQ(handle_protocol_request(app, std::move(start)).status, 200);
}

}  // namespace
}  // namespace vt::app
