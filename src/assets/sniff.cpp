/*
 * Recognises a media file by its leading bytes and reads the pixel size of WebM and WebP pictures
 * from their headers. sniff_kind tries signatures in turn and returns the position of the type in
 * MediaType. For WebM, read_vint decodes the lengths and IDs, read_element turns them into bounded
 * elements, and the walk functions descend from segment to tracks, track entry and video. Each
 * level moves on by setting its position to the end of the element just read, and a child never
 * ends beyond its parent.
 */
#include "assets/sniff.hpp"

#include <algorithm>
#include <bit>

namespace kestu::assets {

namespace {

// Does not check the index; callers test the size first. The cast keeps bytes above 0x7F from
// turning negative.
std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

bool starts_with_at(std::string_view b, std::size_t offset, std::string_view tag) {
  // The size is tested first, because substr throws for an offset past the end.
  return b.size() >= offset + tag.size() && b.substr(offset, tag.size()) == tag;
}

std::uint32_t le32(std::string_view b, std::size_t i) {
  return std::uint32_t{byte_at(b, i)} | std::uint32_t{byte_at(b, i + 1)} << 8 |
         std::uint32_t{byte_at(b, i + 2)} << 16 | std::uint32_t{byte_at(b, i + 3)} << 24;
}

// ---------------------------------------------------------------------------------------
// EBML: variable-length integers and elements.

struct Vint {
  std::size_t length = 0;
  std::uint64_t value = 0;  // marker bit kept for IDs, cleared for sizes
  bool open = false;        // a size whose remaining bits are all 1
};

// A VINT at `p` that must end within `limit`; nothing when invalid.
std::optional<Vint> read_vint(std::string_view b, std::size_t p, std::size_t limit, bool keep_marker) {
  if (p >= b.size()) return std::nullopt;
  std::uint8_t first = byte_at(b, p);
  if (first == 0) return std::nullopt;
  // The leading zero bits give the length: 0x42 is 01000010, one zero, so two bytes; 0x1A has
  // three, so four bytes.
  std::size_t length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (p + length > limit) return std::nullopt;
  Vint v;
  v.length = length;
  // The mask drops the marker bit: the size 40 05 has length 2, so 0x40 & 0x3F leaves 0 and the
  // value is 5.
  std::uint64_t value = keep_marker ? first : (first & (0xFFu >> length));
  for (std::size_t i = 1; i < length; ++i) value = value << 8 | byte_at(b, p + i);
  v.value = value;
  // All value bits set means unknown size: the single byte 0xFF leaves 0x7F, which equals 2^7 - 1.
  if (!keep_marker) v.open = value == (std::uint64_t{1} << (7 * length)) - 1;
  return v;
}

struct Element {
  std::uint32_t id = 0;
  std::size_t data_start = 0;
  std::size_t end = 0;  // bounded by the parent
};

// `end` is the regular end of the parent, `invalid` a malformed header; the callers here stop on
// both alike.
enum class Step { element, end, invalid };

// Reads the element at `p` inside a parent ending at `parent_end` (never beyond the buffer).
Step read_element(std::string_view b, std::size_t p, std::size_t parent_end, Element& out) {
  // Also covers an empty buffer, for which b.size() - 1 below would wrap.
  if (p >= parent_end) return Step::end;
  // The ID must leave at least one byte for the size.
  auto id = read_vint(b, p, b.size() - 1, true);
  // A longer ID would not fit the 32 bits of Element::id.
  if (!id || id->length > 4) return Step::invalid;
  auto size = read_vint(b, p + id->length, b.size(), false);
  if (!size) return Step::invalid;
  out.id = static_cast<std::uint32_t>(id->value);
  // The size is compared with parent_end before it is added to this start, so a huge declared size
  // is cut to the parent instead of wrapping the sum.
  out.data_start = p + id->length + size->length;
  // The data may start beyond the parent's end; the element then ends at the parent's end.
  if (size->open || size->value >= parent_end)
    out.end = parent_end;
  else
    out.end = std::min(out.data_start + static_cast<std::size_t>(size->value), parent_end);
  return Step::element;
}

// Data of an element, bounded by the buffer (the data may start past the parent's end).
std::string_view data_of(std::string_view b, const Element& e) {
  if (e.data_start >= b.size() || e.end <= e.data_start) return {};
  return b.substr(e.data_start, e.end - e.data_start);
}

// IDs are written with their marker bits, as read_vint keeps them: the bytes 42 82 read as 0x4282.
constexpr std::uint32_t doc_type_id = 0x4282;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t tracks_id = 0x1654AE6B;
constexpr std::uint32_t cluster_id = 0x1F43B675;
constexpr std::uint32_t track_entry_id = 0xAE;
constexpr std::uint32_t video_id = 0xE0;
constexpr std::uint32_t pixel_width_id = 0xB0;
constexpr std::uint32_t pixel_height_id = 0xBA;

bool is_webm(std::string_view b) {
  // The first four bytes are the header's ID, which sniff_kind has already matched, so the size
  // follows at 4.
  if (b.size() <= 4) return false;
  auto size = read_vint(b, 4, b.size(), false);
  if (!size) return false;
  std::size_t start = 4 + size->length;
  std::size_t end = b.size();
  // Compares with the bytes that remain rather than adding first, so the sum cannot wrap; a header
  // said to run past the buffer ends with it.
  if (!size->open && size->value < b.size() - start) end = start + static_cast<std::size_t>(size->value);
  Element e;
  for (std::size_t p = start;;) {
    if (read_element(b, p, end, e) != Step::element) return false;
    // The first document type decides, so other EBML files such as Matroska are refused.
    if (e.id == doc_type_id) return data_of(b, e) == "webm";
    p = e.end;
  }
}

bool is_mp4(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return false;
  std::string_view brand = b.substr(8, 4);
  // These brands share the container but mark audio or still image files, so they are not reported
  // as video.
  for (std::string_view excluded : {"M4A ", "M4B ", "M4P ", "avif", "avis", "heic", "heix", "mif1", "msf1"})
    if (brand == excluded) return false;
  return true;
}

bool is_mpeg_audio_frame(std::string_view b) {
  if (b.size() < 2) return false;
  std::uint8_t b0 = byte_at(b, 0), b1 = byte_at(b, 1);
  // Needs eleven set sync bits and refuses the reserved version 01 and layer 00: FF FB passes,
  // while FF F1, an AAC header, has layer 00 and fails.
  return b0 == 0xFF && b1 >= 0xE0 && (b1 & 0x18) != 0x08 && (b1 & 0x06) != 0;
}

}  // namespace

std::uint8_t sniff_kind(std::string_view b) {
  if (starts_with_at(b, 0, "\x89PNG\r\n\x1A\n")) return 1;
  if (starts_with_at(b, 0, "\xFF\xD8\xFF")) return 2;
  // WebP and WAV both start with RIFF; the tag at offset 8 tells them apart.
  if (b.size() >= 12 && starts_with_at(b, 0, "RIFF") && b.substr(8, 4) == "WEBP") return 0;
  if (starts_with_at(b, 0, "\x1A\x45\xDF\xA3") && is_webm(b)) return 3;  // the EBML header element
  if (is_mp4(b)) return 4;
  if (b.size() >= 12 && starts_with_at(b, 0, "RIFF") && b.substr(8, 4) == "WAVE") return 7;
  if (starts_with_at(b, 0, "OggS")) return 5;
  if (starts_with_at(b, 0, "fLaC")) return 8;
  if (starts_with_at(b, 0, "ID3")) return 6;
  // An MP3 without a leading ID3 tag is known only by its first frame header.
  if (is_mpeg_audio_frame(b)) return 6;
  // Only container version 2 is accepted.
  if (b.size() >= 12 && starts_with_at(b, 0, "glTF") && le32(b, 4) == 2) return 9;
  return not_recognised;
}

namespace {

// Outcome of a walk level: an answer, nothing here (go on with the next sibling), or a
// verdict that ends the whole walk with nothing.
enum class Walk { found, not_here, give_up };

Walk walk_video(std::string_view b, const Element& video, Dimensions& out) {
  std::optional<std::uint64_t> width, height;
  Element e;
  for (std::size_t p = video.data_start;;) {
    // Breaks rather than returns, so a width and height already read still count when a later
    // element is malformed.
    if (read_element(b, p, video.end, e) != Step::element) break;
    if (e.id == pixel_width_id || e.id == pixel_height_id) {
      std::string_view data = data_of(b, e);
      std::optional<std::uint64_t> value;
      std::size_t declared = e.end > e.data_start ? e.end - e.data_start : 0;
      // More than eight bytes cannot fit the value, which then stays empty and replaces an earlier
      // one. An empty element reads as 0.
      if (declared <= 8) {
        std::uint64_t v = 0;
        // Big-endian: 07 80 becomes 0x0780, which is 1920.
        for (char c : data) v = v << 8 | static_cast<std::uint8_t>(c);
        value = v;
      }
      (e.id == pixel_width_id ? width : height) = value;
    }
    if (e.end <= p) break;
    p = e.end;
  }
  if (!width || !height) return Walk::not_here;
  // A size beyond 32 bits ends the whole search; later tracks are not tried.
  if (*width > 0xFFFFFFFFull || *height > 0xFFFFFFFFull) return Walk::give_up;
  out = {static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  return Walk::found;
}

Walk walk_track_entry(std::string_view b, const Element& entry, Dimensions& out) {
  Element e;
  for (std::size_t p = entry.data_start;;) {
    if (read_element(b, p, entry.end, e) != Step::element) return Walk::not_here;
    if (e.id == video_id) {
      if (e.end <= e.data_start) return Walk::not_here;
      // The first video element settles this entry, even if it lacks a size.
      return walk_video(b, e, out);
    }
    if (e.end <= p) return Walk::not_here;
    p = e.end;
  }
}

Walk walk_tracks(std::string_view b, const Element& tracks, Dimensions& out) {
  Element e;
  for (std::size_t p = tracks.data_start;;) {
    if (read_element(b, p, tracks.end, e) != Step::element) return Walk::not_here;
    if (e.id == track_entry_id) {
      Walk w = walk_track_entry(b, e, out);
      // A track without a usable video element, such as audio, lets the search go on to the next
      // entry.
      if (w != Walk::not_here) return w;
    }
    if (e.end <= p) return Walk::not_here;
    p = e.end;
  }
}

}  // namespace

std::optional<Dimensions> webm_dimensions(std::string_view b) {
  Element e;
  std::size_t p = 0;
  for (;;) {
    if (read_element(b, p, b.size(), e) != Step::element) return std::nullopt;
    if (e.id == segment_id) break;
    if (e.end <= p) return std::nullopt;
    p = e.end;
  }
  // Copied because `e` is overwritten by the children, while the segment's end must still bound
  // them.
  Element segment = e;
  Dimensions found;
  for (p = segment.data_start;;) {
    if (read_element(b, p, segment.end, e) != Step::element) return std::nullopt;
    // Clusters hold the media data; the track list is sought only ahead of the first one.
    if (e.id == cluster_id) return std::nullopt;
    if (e.id == tracks_id) {
      Walk w = walk_tracks(b, e, found);
      if (w == Walk::found) return found;
      if (w == Walk::give_up) return std::nullopt;
    }
    if (e.end <= p) return std::nullopt;
    p = e.end;
  }
}

std::optional<Dimensions> webp_dimensions(std::string_view b) {
  // Thirty bytes cover every read below: the furthest, le16(28) and le24(27), both end at byte 29.
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP" || b.substr(12, 3) != "VP8")
    return std::nullopt;
  auto le16 = [&](std::size_t i) { return std::uint32_t{byte_at(b, i)} | std::uint32_t{byte_at(b, i + 1)} << 8; };
  auto le24 = [&](std::size_t i) { return le16(i) | std::uint32_t{byte_at(b, i + 2)} << 16; };
  switch (b[15]) {
    case ' ':
      if (b.substr(23, 3) != "\x9D\x01\x2A") return std::nullopt;
      // The low 14 bits are the size; the upper two are a scaling hint.
      return Dimensions{le16(26) & 0x3FFF, le16(28) & 0x3FFF};
    case 'L': {
      if (byte_at(b, 20) != 0x2F) return std::nullopt;
      std::uint32_t v = le32(b, 21);
      // Both sizes are stored minus one in 14 bits each, so a width of 1920 is held as 1919.
      return Dimensions{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    case 'X':
      // The extended form holds the canvas size, also minus one, in 24 bits each.
      return Dimensions{le24(24) + 1, le24(27) + 1};
    default:
      return std::nullopt;
  }
}

}  // namespace kestu::assets
