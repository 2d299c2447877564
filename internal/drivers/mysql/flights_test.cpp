// Round trips of each read on the MariaDB test server, counted as client flights through a relay
// (a flight: what the client sends before it waits for an answer), so that a change that adds a
// round trip to a read fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "internal/drivers/mysql/test_util.h"
#include "internal/platform/net/flight_relay_testing.h"

namespace tessary::drivers::mysql {
namespace {

using namespace testing;
using platform::net::testing::FlightRelay;

class Flights : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(*s,
         "CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, score FLOAT, "
         "KEY by_name (name)) ENGINE=InnoDB;"
         "CREATE TABLE visits (id INT PRIMARY KEY, person INT, FOREIGN KEY (person) REFERENCES "
         "people (id)) ENGINE=InnoDB;"
         "INSERT INTO people SELECT seq, CONCAT('p', seq), seq / 3 FROM seq_1_to_1200;"
         "INSERT INTO visits VALUES (1, 1), (2, 1)");
    // Each way holds its chunks a while, so that what the client sends before it waits counts as
    // one flight whatever the machine's load.
    relay = std::make_unique<FlightRelay>(server_.port, std::chrono::milliseconds(3));
    driver::Connection conn = Connection();
    conn.port = relay->port();
    relayed = OpenWith(conn);
    ASSERT_TRUE(relayed);
  }
  void TearDown() override {
    if (relayed) {
      EXPECT_TRUE(relayed->Close(Context::Background()));
    }
    relayed.reset();
    relay.reset();
    EngineTest::TearDown();
  }

  // The flights of one call, the connection already open: what it sends, and what it leaves to
  // be sent when its connection goes back. The relay is let to see every byte first. The fewest
  // of a few calls: a round trip the call needs shows in each of them, while a loaded machine
  // may split one flight of a call in two.
  double FlightsOf(const std::function<Status()>& call) {
    constexpr int kCalls = 4;
    EXPECT_TRUE(call());  // opens the connections the call needs
    Settle();
    double fewest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kCalls; ++i) {
      relay->Reset();
      auto st = call();
      EXPECT_TRUE(st) << st.error().Message();
      Settle();
      auto counts = relay->Snapshot();
      EXPECT_EQ(counts.connections, 0u) << "a call dialled a new connection";
      fewest = std::min(fewest, static_cast<double>(counts.flights));
    }
    return fewest;
  }
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  std::unique_ptr<FlightRelay> relay;
  std::shared_ptr<driver::Session> relayed;
};

template <typename T>
Status Ok(const tessary::Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

TEST_F(Flights, EachReadKind) {
  auto& session = *relayed;
  auto* indexer = dynamic_cast<driver::Indexer*>(&session);
  auto* pages = dynamic_cast<driver::PageStreamer*>(&session);
  ASSERT_TRUE(indexer && pages);
  const Context ctx = Context::Background();
  auto browse = [&](int64_t page_size) {
    driver::Request req = Of("people");
    req.page_size = page_size;
    return req;
  };
  auto drop = [](const std::vector<driver::Column>&, const std::shared_ptr<const ValueList>&) {
    return Status();
  };
  driver::Request filtered = browse(100);
  filtered.filters = {{"name", "starts with", "p1"}};
  driver::Request executed = Sql("UPDATE people SET score = score WHERE id = 1");
  executed.execute = true;
  auto update = [&](int id) {
    return RowChange("u" + std::to_string(id), "update", {{"id", id}, {"person", 1}},
                     {{"person", 1}}, "visits");
  };
  driver::ChangeRequest batch, batch_of_two;
  batch.changes = {update(1)};
  batch_of_two.changes = {update(1), update(2)};
  struct Case {
    std::string name;
    std::function<Status()> call;
    double most;
  };
  const std::vector<Case> cases = {
      {"SQL text", [&] { return Ok(session.Query(ctx, Sql("SELECT 1"))); }, 2},
      {"SQL text of two statements",
       [&] { return Ok(session.Query(ctx, Sql("SELECT 1; SELECT 2"))); }, 2},
      {"SQL text streamed", [&] { return Ok(pages->StreamPage(ctx, Sql("SELECT 1"), drop)); }, 2},
      {"browse page of 100", [&] { return Ok(session.Query(ctx, browse(100))); }, 2},
      {"browse page of 1000", [&] { return Ok(session.Query(ctx, browse(1000))); }, 2},
      // The filtered column's type is read first; the count and the page bind the filter.
      {"browse page filtered", [&] { return Ok(session.Query(ctx, filtered)); }, 3},
      {"browse page streamed", [&] { return Ok(pages->StreamPage(ctx, browse(100), drop)); }, 2},
      {"columns", [&] { return Ok(session.Columns(ctx, Of("people"))); }, 1},
      {"tables", [&] { return Ok(session.Tables(ctx, Of(""))); }, 1},
      {"schemas", [&] { return Ok(session.Schemas(ctx)); }, 1},
      {"indexes", [&] { return Ok(indexer->Indexes(ctx, Of("people"))); }, 1},
      {"tableInfo", [&] { return Ok(session.TableInfo(ctx, Of("visits"))); }, 2},
      // The switch to the request's database, the statement, the reset and the switch back.
      {"executed SQL", [&] { return Ok(session.Query(ctx, executed)); }, 3},
      // The table's engine and columns, the transaction's start, each row, the commit.
      {"change batch", [&] { return Ok(session.ApplyChanges(ctx, batch)); }, 5},
      {"change batch of two rows", [&] { return Ok(session.ApplyChanges(ctx, batch_of_two)); }, 6},
  };
  for (const auto& c : cases) {
    const double flights = FlightsOf(c.call);
    EXPECT_LE(flights, c.most) << c.name;
  }
}

}  // namespace
}  // namespace tessary::drivers::mysql
