// The export encoder: the format's writer, chosen once by name, and the row count.
#include "internal/database/export.h"

#include "internal/database/export_format.h"

namespace tessary::database {

// The first output error sticks: every later write returns it without touching the output.
Status FormatEncoder::Write(std::string_view data) {
  if (out_error_) return Fail(*out_error_);
  auto st = out_.Write(data);
  if (!st) out_error_ = st.error();
  return st;
}

Status FormatEncoder::OutputStatus() const {
  if (out_error_) return Fail(*out_error_);
  return {};
}

namespace {

// Any format name other than csv, json or sql gets the XLSX writer.
std::unique_ptr<FormatEncoder> NewFormatEncoder(driver::ByteWriter& out, std::string_view format,
                                                std::string engine, std::string target) {
  if (format == "csv") return NewCsvEncoder(out);
  if (format == "json") return NewJsonEncoder(out);
  if (format == "sql") return NewSqlEncoder(out, std::move(engine), std::move(target));
  return NewXlsxEncoder(out);
}

}  // namespace

ExportEncoder::ExportEncoder(driver::ByteWriter& out, std::string format, std::string engine,
                             std::string target)
    : format_(NewFormatEncoder(out, format, std::move(engine), std::move(target))) {}

ExportEncoder::~ExportEncoder() = default;

Status ExportEncoder::Start(const std::vector<driver::Column>& columns) {
  return format_->Start(columns);
}

// Only rows the format accepted are counted, so Rows() leaves out a row that failed.
Status ExportEncoder::Row(const ValueList& row) {
  Status st = format_->Row(row);
  if (st) ++rows_;
  return st;
}

// Only the first call reaches the format; later calls return success without writing anything.
Status ExportEncoder::Close() {
  if (closed_) return {};
  closed_ = true;
  return format_->Close();
}

}  // namespace tessary::database
