// CSV: comma-separated records ending in CR LF, quoted as RFC 4180 says, with the formula guard
// on header names and on text values.
#include <string>

#include "internal/base/utf8.h"
#include "internal/database/export.h"
#include "internal/database/export_format.h"
#include "internal/database/export_values.h"

namespace tessary::database {

namespace {

// Text that the formula guard puts an apostrophe in front of.
bool NeedsGuard(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool CsvSpace(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether field, behind an apostrophe when guarded, needs quotes.
bool CsvNeedsQuotes(std::string_view field, bool guarded) {
  if (field.empty()) return false;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  if (guarded) return false;  // begins with the apostrophe
  if (field == "\\.") return true;
  return CsvSpace(DecodeUtf8(field, 0).code);
}

// One CSV field, with the formula guard's apostrophe in front when guarded.
void AppendCsvField(std::string& out, std::string_view field, bool guarded) {
  if (!CsvNeedsQuotes(field, guarded)) {
    if (guarded) out.push_back('\'');
    out += field;
    return;
  }
  out.push_back('"');
  if (guarded) out.push_back('\'');
  for (char c : field) {
    switch (c) {
      case '"':
        out += "\"\"";
        break;
      case '\r':
        break;  // dropped: line feeds become CR LF
      case '\n':
        out += "\r\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

class CsvEncoder final : public FormatEncoder {
 public:
  using FormatEncoder::FormatEncoder;

  Status Start(const std::vector<driver::Column>& columns) override {
    line_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line_.push_back(',');
      AppendCsvField(line_, columns[i].name, NeedsGuard(columns[i].name));
    }
    line_ += "\r\n";
    return Write(line_);
  }

  Status Row(const ValueList& row) override {
    line_.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line_.push_back(',');
      bool text = false;
      std::string_view field = TRY(ConvertedText(row[i], scratch_, text));
      AppendCsvField(line_, field, text && NeedsGuard(field));
    }
    line_ += "\r\n";
    return Write(line_);
  }

  // Each record is written whole; what the output failed with was returned then.
  Status Close() override { return OutputStatus(); }

 private:
  std::string line_;     // the record being written
  std::string scratch_;  // the text of the value being written
};

}  // namespace

std::string CsvSafe(std::string_view text) {
  return NeedsGuard(text) ? "'" + std::string(text) : std::string(text);
}

std::unique_ptr<FormatEncoder> NewCsvEncoder(driver::ByteWriter& out) {
  return std::make_unique<CsvEncoder>(out);
}

}  // namespace tessary::database
