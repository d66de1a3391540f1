/*
 * Packs a board's saved state into one file image and unpacks it again, refusing with a
 * StateFileError whatever is damaged, cut short or taken from another run's images. The file is a
 * magic, a fixed-size header, the header's CRC-32 and then one zlib stream of the sections.
 * encodeState fills a Header and appends these parts in that order; decodeState checks them front
 * to back, so that each length is verified before it is relied on, and compares the image digests
 * last. fileDigest hashes a file piecewise into the same kind of digest the identities hold.
 */
#include "sim/record/saved_state.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/core/state.h"

namespace sim::record {

namespace {

// The first byte is not text, so that a file taken for text shows as damaged at once.
constexpr uint8_t kMagic[8] = {0x89, 'B', 'S', 'T', 'A', 'T', 'E', '\n'};

// The header after the magic and the version, in order: what the CRC covers with them.
struct Header {
  uint32_t version = kStateFormat;
  Sha256::Digest image{};
  bool hasCard = false;
  Sha256::Digest card{};
  Femtos at = 0;
  uint64_t length = 0;      // the sections' bytes
  uint64_t compressed = 0;  // the zlib stream's
  // The stream's own CRC-32: a flipped bit in a Huffman table's unused code can leave the
  // stream's output, and so its Adler-32, as it was.
  uint32_t streamCrc = 0;

  // The order here is the file's layout. decodeState reads the version alone and lists the other
  // fields itself, so a change must be made in both places and in kHeaderBytes.
  void state(StateArchive& a) {
    a(version, image, hasCard, card, at, length, compressed, streamCrc);
  }
};

// Magic 8, version 4, image digest 32, card flag 1, card digest 32, then three 8-byte numbers and
// the 4-byte stream CRC: 105 bytes, so the stream starts at 109.
constexpr size_t kHeaderBytes = sizeof kMagic + 4 + 32 + 1 + 32 + 8 + 8 + 8 + 4;
constexpr size_t kFileStart = kHeaderBytes + 4;  // the header's CRC-32 follows it

uint32_t crcOf(const uint8_t* p, size_t n) { return uint32_t(crc32(0L, p, uInt(n))); }

std::string full(const Sha256::Digest& d) {
  std::string s;
  char two[3];
  for (uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    s += two;
  }
  return s;
}

// The sections back from their stream: exactly `length` bytes, the stream whole and its
// Adler-32 right. Grown as the stream gives, so that a length no stream backs costs nothing.
std::vector<uint8_t> inflated(const uint8_t* in, size_t size, uint64_t length) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw StateFileError("zlib cannot start");
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(size);
  int rc = Z_OK;
  uint8_t chunk[1 << 16];
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof chunk - z.avail_out;
    // Output stops within one chunk of the promised length: for 100000 bytes, a second full chunk
    // would make 131072 and is dropped. The error code must be set, as the stream may have ended
    // in this very chunk with `out` already exactly `length` long.
    if (out.size() + got > length) {
      rc = Z_DATA_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream stops short
  }
  // Input left over after the stream's end is refused too.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole || out.size() != length)
    throw StateFileError("it is damaged: its compressed sections fail their check");
  return out;
}

}  // namespace

