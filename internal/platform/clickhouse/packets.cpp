/*
 * Decodes the packets one connection's server sends, starting with the handshake Hello and then
 * one packet at a time, each a kind followed by its body. Hello sets the revision both sides speak
 * and the server's zone, and later reads depend on both: Progress reads an extra count only from a
 * certain revision, and Block passes the zone to ReadColumn. Block keeps each column position's
 * parsed type across blocks for as long as that position's type text stays the same. Totals,
 * Extremes and Log blocks are read in full and dropped, so the stream stays aligned for the next
 * packet.
 */
#include "internal/platform/clickhouse/packets.h"

namespace tessary::platform::clickhouse {

namespace {

// Exceptions nested deeper than this are malformed (the server nests a few at most).
constexpr int kMaxNestedExceptions = 32;
// Columns of one block: each brings at least its name's and its type's length.
constexpr uint64_t kMaxColumns = 100000;
// A block claiming more than 2^32 rows is refused as malformed before any column is read.
constexpr uint64_t kMaxRows = uint64_t{1} << 32;

// The server's exception: its text, the code for telemetry, a nested one as the cause.
Result<Error> ReadException(Reader& in, int depth = 0) {
  // Depth starts at 0 for the outermost exception, so 32 nested exceptions are read and the 33rd
  // fails.
  if (depth >= kMaxNestedExceptions) return Fail(ClientError("clickhouse: malformed exception"));
  int32_t code = TRY(in.Fixed<int32_t>());
  std::string name = TRY(in.String());
  std::string message = TRY(in.String());
  (void)TRY(in.StringView());  // the server's stack trace
  // Any nonzero byte means a cause follows, read recursively before this error is built so the
  // cause can be wrapped.
  bool nested = TRY(in.Fixed<uint8_t>()) != 0;
  std::optional<Error> cause;
  if (nested) cause = TRY(ReadException(in, depth + 1));
  // An exception with an empty message is reported by its name.
  std::string text = message.empty() ? name : message;
  Error err = cause ? Error::WrapWithMessage(*cause, text) : Error(text);
  err.SetType(kErrorType);
  ErrorCodes codes;
  codes.code = code;
  err.SetCodes(std::move(codes));
  return err;
}

}  // namespace

Result<ServerInfo> PacketReader::Hello() {
  uint64_t packet = TRY(in_.VarUInt());
  // An Exception in place of Hello becomes the error itself.
  if (packet == server_packet::kException) return Fail(TRY(ReadException(in_)));
  if (packet != server_packet::kHello) {
    return Fail(
        ClientError(fmt::format("clickhouse: unexpected packet {} in the handshake", packet)));
  }
  ServerInfo server;
  server.name = TRY(in_.String());
  server.major = TRY(in_.VarUInt());
  server.minor = TRY(in_.VarUInt());
  server.revision = TRY(in_.VarUInt());
  // The lower of the two revisions decides which optional fields later packets carry, as in
  // Progress.
  revision_ = std::min(server.revision, kClientRevision);
  // These Hello fields are gated on the server's own revision as sent, not on the negotiated one.
  if (server.revision >= kWithServerTimezone) server.timezone = TRY(in_.String());
  if (server.revision >= kWithServerDisplayName) server.display_name = TRY(in_.String());
  if (server.revision >= kWithVersionPatch) {
    server.patch = TRY(in_.VarUInt());
  } else {
    // Without a patch field, the patch takes the revision's value.
    server.patch = server.revision;
  }
  // Servers before the zone was sent are taken as UTC. A zone unknown here fails only the
  // statements that read a date-time in it.
  zone_ = Zone::Utc();
  // Cleared so that an unknown zone from an earlier Hello does not outlive a later one.
  zone_error_.reset();
  if (!server.timezone.empty()) {
    auto zone = Zone::Find(server.timezone);
    if (zone) {
      zone_ = *zone;
    } else {
      zone_error_ = ClientError(fmt::format(
          "clickhouse: the server's time zone \"{}\" is unknown on this machine", server.timezone));
    }
  }
  return server;
}

Status PacketReader::Progress() {
  TRY(in_.VarUInt());  // rows
  TRY(in_.VarUInt());  // bytes
  if (revision_ >= kWithTotalRowsInProgress) TRY(in_.VarUInt());
  return {};
}

Status PacketReader::ProfileInfo() {
  TRY(in_.VarUInt());         // rows
  TRY(in_.VarUInt());         // blocks
  TRY(in_.VarUInt());         // bytes
  TRY(in_.Fixed<uint8_t>());  // applied limit
  TRY(in_.VarUInt());         // rows before limit
  TRY(in_.Fixed<uint8_t>());  // calculated rows before limit
  return {};
}

Status PacketReader::Block(std::vector<sql::Column>* header,
                           std::vector<std::vector<Value>>& columns, size_t& rows, bool keep) {
  for (;;) {
    // Block info is a list of numbered fields ended by 0. Field 1 carries one byte and field 2
    // four; any other number fails, because its size is unknown.
    uint64_t field = TRY(in_.VarUInt());
    if (field == 0) break;
    if (field == 1) {
      TRY(in_.Fixed<uint8_t>());
    } else if (field == 2) {
      TRY(in_.Fixed<int32_t>());
    } else {
      return Fail(ClientError(fmt::format("clickhouse: unknown block field {}", field)));
    }
  }
  uint64_t ncols = TRY(in_.VarUInt());
  uint64_t nrows = TRY(in_.VarUInt());
  if (ncols > kMaxColumns || nrows > kMaxRows) {
    return Fail(ClientError("clickhouse: malformed block"));
  }
  // Each column brings at least two bytes (its name's and its type's lengths), so a count above
  // what arrived fails here, before anything is resized by it.
  TRY(in_.Holds(ncols, 2));
  rows = static_cast<size_t>(nrows);
  if (header) header->clear();
  // When keep is false, columns is emptied and each column's values go into scratch instead.
  columns.resize(keep ? static_cast<size_t>(ncols) : 0);
  // The caches only grow, so a narrower block leaves the cached types of later positions in place.
  if (types_.size() < ncols) {
    types_.resize(static_cast<size_t>(ncols));
    type_texts_.resize(static_cast<size_t>(ncols));
  }
  std::vector<Value> scratch;
  for (size_t c = 0; c < ncols; ++c) {
    std::string name = TRY(in_.String());
    std::string type = TRY(in_.String());
    if (header) header->push_back({name, type, type.starts_with("Nullable(")});
    if (type_texts_[c] != type) {
      // The cached text is emptied before parsing, so a failed parse cannot leave the old type
      // paired with this position's text.
      type_texts_[c].clear();
      types_[c] = TRY(ParseType(type));
      type_texts_[c] = std::move(type);
    }
    // An unknown server zone fails only a column whose type reads in that zone.
    if (zone_error_ && UsesServerZone(types_[c])) return Fail(*zone_error_);
    std::vector<Value>& out = keep ? columns[c] : scratch;
    out.clear();
    if (rows > 0) TRY(ReadColumn(in_, types_[c], rows, *zone_, out));
  }
  return {};
}

Result<Packet> PacketReader::Next(std::vector<std::vector<Value>>& columns, bool keep) {
  Packet p;
  in_.StartPacket();
  p.kind = TRY(in_.VarUInt());
  switch (p.kind) {
    case server_packet::kData:
      TRY(in_.StringView());  // the external table's name
      TRY(Block(&p.header, columns, p.rows, keep));
      return p;
    case server_packet::kTotals:
    case server_packet::kExtremes:
    // Passing a null header and keep false reads the block through to its end and keeps nothing.
    case server_packet::kLog: {
      TRY(in_.StringView());
      std::vector<std::vector<Value>> ignored;
      size_t n = 0;
      TRY(Block(nullptr, ignored, n, false));
      return p;
    }
    case server_packet::kProgress:
      TRY(Progress());
      return p;
    case server_packet::kProfileInfo:
      TRY(ProfileInfo());
      return p;
    case server_packet::kTableColumns:
      TRY(in_.StringView());
      TRY(in_.StringView());
      return p;
    case server_packet::kException:
      p.exception = TRY(ReadException(in_));
      return p;
    case server_packet::kEndOfStream:
    case server_packet::kPong:
      return p;
    default:
      return Fail(ClientError(fmt::format("clickhouse: unexpected packet {}", p.kind)));
  }
}

}  // namespace tessary::platform::clickhouse
