// The native protocol's encoding: LEB128 lengths and numbers, little-endian fixed-width
// numbers, and strings as a length and their bytes (private to the package).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary::platform::clickhouse {

// Reads from a byte source through a buffer that grows to what one value needs.
class Reader {
 public:
  // The most bytes one value may need buffered at once.
  static constexpr uint64_t kMaxBuffered = uint64_t{1} << 40;

  // What the values read from one packet may take at most, as counted by Allot: a server cannot
  // make the client hold far more than it sent (one byte of an Int8 becomes a whole value).
  static constexpr uint64_t kMaxPacketValues = uint64_t{1} << 24;
  static constexpr uint64_t kMaxPacketBytes = uint64_t{1} << 30;

  // fill appends some bytes (at least one) to its argument, or fails.
  using Fill = std::function<Status(std::string& buf)>;
  explicit Reader(Fill fill) : fill_(std::move(fill)) {}

  // At least n unread bytes are buffered.
  Status Need(size_t n) {
    if (buf_.size() - pos_ >= n) return {};
    return More(n);
  }
  // count items of at least width bytes each have arrived: the check made before anything is
  // sized by a count read from the server.
  Status Holds(uint64_t count, uint64_t width) {
    if (width != 0 && count > kMaxBuffered / width) {
      return Fail("clickhouse: malformed packet (a count beyond what it can hold)");
    }
    return Need(static_cast<size_t>(count * width));
  }
  // A new packet: nothing allotted yet.
  void StartPacket() { values_ = bytes_ = 0; }
  // Counts values made, each taking each bytes, against the packet's bound before they are
  // made; past the bound the packet fails.
  Status Allot(uint64_t values, uint64_t each) { return Count(values, values, each); }
  // Counts count times each bytes held beside the values (their strings, their lists).
  Status AllotBytes(uint64_t count, uint64_t each) { return Count(0, count, each); }
  Result<uint64_t> VarUInt() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      TRY(Need(1));
      uint8_t b = static_cast<uint8_t>(buf_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return Fail("clickhouse: malformed variable-length number");
  }
  template <typename T>
  Result<T> Fixed() {
    TRY(Need(sizeof(T)));
    T v;
    std::memcpy(&v, buf_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // n bytes, valid until the next read.
  Result<std::string_view> Bytes(size_t n) {
    TRY(Need(n));
    std::string_view v(buf_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  Result<std::string_view> StringView() {
    uint64_t n = TRY(VarUInt());
    if (n > (uint64_t{1} << 32)) return Fail("clickhouse: string too long");
    TRY(AllotBytes(1, n));
    return Bytes(static_cast<size_t>(n));
  }
  Result<std::string> String() { return std::string(TRY(StringView())); }

 private:
  Status Count(uint64_t values, uint64_t count, uint64_t each) {
    if (values > kMaxPacketValues - values_ ||
        (each != 0 && count > (kMaxPacketBytes - bytes_) / each)) {
      return Fail(Beyond());
    }
    values_ += values;
    bytes_ += count * each;
    return {};
  }
  static Error Beyond() {
    return Errorf(
        "clickhouse: a block of the answer holds more than {} values or {} MiB once read; read it "
        "in smaller blocks (SET max_block_size) or with fewer, smaller values",
        kMaxPacketValues, kMaxPacketBytes >> 20);
  }
  Status More(size_t n) {
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    while (buf_.size() - pos_ < n) TRY(fill_(buf_));
    return {};
  }
  Fill fill_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t values_ = 0, bytes_ = 0;
};

// Builds a packet.
class Writer {
 public:
  Writer& VarUInt(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  template <typename T>
  Writer& Fixed(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.append(b, sizeof(T));
    return *this;
  }
  Writer& String(std::string_view s) {
    VarUInt(s.size());
    out_.append(s);
    return *this;
  }
  const std::string& data() const { return out_; }
  void Clear() { out_.clear(); }

 private:
  std::string out_;
};

}  // namespace tessary::platform::clickhouse
