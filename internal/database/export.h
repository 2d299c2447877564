// The export encoder: the header and rows of an export written one row at a time as CSV, a JSON
// array, an SQL script of INSERT statements or an XLSX workbook; and the value conversions it
// shares with the stash (ExportSQLLiteral).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/driver/records.h"
#include "internal/driver/session.h"

namespace tessary::database {

// Large 64-bit integers, times and bytes as text; every other value unchanged.
Value NormalizedExportValue(const Value& v);
// The text of a CSV field or an XLSX text cell.
Result<std::string> ExportText(const Value& v);
// The formula guard: an apostrophe in front of text starting with = + - @ tab or CR.
std::string CsvSafe(std::string_view text);
// Column letters of a cell reference from 1: A, Z, AA, ..., XFD.
std::string ExcelColumn(int64_t n);
// The SQL literal of one value of column, for the engine's dialect.
Result<std::string> ExportSQLLiteral(std::string_view engine, const Value& v,
                                     const driver::Column& column);
// The same for the stash's restoring statements, which run on the engine they came from: NaN
// and the infinities are written as the engine's own literal instead of failing.
Result<std::string> StashSQLLiteral(std::string_view engine, const Value& v,
                                    const driver::Column& column);

class FormatEncoder;

// Writes one export's header and rows in one format, one row at a time.
class ExportEncoder {
 public:
  // out must outlive the encoder; format is "csv", "json", "sql" or "xlsx"; target is the
  // qualified table name of INSERT statements.
  ExportEncoder(driver::ByteWriter& out, std::string format, std::string engine,
                std::string target);
  ~ExportEncoder();
  ExportEncoder(const ExportEncoder&) = delete;
  ExportEncoder& operator=(const ExportEncoder&) = delete;

  Status Start(const std::vector<driver::Column>& columns);
  Status Row(const ValueList& row);
  // Writes what follows the last row; called in every case, also after a failed stream.
  Status Close();

  int64_t Rows() const { return rows_; }

 private:
  std::unique_ptr<FormatEncoder> format_;
  bool closed_ = false;
  int64_t rows_ = 0;
};

}  // namespace tessary::database
