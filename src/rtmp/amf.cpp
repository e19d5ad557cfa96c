/*
 * Encodes and decodes AMF0 values for RTMP commands, and keeps the sorted object type Dict they
 * are built from. put and get recurse through nested objects and pass down a depth that stops at
 * kMaxDepth. The writer returns the bytes written or an error; the reader returns the bytes
 * consumed, where 0 means nothing was decoded. format prints values in the two log forms and uses
 * Quote for text in the sharp form. AMF wraps one buffer and a position p_ that Write and Read
 * both advance, so values come back in the order they were written.
 */
#include "rtmp/amf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "core/bytes.h"
#include "core/log.h"

namespace rtmp {

namespace {

// Type markers of the wire format. get refuses any other marker byte, and put writes only numbers,
// text, null and objects.
enum Marker : uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kText = 0x02,
  kObject = 0x03,
  kNull = 0x05,
  kEcmaArray = 0x08,
  kObjectEnd = 0x09,
};

// A marker byte plus the 8 bytes of the double's bit pattern.
constexpr size_t kNumberSize = 9;
// Closes an object: an empty key, which is two zero length bytes, and then the end marker.
// getProperties stops at the zero length.
constexpr uint8_t kEnd[] = {0x00, 0x00, kObjectEnd};

core::Error overflow() {
  return core::Error("amf: buffer too small");
}

core::Result<size_t> put(std::span<uint8_t> b, const Value& v, int depth);

// Keys inside an object are written without a marker (marker false); text values have one. The
// 16-bit length caps text at 65535 bytes. For example, "app" with a marker takes 1+2+3 = 6 bytes.
core::Result<size_t> putText(std::span<uint8_t> b, const std::string& s, bool marker) {
  if (s.size() > 0xFFFF) return core::Fail("amf: text too long");
  size_t m = marker ? 1 : 0;
  if (b.size() < m + 2 + s.size()) return std::unexpected(overflow());
  if (marker) b[0] = kText;
  core::PutU16(b.subspan(m), uint16_t(s.size()));
  std::memcpy(b.data() + m + 2, s.data(), s.size());
  return m + 2 + s.size();
}

// Depth is checked before anything is written. Each key goes at n and its value right after it.
// When n does not move, a skipped key's bytes are overwritten by the next entry or by the end
// marker.
core::Result<size_t> putObject(std::span<uint8_t> b, const Dict& d, int depth) {
  if (depth > kMaxDepth) return core::Fail("amf: nested too deep");
  if (b.empty()) return std::unexpected(overflow());
  b[0] = kObject;
  size_t n = 1;
  for (const auto& [key, value] : d.Entries()) {
    if (key.empty()) return core::Fail("amf: empty key");
    auto k = putText(b.subspan(n), key, false);
    if (!k) return k;
    auto w = put(b.subspan(n + *k), value, depth + 1);
    if (!w) return w;
    // An entry whose value was not written is left out whole.
    if (*w > 0) n += *k + *w;
  }
  // Every writer checks its room, so n never passes b.size() and this subtraction cannot wrap.
  if (b.size() - n < sizeof kEnd) return std::unexpected(overflow());
  std::memcpy(b.data() + n, kEnd, sizeof kEnd);
  return n + sizeof kEnd;
}

// Dispatches on the kind the variant holds. A bool, or any kind without a branch, reaches the log
// line and returns 0, which callers take as not written rather than as an error.
core::Result<size_t> put(std::span<uint8_t> b, const Value& v, int depth) {
  const auto& x = v.Get();
  if (std::holds_alternative<Null>(x)) {
    if (b.empty()) return std::unexpected(overflow());
    b[0] = kNull;
    return size_t(1);
  }
  if (const double* d = std::get_if<double>(&x)) {
    if (b.size() < kNumberSize) return std::unexpected(overflow());
    b[0] = kNumber;
    // bit_cast sends the raw bit pattern, and get reverses it with the same cast.
    core::PutU64(b.subspan(1), std::bit_cast<uint64_t>(*d));
    return kNumberSize;
  }
  if (const std::string* s = std::get_if<std::string>(&x)) return putText(b, *s, true);
  if (const Dict* o = std::get_if<Dict>(&x)) return putObject(b, *o, depth);
  core::Logf("Unsupported type: {}", Format(v));
  return size_t(0);
}

std::pair<size_t, Value> get(std::span<const uint8_t> b, int depth);

// Properties from offset d up to and including the end marker.
std::pair<size_t, Value> getProperties(std::span<const uint8_t> b, size_t d, int depth) {
  // The depth is checked here because only objects recurse.
  if (depth > kMaxDepth) return {0, Value()};
  // Gathered as they come and sorted once at the end: inserting each into the sorted object
  // would cost quadratic time for keys that arrive in descending order.
  std::vector<std::pair<std::string, Value>> entries;
  for (;;) {
    // Every step checks the bytes it skips, so d never passes b.size(). Fewer than 2 bytes left
    // means the key length is cut off, and the whole object fails.
    if (b.size() - d < 2) return {0, Value()};
    size_t k = core::U16(b.subspan(d));
    if (k == 0) {
      // The object-end marker after the empty key is not examined, but it must be there.
      if (b.size() - d < 3) return {0, Value()};
      return {d + 3, Value(Dict::FromEntries(std::move(entries)))};
    }
    // The count is checked before a new key is read, so at most kMaxKeys entries are gathered.
    // Repeated keys count toward the limit before they are merged.
    if (entries.size() >= kMaxKeys) return {0, Value()};
    if (b.size() - d - 2 < k) return {0, Value()};
    std::string key(reinterpret_cast<const char*>(b.data() + d + 2), k);
    // A value that fails to decode fails the whole object, and no part of it is returned.
    auto [n, v] = get(b.subspan(d + 2 + k), depth + 1);
    if (n == 0) return {0, Value()};
    entries.emplace_back(std::move(key), std::move(v));
    // For example, key "ab" with a number value moves d by 2+2+9 = 13.
    d += 2 + k + n;
  }
}

std::pair<size_t, Value> get(std::span<const uint8_t> b, int depth) {
  if (b.empty()) return {0, Value()};
  switch (b[0]) {
    case kNumber:
      if (b.size() < kNumberSize) return {0, Value()};
      return {kNumberSize, Value(std::bit_cast<double>(core::U64(b.subspan(1))))};
    case kText: {
      if (b.size() < 3) return {0, Value()};
      size_t l = core::U16(b.subspan(1));
      if (b.size() < 3 + l) return {0, Value()};
      return {3 + l, Value(std::string(reinterpret_cast<const char*>(b.data() + 3), l))};
    }
    case kNull:
      return {1, Value()};
    case kObject:
      // Offset 1 skips the marker.
      return getProperties(b, 1, depth);
    case kEcmaArray:
      if (b.size() < 5) return {0, Value()};
      // Offset 5 skips the marker and the 4-byte count. The count is not used: the array is read
      // up to its end marker, like an object.
      return getProperties(b, 5, depth);
    default:
      core::Logf("Unsupported type: {}", b[0]);
      return {0, Value()};
  }
}

// sharp selects the quoted form with a type name and comma separators; otherwise the bare map[...]
// form with spaces is used. Entries print in key order because Dict keeps them sorted.
void format(std::string& out, const Value& v, bool sharp) {
  const auto& x = v.Get();
  if (std::holds_alternative<Null>(x)) {
    out += sharp ? "nil" : "<nil>";
  } else if (const double* d = std::get_if<double>(&x)) {
    out += fmt::format("{}", *d);
  } else if (const std::string* s = std::get_if<std::string>(&x)) {
    out += sharp ? Quote(*s) : *s;
  } else if (const bool* b = std::get_if<bool>(&x)) {
    out += *b ? "true" : "false";
  } else if (const Dict* o = std::get_if<Dict>(&x)) {
    out += sharp ? "rtmp.Dict{" : "map[";
    bool first = true;
    for (const auto& [key, value] : o->Entries()) {
      if (!first) out += sharp ? ", " : " ";
      first = false;
      out += sharp ? Quote(key) : key;
      out += ":";
      format(out, value, sharp);
    }
    out += sharp ? "}" : "]";
  }
}

}  // namespace

