// JSON: an array of compact objects, one per row, keyed by column name in byte order.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/database/export_format.h"
#include "internal/database/export_values.h"

namespace tessary::database {

namespace {

class JsonEncoder final : public FormatEncoder {
 public:
  using FormatEncoder::FormatEncoder;

  Status Start(const std::vector<driver::Column>& columns) override {
    started_ = true;
    // Keys sorted by their bytes; of equal names the later column wins.
    for (std::size_t i = 0; i < columns.size(); ++i) json_order_.push_back(i);
    std::stable_sort(json_order_.begin(), json_order_.end(), [&](std::size_t a, std::size_t b) {
      return columns[a].name < columns[b].name;
    });
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < json_order_.size(); ++k) {
      if (k + 1 < json_order_.size() &&
          columns[json_order_[k]].name == columns[json_order_[k + 1]].name) {
        continue;
      }
      kept.push_back(json_order_[k]);
    }
    json_order_ = std::move(kept);
    json_keys_.clear();
    for (std::size_t i : json_order_) {
      std::string key;
      AppendJsonString(key, columns[i].name);
      key.push_back(':');
      json_keys_.push_back(std::move(key));
    }
    return Write("[\n");
  }

  Status Row(const ValueList& row) override {
    line_.clear();
    if (rows_ > 0) line_ += ",\n";
    line_.push_back('{');
    static const Value kAbsent;
    for (std::size_t k = 0; k < json_order_.size(); ++k) {
      if (k > 0) line_.push_back(',');
      line_ += json_keys_[k];
      const std::size_t i = json_order_[k];
      TRY(AppendExportJson(line_, i < row.size() ? row[i] : kAbsent));
    }
    line_.push_back('}');
    Status st = Write(line_);
    if (st) ++rows_;
    return st;
  }

  Status Close() override {
    if (!started_) TRY(Write("["));
    return Write("\n]\n");
  }

 private:
  bool started_ = false;
  int64_t rows_ = 0;  // rows written
  // Column positions in key order, duplicates dropped (the later one kept).
  std::vector<std::size_t> json_order_;
  std::vector<std::string> json_keys_;  // in the same order: each name as JSON and ":"
  std::string line_;                    // the object being written
};

}  // namespace

std::unique_ptr<FormatEncoder> NewJsonEncoder(driver::ByteWriter& out) {
  return std::make_unique<JsonEncoder>(out);
}

}  // namespace tessary::database