std::vector<uint8_t> encodeState(const SavedState& state) {
  const std::vector<uint8_t>& raw = state.sections;
  // `bound` goes into compress2 as the buffer's worst-case capacity and comes back as the bytes
  // really written, which the resize then cuts to.
  uLongf bound = compressBound(uLong(raw.size()));
  std::vector<uint8_t> stream(bound);
  if (compress2(stream.data(), &bound, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK)
    throw StateFileError("zlib cannot compress the state");
  stream.resize(bound);

  Header h;
  h.image = state.identity.image;
  h.hasCard = state.identity.card.has_value();
  // Without a card the digest stays zero but is still written, which keeps the header's size
  // fixed.
  if (h.hasCard) h.card = *state.identity.card;
  h.at = state.at;
  h.length = raw.size();
  h.compressed = stream.size();
  h.streamCrc = crcOf(stream.data(), stream.size());
  StateArchive fields = StateArchive::saving();
  fields(h);
  std::vector<uint8_t> file(kMagic, kMagic + sizeof kMagic);
  file.insert(file.end(), fields.saved().begin(), fields.saved().end());
  // Taken before the CRC itself is appended, so it covers exactly the first kHeaderBytes, magic
  // included.
  uint32_t crc = crcOf(file.data(), file.size());
  StateArchive tail = StateArchive::saving();
  tail(crc);
  file.insert(file.end(), tail.saved().begin(), tail.saved().end());
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

SavedState decodeState(const std::vector<uint8_t>& file, const StateIdentity& run) {
  const size_t size = file.size();
  // Only the bytes present are compared: a 3-byte file that begins like the magic passes here and
  // is reported as truncated below.
  if (size == 0 || std::memcmp(file.data(), kMagic, std::min(size, sizeof kMagic)) != 0)
    throw StateFileError("it is not a saved board state");
  if (size < kFileStart)
    throw StateFileError("it is truncated: " + std::to_string(size) +
                         " bytes, where its header "
                         "alone takes " +
                         std::to_string(kFileStart));
  Header h;
  StateArchive fields =
      StateArchive::loading(file.data() + sizeof kMagic, kHeaderBytes - sizeof kMagic, 0);
  // The version first, as every later format will have it there.
  fields(h.version);
  // Checked ahead of the CRC, whose position holds for this format's header size only; another
  // version would otherwise be reported as damage.
  if (h.version != kStateFormat)
    throw StateFileError("it is of format version " + std::to_string(h.version) +
                         "; this board reads version " + std::to_string(kStateFormat));
  uint32_t crc = 0;
  StateArchive tail = StateArchive::loading(file.data() + kHeaderBytes, 4, 0);
  tail(crc);
  if (crc != crcOf(file.data(), kHeaderBytes))
    throw StateFileError("it is damaged: its header fails its check");
  try {
    fields(h.image, h.hasCard, h.card, h.at, h.length, h.compressed, h.streamCrc);
  } catch (const StateError&) {
    throw StateFileError("it is damaged: its header fails its check");
  }
  const size_t stream = size - kFileStart;
  // With 1000 bytes in the file, 891 follow the header: a recorded 900 reports 1000 of 1009 bytes,
  // a recorded 880 reports 11 bytes too many. Past both checks `stream` equals h.compressed.
  if (h.compressed > stream)
    throw StateFileError("it is truncated: " + std::to_string(size) + " of its " +
                         std::to_string(kFileStart + h.compressed) + " bytes");
  if (h.compressed < stream)
    throw StateFileError("it is damaged: " + std::to_string(stream - h.compressed) +
                         " bytes follow its end");
  if (crcOf(file.data() + kFileStart, stream) != h.streamCrc)
    throw StateFileError("it is damaged: its compressed sections fail their check");
  SavedState state;
  state.sections = inflated(file.data() + kFileStart, stream, h.length);
  state.at = h.at;
  state.identity.image = h.image;
  if (h.hasCard) state.identity.card = h.card;

  if (h.image != run.image)
    throw StateFileError("it was taken with another flash image (SHA-256 " + full(h.image) +
                         ", this one's is " + full(run.image) + ")");
  if (h.hasCard && !run.card)
    throw StateFileError("it was taken with a card in the slot (image SHA-256 " + full(h.card) +
                         "); this run has none");
  if (!h.hasCard && run.card)
    throw StateFileError("it was taken with the SD slot empty; this run has a card");
  // Dereferencing run.card relies on the check above that threw when this run has none.
  if (h.hasCard && h.card != *run.card)
    throw StateFileError("it was taken with another card image (SHA-256 " + full(h.card) +
                         " as that run found it; this one is " + full(*run.card) + ")");
  return state;
}

Sha256::Digest fileDigest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw StateFileError(std::strerror(errno));
  Sha256 h;
  std::vector<uint8_t> buffer(1 << 16);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) h.update(buffer.data(), n);
  bool failed = std::ferror(f);
  // Kept before fclose, which may overwrite errno. fread returns 0 at the end and on an error
  // alike, so ferror has to tell them apart.
  int error = errno;
  std::fclose(f);
  if (failed) throw StateFileError(std::strerror(error));
  return h.finish();
}

}  // namespace sim::record
