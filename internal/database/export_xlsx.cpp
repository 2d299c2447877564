// XLSX: a SpreadsheetML workbook streamed as a ZIP package, worksheets written while the rows
// arrive, a new worksheet past the format's last row, and the small package parts at the end.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/database/export.h"
#include "internal/database/export_format.h"
#include "internal/database/export_values.h"

namespace tessary::database {

namespace {

constexpr std::size_t kMaxExcelColumns = 16384;
// Data rows only. With the header, a sheet holds 1048576 rows, the format's last row.
constexpr int64_t kMaxSheetRows = 1048575;  // data rows under the header
// Counted in UTF-16 code units, the unit the limit's message calls characters.
constexpr std::size_t kMaxCellUnits = 32767;
// Worksheet XML builds up in sheet_ and goes to the ZIP writer once it reaches 64 KiB.
constexpr std::size_t kSheetChunk = 64 * 1024;

constexpr char kMainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr char kRelNs[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kDocRelNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr char kTypesNs[] = "http://schemas.openxmlformats.org/package/2006/content-types";

// Text escaped for an XML text node; characters XML 1.0 lacks and invalid UTF-8 become U+FFFD.
// units receives the length in UTF-16 code units.
void AppendXmlText(std::string& out, std::string_view s, std::size_t& units) {
  units = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII without markup goes over in runs.
    std::size_t run = i;
    // Printable ASCII other than the five markup characters is copied in runs without decoding.
    // Each of those bytes counts as one unit.
    while (run < s.size()) {
      const char c = s[run];
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '&' || c == '<' || c == '>') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      units += run - i;
      i = run;
      if (i == s.size()) break;
    }
    const Utf8Rune rune = DecodeUtf8(s, i);
    // A length of 0 marks invalid UTF-8. One byte is skipped, and that byte becomes one U+FFFD, so
    // "\xff" and "\x01" each end up as U+FFFD.
    i += rune.length ? rune.length : 1;
    char32_t cp = rune.code;
    if (rune.length == 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
        cp == 0xFFFF) {
      cp = 0xFFFD;
    }
    // A code point above U+FFFF takes two UTF-16 units, a surrogate pair.
    units += cp >= 0x10000 ? 2 : 1;
    switch (cp) {
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Tab, LF and CR go out as character references. XML parsing would turn a literal CR into
      // LF, so a reference is the only way to keep it exactly.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        AppendUtf8(out, cp);
    }
  }
}

// Whether a value is a number cell once converted (64-bit integers beyond 2^53 become text).
bool NumberCell(const Value& v) {
  // Integers must also pass UnsafeInteger, so 9007199254740993 becomes an inline string. An 8-bit
  // Int is not a number cell.
  switch (v.kind()) {
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return true;
    case Value::Kind::kInt:
      return (v.bits() == 64 || v.bits() == 32 || v.bits() == 0) && !UnsafeInteger(v);
    case Value::Kind::kUint:
      return v.bits() == 64 && !UnsafeInteger(v);
    default:
      return false;
  }
}

// libarchive's open and close callbacks. The ByteWriter has nothing to open or close, so both only
// report success.
int BookOpen(struct archive*, void*) { return ARCHIVE_OK; }
int BookClose(struct archive*, void*) { return ARCHIVE_OK; }

class XlsxEncoder final : public FormatEncoder {
 public:
  using FormatEncoder::FormatEncoder;
  ~XlsxEncoder() override {
    if (book_) archive_write_free(book_);
  }

  Status Start(const std::vector<driver::Column>& columns) override {
    // columns_ is kept because each later sheet repeats the header. The column check comes before
    // the archive exists, so a table that is too wide writes nothing. The options ask for deflate
    // without Zip64. A block size of 0 makes libarchive pass each write straight to BookWrite with
    // no padding.
    columns_ = columns;
    if (columns.size() > kMaxExcelColumns) return Fail("Excel supports at most 16,384 columns");
    sheet_columns_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sheet_columns_.push_back(ExcelColumn(static_cast<int64_t>(i) + 1));
    }
    book_ = archive_write_new();
    if (!book_ || archive_write_set_format_zip(book_) != ARCHIVE_OK ||
        archive_write_set_options(book_, "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(book_, 0) != ARCHIVE_OK ||
        archive_write_open2(book_, this, BookOpen, BookWrite, BookClose, nullptr) != ARCHIVE_OK) {
      return BookError();
    }
    return NewSheet();
  }

