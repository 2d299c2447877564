// The export encoder: the header and rows of an export written one row at a time as CSV, a JSON
// array, an SQL script of INSERT statements or an XLSX workbook; and the value conversions it
// shares with the stash (ExportSQLLiteral).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/driver/records.h"
#include "internal/driver/session.h"

struct archive;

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

  // Called by the ZIP writer's output callback.
  Status WriteOut(std::string_view data);

 private:
  Status CsvRow(const ValueList& row);
  Status JsonRow(const ValueList& row);
  Status SqlRow(const ValueList& row);
  Status NewSheet();
  Status WriteSheetRow(const ValueList& row);
  Status FlushSheet(bool all);
  Status CloseBook();
  Status ZipEntry(const std::string& name);
  Status ZipData(std::string_view data);
  Status BookError();

  driver::ByteWriter& out_;
  const std::string format_;
  const std::string engine_;
  const std::string target_;
  std::vector<driver::Column> columns_;
  bool started_ = false;
  bool closed_ = false;
  // JSON: column positions in key order, duplicates dropped (the later one kept).
  std::vector<std::size_t> json_order_;
  std::vector<std::string> json_keys_;  // in the same order: each name as JSON and ":"
  std::string sql_prefix_;              // "INSERT INTO target (cols) VALUES ("
  // Per column, and last for values beyond the columns: how byte values are written.
  std::vector<int> sql_bytes_;
  std::vector<std::string> sheet_columns_;  // the column letters of cell references
  archive* book_ = nullptr;
  std::string sheet_;  // worksheet XML not yet handed to the ZIP writer
  int64_t sheet_count_ = 0;
  int64_t sheet_row_ = 0;
  int64_t rows_ = 0;
  std::string line_;                // the record being written
  std::string scratch_;             // the text of the value being written
  std::optional<Error> out_error_;  // the first error of out, seen through the ZIP writer
};

}  // namespace tessary::database
