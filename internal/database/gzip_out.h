// A gzip compressor at the default level in front of another writer: exports and backups.
#pragma once

#include <zlib.h>

#include <string_view>

#include "internal/base/error.h"
#include "internal/driver/session.h"

namespace tessary::database {

// Compresses what is written to it into next; Close writes the end of the stream.
class GzipOut final : public driver::ByteWriter {
 public:
  explicit GzipOut(driver::ByteWriter& next) : next_(next) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipOut() override {
    if (ok_) deflateEnd(&z_);
  }
  Status Write(std::string_view data) override { return Deflate(data, Z_NO_FLUSH); }
  Status Close() {
    if (closed_) return {};
    closed_ = true;
    return Deflate({}, Z_FINISH);
  }

 private:
  Status Deflate(std::string_view data, int flush) {
    if (!ok_) return Fail("gzip: cannot initialize the compressor");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char chunk[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof(chunk);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      std::size_t n = sizeof(chunk) - z_.avail_out;
      if (n > 0) TRY(next_.Write(std::string_view(chunk, n)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
    return {};
  }
  driver::ByteWriter& next_;
  z_stream z_{};
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace tessary::database