// Goes through Set, so the result is sorted and a repeated key keeps the later value.
Dict::Dict(std::initializer_list<std::pair<std::string, Value>> entries) {
  for (const auto& [k, v] : entries) Set(k, v);
}

Dict Dict::FromEntries(std::vector<std::pair<std::string, Value>> entries) {
  // Sorted by key and then by arrival, so that of repeated keys the later one comes last.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Sorting indices keeps each entry's arrival position available as the tie-breaker.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].first < entries[b].first || (entries[a].first == entries[b].first && a < b);
  });
  Dict d;
  d.entries_.reserve(entries.size());
  // For ("b",1),("a",2),("b",3) the order is 1,0,2, which gives a:2, then b:1, and then b:1
  // replaced by b:3.
  for (size_t i : order) {
    auto& e = entries[i];
    if (!d.entries_.empty() && d.entries_.back().first == e.first) {
      d.entries_.back().second = std::move(e.second);
    } else {
      d.entries_.push_back(std::move(e));
    }
  }
  return d;
}

void Dict::Set(std::string key, Value v) {
  // Binary search for the first key not below key. A new key is inserted there, which keeps
  // entries_ sorted at the cost of shifting the later entries.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    entries_.emplace(it, std::move(key), std::move(v));
  }
}

const Value* Dict::Get(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // The pointer points into entries_, so it is good only until the Dict next changes.
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Dict::operator==(const Dict& o) const {
  // Because entries are sorted, Dicts with the same contents compare equal whatever order they
  // were filled in.
  return entries_ == o.entries_;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that bytes from 0x80 up take the \x branch. For example, a tab
  // becomes \t, 0x01 becomes \x01 and 0xC3 becomes \xc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string Format(const Value& v) {
  std::string out;
  format(out, v, false);
  return out;
}

std::string FormatSharp(const Value& v) {
  std::string out;
  format(out, v, true);
  return out;
}

core::Result<size_t> putAmf(std::span<uint8_t> b, const Value& v) {
  // The top-level value starts at depth 0.
  return put(b, v, 0);
}

std::pair<size_t, Value> getAmf(std::span<const uint8_t> b) {
  return get(b, 0);
}

core::Status AMF::Write(const Value& v) {
  // The span starts at p_. A value that does not fit returns an error before p_ moves.
  auto n = putAmf(std::span(b_).subspan(p_), v);
  if (!n) return std::unexpected(n.error());
  p_ += *n;
  return {};
}

Value AMF::Read() {
  // At or past the end, Null comes back and nothing is consumed.
  if (p_ >= b_.size()) return Value();
  auto [n, v] = getAmf(std::span<const uint8_t>(b_).subspan(p_));
  // A failed decode gives n = 0, so p_ stays put and another Read meets the same bytes.
  p_ += n;
  return v;
}

core::Result<Dict> AMF::ReadObject() {
  Value v = Read();
  // get decodes both objects and ECMA arrays into a Dict, so either one is accepted here.
  if (const Dict* d = v.Object()) return *d;
  return core::Fail("amf: object expected, got " + FormatSharp(v));
}

}  // namespace rtmp