  Status Row(const ValueList& row) override {
    // sheet_row_ counts the header too. After 1048575 data rows it is 1048576, which is past
    // kMaxSheetRows, so the next row opens a new sheet first.
    if (sheet_row_ > kMaxSheetRows) TRY(NewSheet());
    return WriteSheetRow(row);
  }

  Status Close() override {
    // Without a successful Start there is no archive, and nothing is written. Only a failure
    // already seen by the output is reported.
    if (book_) return CloseBook();
    return OutputStatus();
  }

 private:
  // Hands libarchive's bytes to the encoder's output. On failure it stores the writer's message in
  // the archive and returns -1, so the libarchive call that was running fails too.
  static la_ssize_t BookWrite(struct archive* a, void* data, const void* buf, size_t n) {
    auto* enc = static_cast<XlsxEncoder*>(data);
    if (auto st = enc->Write(std::string_view(static_cast<const char*>(buf), n)); !st) {
      archive_set_error(a, EIO, "%s", st.error().Message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Status BookError() {
    // The output's own error takes precedence over libarchive's wording, so "disk full" reaches
    // the caller unchanged.
    if (OutputError()) return Fail(*OutputError());
    const char* msg = book_ ? archive_error_string(book_) : nullptr;
    return Fail(msg ? msg : "cannot write the workbook");
  }

  Status ZipEntry(const std::string& name) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // Each entry is stamped with the current time, so two runs with the same rows need not give
    // identical bytes.
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    int rc = archive_write_header(book_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return BookError();
    return {};
  }

  Status ZipData(std::string_view data) {
    while (!data.empty()) {
      // archive_write_data may take fewer bytes than it was offered, so the loop goes on until all
      // are taken. A result of 0 or less counts as a failure.
      la_ssize_t n = archive_write_data(book_, data.data(), data.size());
      if (n <= 0) return BookError();
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status FlushSheet(bool all) {
    // Unless all is set, small buffers wait until a full chunk has built up. The buffer is cleared
    // even when the write failed.
    if (!all && sheet_.size() < kSheetChunk) return {};
    auto st = ZipData(sheet_);
    sheet_.clear();
    return st;
  }

  Status NewSheet() {
    // The previous sheet must be closed and flushed before the next entry's header, because ZIP
    // entries are written one after another.
    if (sheet_count_ > 0) {
      sheet_ += "</sheetData></worksheet>";
      TRY(FlushSheet(true));
    }
    ++sheet_count_;
    sheet_row_ = 0;
    TRY(ZipEntry(fmt::format("xl/worksheets/sheet{}.xml", sheet_count_)));
    sheet_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"";
    sheet_ += kMainNs;
    sheet_ += "\"><sheetData>";
    ValueList header;
    header.reserve(columns_.size());
    // Each sheet opens with the column names as row 1.
    for (const auto& c : columns_) header.push_back(Value::Text(c.name));
    return WriteSheetRow(header);
  }

  Status WriteSheetRow(const ValueList& row) {
    // The row number is formatted once and reused in each cell reference. For example, row 12 in
    // column C gives C12.
    ++sheet_row_;
    char digits[24];
    const std::string_view r(
        digits, static_cast<std::size_t>(
                    std::to_chars(digits, digits + sizeof digits, sheet_row_).ptr - digits));
    sheet_ += "<row r=\"";
    sheet_ += r;
    sheet_ += "\">";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      // A null value gets no cell at all, and readers see an empty cell.
      if (v.IsNull()) continue;
      // A failed cell leaves nothing of itself behind.
      const std::size_t mark = sheet_.size();
      sheet_ += "<c r=\"";
      sheet_ +=
          i < sheet_columns_.size() ? sheet_columns_[i] : ExcelColumn(static_cast<int64_t>(i) + 1);
      sheet_ += r;
      if (v.kind() == Value::Kind::kBool) {
        sheet_ += v.AsBool() ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
        continue;
      }
      bool text = false;
      auto converted = ConvertedText(v, scratch_, text);
      if (!converted) {
        sheet_.resize(mark);
        return Fail(converted.error());
      }
      if (NumberCell(v)) {
        // A non-finite float is detected from its formatted text. The cell written so far is taken
        // back before the error.
        if (*converted == "NaN" || converted->find("Inf") != std::string_view::npos) {
          sheet_.resize(mark);
          return Fail("Excel does not support non-finite numbers");
        }
        sheet_ += "\"><v>";
        sheet_ += *converted;
        sheet_ += "</v></c>";
        continue;
      }
      sheet_ += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      std::size_t units = 0;
      AppendXmlText(sheet_, *converted, units);
      // The limit is checked after escaping, because the units are counted during the escape. The
      // partial cell is cut back to mark.
      if (units > kMaxCellUnits) {
        sheet_.resize(mark);
        return Fail(
            "Excel cells support at most 32,767 characters; use CSV or JSON for longer values");
      }
      sheet_ += "</t></is></c>";
    }
    sheet_ += "</row>";
    return FlushSheet(false);
  }

  Status CloseBook() {
    // The package parts come after every worksheet, which is why the worksheets lead the archive.
    // Each sheet n gets a sheet element named Data n, the relationship rIdn and a content-type
    // override.
    sheet_ += "</sheetData></worksheet>";
    TRY(FlushSheet(true));
    const std::string decl = "<?xml version=\"1.0\"?>\n";
    std::string rels = decl + "<Relationships xmlns=\"" + kRelNs +
                       "\"><Relationship Id=\"rId1\" Type=\"" + kDocRelNs +
                       "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    std::string workbook =
        decl + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kDocRelNs + "\"><sheets>";
    std::string book_rels = decl + "<Relationships xmlns=\"" + kRelNs + "\">";
    std::string types = decl + "<Types xmlns=\"" + kTypesNs +
                        "\"><Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" "
                        "ContentType=\"application/"
                        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (int64_t n = 1; n <= sheet_count_; ++n) {
      workbook += fmt::format("<sheet name=\"Data {0}\" sheetId=\"{0}\" r:id=\"rId{0}\"/>", n);
      book_rels += fmt::format(
          "<Relationship Id=\"rId{0}\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet{0}.xml\"/>",
          n, kDocRelNs);
      types += fmt::format(
          "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
          "ContentType=\"application/"
          "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
          ">",
          n);
    }
    workbook += "</sheets></workbook>";
    book_rels += "</Relationships>";
    types += "</Types>";
    for (const auto& [name, text] :
         {std::pair<const char*, const std::string&>{"_rels/.rels", rels},
          {"xl/workbook.xml", workbook},
          {"xl/_rels/workbook.xml.rels", book_rels},
          {"[Content_Types].xml", types}}) {
      TRY(ZipEntry(name));
      TRY(ZipData(text));
    }
    // Closing writes the ZIP central directory. A write failure here still reaches the caller
    // through BookError.
    if (archive_write_close(book_) != ARCHIVE_OK) return BookError();
    return {};
  }

  std::vector<driver::Column> columns_;
  // Letters for the header's columns: A, B, and so on up to the last one.
  std::vector<std::string> sheet_columns_;  // the column letters of cell references
  archive* book_ = nullptr;
  std::string sheet_;  // worksheet XML not yet handed to the ZIP writer
  // Sheets opened so far. Sheet n's entry is xl/worksheets/sheetn.xml.
  int64_t sheet_count_ = 0;
  // Rows in the current sheet, header included.
  int64_t sheet_row_ = 0;
  // Reused for each cell, so converting a value does not allocate a new string every time.
  std::string scratch_;  // the text of the value being written
};

}  // namespace

// Bijective base 26 with no zero digit: 1 is subtracted before each digit. 27 gives 26%26=0, so
// 'A', then 26/26=1, giving 0 and 'A' again: "AA". 702 gives 701%26=25, 'Z', then 701/26=26,
// giving 25 and 'Z': "ZZ". A value of 0 or less gives the empty string.
std::string ExcelColumn(int64_t n) {
  std::string out;
  while (n > 0) {
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

// The encoder writes to out, so out must outlive it.
std::unique_ptr<FormatEncoder> NewXlsxEncoder(driver::ByteWriter& out) {
  return std::make_unique<XlsxEncoder>(out);
}

}  // namespace tessary::database
