// The server's packets of the native protocol and their decoding (private to the package).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/columns.h"
#include "internal/platform/clickhouse/wire.h"
#include "internal/platform/clickhouse/zone.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {

inline constexpr const char* kErrorType = "clickhouse.Exception";

namespace server_packet {
inline constexpr uint64_t kHello = 0, kData = 1, kException = 2, kProgress = 3, kPong = 4,
                          kEndOfStream = 5, kProfileInfo = 6, kTotals = 7, kExtremes = 8,
                          kTablesStatus = 9, kLog = 10, kTableColumns = 11;
}

// Revisions from which a packet carries a field.
inline constexpr uint64_t kWithServerTimezone = 54058;
inline constexpr uint64_t kWithQuotaKey = 54060;
inline constexpr uint64_t kWithTotalRowsInProgress = 51554;
inline constexpr uint64_t kWithServerDisplayName = 54372;
inline constexpr uint64_t kWithVersionPatch = 54401;
inline constexpr uint64_t kWithClientInfo = 54032;

inline Error ClientError(std::string message) { return Error(std::move(message), kErrorType); }

// The database of a statement "USE `name`" (backslash escapes) or "USE name"; none for any other.
std::optional<std::string> UseTarget(std::string_view sql);
// "USE `database`".
std::string UseStatement(std::string_view database);

struct Packet {
  uint64_t kind = 0;
  std::vector<sql::Column> header;  // kData: the block's columns
  size_t rows = 0;                  // kData: its number of rows
  std::optional<Error> exception;   // kException: the server's error
};

// Reads the packets that one connection's server sends, from its Hello on. Every length and
// count is checked against the bytes that arrived before anything is sized by it.
class PacketReader {
 public:
  explicit PacketReader(Reader::Fill fill) : in_(std::move(fill)) {}

  // The server's Hello; its Exception (a refused login) as the error.
  Result<ServerInfo> Hello();
  // The revision both sides speak (known after Hello).
  uint64_t revision() const { return revision_; }

  // The next packet of a statement's answer. A Data block's values go into columns when keep is
  // set (totals, extremes and logs are read and dropped). A packet of an unknown kind fails.
  Result<Packet> Next(std::vector<std::vector<Value>>& columns, bool keep);

 private:
  Status Block(std::vector<sql::Column>* header, std::vector<std::vector<Value>>& columns,
               size_t& rows, bool keep);
  Status Progress();
  Status ProfileInfo();

  Reader in_;
  uint64_t revision_ = 0;
  std::shared_ptr<const Zone> zone_ = Zone::Utc();
  std::optional<Error> zone_error_;  // the server's zone is unknown here
  std::vector<Type> types_;          // of the latest block's columns, parsed once per type text
  std::vector<std::string> type_texts_;
};

}  // namespace tessary::platform::clickhouse
