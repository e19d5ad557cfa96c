#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

// AMF0, as far as RTMP commands need it: numbers, text, null and objects written; numbers,
// text, null, objects and ECMA arrays read.
namespace rtmp {

class Value;

// An object: text keys to values. Kept sorted by key so that what is written and printed
// does not depend on the order of insertion.
class Dict {
 public:
  Dict() = default;
  Dict(std::initializer_list<std::pair<std::string, Value>> entries);

  // Entries in any order, sorted once: a repeated key keeps the later value.
  static Dict FromEntries(std::vector<std::pair<std::string, Value>> entries);

  // A repeated key keeps the later value.
  void Set(std::string key, Value v);
  // Null when absent.
  const Value* Get(std::string_view key) const;
  size_t Size() const;
  const std::vector<std::pair<std::string, Value>>& Entries() const { return entries_; }
  bool operator==(const Dict& o) const;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// One AMF0 value. Integers become numbers; a boolean can be held but not written (there is
// no use for it in the commands sent).
class Value {
 public:
  using Variant = std::variant<Null, double, std::string, Dict, bool>;

  Value() = default;
  Value(Null) {}
  Value(double v) : v_(v) {}
  Value(int v) : v_(double(v)) {}
  Value(int64_t v) : v_(double(v)) {}
  Value(uint32_t v) : v_(double(v)) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Dict v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  const double* Number() const { return std::get_if<double>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Dict* Object() const { return std::get_if<Dict>(&v_); }
  const Variant& Get() const { return v_; }
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

inline size_t Dict::Size() const {
  return entries_.size();
}

// Printed forms for the log: "%v" (Format) and "%#v" (FormatSharp), e.g.
// rtmp.Dict{"code":"NetStream.Publish.Start", "level":"status"}.
std::string Format(const Value& v);
std::string FormatSharp(const Value& v);
std::string Quote(std::string_view s);

// Objects nested deeper than this are not decoded; it bounds the reader's recursion on
// hostile input.
inline constexpr int kMaxDepth = 32;
// Objects with more keys than this are not decoded either.
inline constexpr size_t kMaxKeys = 1024;

// Encodes one value at the start of `b`; the count of bytes written. A kind that cannot be
// written is logged "Unsupported type: %v" and gives 0 (inside an object, the entry is left
// out whole so the object stays well formed). A value that does not fit is an error and
// leaves `b` meaningless.
core::Result<size_t> putAmf(std::span<uint8_t> b, const Value& v);

// Decodes one value at the start of `b`: the count of bytes consumed (0 when nothing could
// be decoded) and the value.
std::pair<size_t, Value> getAmf(std::span<const uint8_t> b);

// A cursor over a fixed-length buffer, for building and reading one command.
class AMF {
 public:
  explicit AMF(size_t size) : b_(size) {}
  explicit AMF(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  // Appends at p; a value that does not fit is an error and leaves p unchanged.
  core::Status Write(const Value& v);
  // The value at p, or absent (Null) at the end or when nothing can be decoded; p moves
  // past what was decoded.
  Value Read();
  // Read for a value that must be an object or ECMA array.
  core::Result<Dict> ReadObject();
  std::span<const uint8_t> Bytes() const { return std::span(b_).first(p_); }
  size_t Pos() const { return p_; }

 private:
  std::vector<uint8_t> b_;
  size_t p_ = 0;
};

}  // namespace rtmp
