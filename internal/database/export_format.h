// One export format's writer: what comes before the first row, each row, and what follows the
// last. The export encoder holds one, chosen by the format's name when it is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/driver/records.h"
#include "internal/driver/session.h"

namespace tessary::database {

class FormatEncoder {
 public:
  // out must outlive the encoder.
  explicit FormatEncoder(driver::ByteWriter& out) : out_(out) {}
  virtual ~FormatEncoder() = default;
  FormatEncoder(const FormatEncoder&) = delete;
  FormatEncoder& operator=(const FormatEncoder&) = delete;

  virtual Status Start(const std::vector<driver::Column>& columns) = 0;
  virtual Status Row(const ValueList& row) = 0;
  // Called once, in every case, also after a failed stream.
  virtual Status Close() = 0;

 protected:
  // Writes to the output; after its first error, returns that error again.
  Status Write(std::string_view data);
  // The first error of the output, or success.
  Status OutputStatus() const;
  const std::optional<Error>& OutputError() const { return out_error_; }

 private:
  driver::ByteWriter& out_;
  std::optional<Error> out_error_;
};

std::unique_ptr<FormatEncoder> NewCsvEncoder(driver::ByteWriter& out);
std::unique_ptr<FormatEncoder> NewJsonEncoder(driver::ByteWriter& out);
// target is the qualified table name of the INSERT statements.
std::unique_ptr<FormatEncoder> NewSqlEncoder(driver::ByteWriter& out, std::string engine,
                                             std::string target);
std::unique_ptr<FormatEncoder> NewXlsxEncoder(driver::ByteWriter& out);

}  // namespace tessary::database
