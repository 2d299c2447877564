// SQL: one INSERT statement per row into the export's target table.
#include <string>
#include <vector>

#include "internal/database/export_format.h"
#include "internal/database/export_sql_literal.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

class SqlEncoder final : public FormatEncoder {
 public:
  SqlEncoder(driver::ByteWriter& out, std::string engine, std::string target)
      : FormatEncoder(out), engine_(std::move(engine)), target_(std::move(target)) {}

  Status Start(const std::vector<driver::Column>& columns) override {
    columns_ = columns;
    sql_prefix_ = "INSERT INTO " + target_ + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql_prefix_ += ", ";
      sql_prefix_ += sqlbase::Quote(engine_, columns[i].name);
    }
    sql_prefix_ += ")";
    if (engine_ == "postgres") sql_prefix_ += " OVERRIDING SYSTEM VALUE";
    sql_prefix_ += " VALUES (";
    sql_bytes_.clear();
    for (const auto& c : columns) sql_bytes_.push_back(static_cast<int>(BytesOf(engine_, c)));
    sql_bytes_.push_back(static_cast<int>(BytesOf(engine_, driver::Column{})));
    return {};
  }

  Status Row(const ValueList& row) override {
    line_ = sql_prefix_;
    static const driver::Column kNone;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line_ += ", ";
      // Values beyond the columns take the last entry, that of a column without a type.
      const bool known = i < columns_.size();
      TRY(AppendSQLLiteral(line_, engine_, row[i], known ? columns_[i] : kNone,
                           static_cast<BytesAs>(sql_bytes_[known ? i : columns_.size()]), false));
    }
    line_ += ");\n";
    return Write(line_);
  }

  // Each statement is written whole; what the output failed with was returned then.
  Status Close() override { return OutputStatus(); }

 private:
  const std::string engine_;
  const std::string target_;
  std::vector<driver::Column> columns_;
  std::string sql_prefix_;  // "INSERT INTO target (cols) VALUES ("
  // Per column, and last for values beyond the columns: how byte values are written.
  std::vector<int> sql_bytes_;
  std::string line_;  // the statement being written
};

}  // namespace

std::unique_ptr<FormatEncoder> NewSqlEncoder(driver::ByteWriter& out, std::string engine,
                                             std::string target) {
  return std::make_unique<SqlEncoder>(out, std::move(engine), std::move(target));
}

}  // namespace tessary::database
