// The MongoDB engine beside bare libbson and libmongoc, in the same run:
// - the rows of 10,000 documents of about 1 KiB each against bare
//   bson_as_canonical_extended_json over the same documents;
// - a 1000-document browse page (the session's Query: count and find) against a bare
//   find-and-iterate of the same page, and against a bare count and find-and-iterate, on the test
//   peer of tests/servers/mongodb.sh (TESSARY_TEST_MONGODB_PORT).
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/drivers/mongodb/bson_cells.h"
#include "internal/drivers/mongodb/mongodb.h"

namespace {

using namespace tessary;
using namespace tessary::drivers::mongodb;

// Ten thousand documents of about 1 KiB each make roughly 10 MB, and each iteration of the two
// local benchmarks converts all of it.
constexpr int kDocuments = 10'000;
// BareFind asks for kPageSize + 1 documents and the seed stores 2 * kPageSize, so a full read
// yields exactly 1001 documents.
constexpr int kPageSize = 1000;

// A document of about 1 KiB with the usual kinds of field.
BsonPtr Document(int i) {
  BsonPtr d(bson_new());
  bson_oid_t oid;
  // With a null context, each document gets its own ObjectId from the process's default generator,
  // so the _id values differ across documents.
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(d.get(), "_id", &oid);
  BSON_APPEND_INT32(d.get(), "n", i);
  // Widening i before the multiply keeps the product in 64 bits. For i = 9,999 it is
  // 9,999,029,997, which is past the int32 maximum.
  BSON_APPEND_INT64(d.get(), "big", int64_t{i} * 1'000'003);
  BSON_APPEND_DOUBLE(d.get(), "price", i * 0.25);
  BSON_APPEND_BOOL(d.get(), "active", i % 2 == 0);
  BSON_APPEND_DATE_TIME(d.get(), "created", 1'700'000'000'000 + i);
  BSON_APPEND_UTF8(d.get(), "name", ("customer " + std::to_string(i)).c_str());
  // The 400-byte note makes up most of the document's size.
  BSON_APPEND_UTF8(d.get(), "note", std::string(400, 'x').c_str());
  bson_t address, tags;
  // A child document must be closed with bson_append_document_end before anything more is appended
  // to its parent, and the array below follows the same rule.
  BSON_APPEND_DOCUMENT_BEGIN(d.get(), "address", &address);
  BSON_APPEND_UTF8(&address, "street", "1 Long Street");
  BSON_APPEND_UTF8(&address, "city", "Somewhere");
  BSON_APPEND_INT32(&address, "zip", 12345);
  bson_append_document_end(d.get(), &address);
  BSON_APPEND_ARRAY_BEGIN(d.get(), "tags", &tags);
  // Array elements are keyed by their decimal index, "0" to "19".
  for (int t = 0; t < 20; ++t) BSON_APPEND_UTF8(&tags, std::to_string(t).c_str(), "tag-value");
  bson_append_array_end(d.get(), &tags);
  for (int f = 0; f < 10; ++f) {
    BSON_APPEND_INT32(d.get(), ("field" + std::to_string(f)).c_str(), f * i);
  }
  return d;
}

const std::vector<BsonPtr>& Documents() {
  // The vector is built once, on the first call, and is shared by both local benchmarks and the
  // seed. Each benchmark calls it before its timed loop, so building it is not measured.
  static const std::vector<BsonPtr> docs = [] {
    std::vector<BsonPtr> out;
    for (int i = 0; i < kDocuments; ++i) out.push_back(Document(i));
    return out;
  }();
  return docs;
}

void BM_RowsOfDocuments(benchmark::State& state) {
  const auto& docs = Documents();
  for (auto _ : state) {
    // DoNotOptimize keeps each converted row in use, so the conversion cannot be dropped.
    for (const auto& d : docs) benchmark::DoNotOptimize(DocumentRow(*d));
  }
  // Items count documents, so the rate reads as documents per second.
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_RowsOfDocuments)->Unit(benchmark::kMillisecond);

void BM_BareCanonicalJson(benchmark::State& state) {
  const auto& docs = Documents();
  for (auto _ : state) {
    for (const auto& d : docs) {
      // Each text is allocated and freed inside the timed loop, so the bare side pays for its
      // allocation just as the engine side pays for building its row.
      char* text = bson_as_canonical_extended_json(d.get(), nullptr);
      benchmark::DoNotOptimize(text);
      bson_free(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_BareCanonicalJson)->Unit(benchmark::kMillisecond);

// ---- against the test peer ----

int Port() {
  const char* p = std::getenv("TESSARY_TEST_MONGODB_PORT");
  if (!p) {
    std::fprintf(stderr, "start tests/servers/mongodb.sh and export TESSARY_TEST_MONGODB_PORT\n");
    std::exit(1);
  }
  return std::atoi(p);
}

const std::string& Database() {
  // The process id keeps the databases of separate runs apart, so the seed never meets documents
  // already stored under the same name.
  static const std::string name = "bench_" + std::to_string(getpid());
  return name;
}

mongoc_client_t* Bare() {
  // Built once per process: it initializes the driver, connects, and seeds the page collection,
  // and any seed failure ends the run.
  static mongoc_client_t* client = [] {
    mongoc_init();
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(Port()) + "/";
    mongoc_client_t* c = mongoc_client_new(uri.c_str());
    mongoc_collection_t* coll = mongoc_client_get_collection(c, Database().c_str(), "page");
    std::vector<const bson_t*> batch;
    // The first 2 * kPageSize documents go in with the _id values they already carry.
    for (int i = 0; i < 2 * kPageSize; ++i) batch.push_back(Documents()[i].get());
    bson_error_t error;
    if (!mongoc_collection_insert_many(coll, batch.data(), batch.size(), nullptr, nullptr,
                                       &error)) {
      std::fprintf(stderr, "seed: %s\n", error.message);
      std::exit(1);
    }
    // Only the collection handle is released; the client stays open for the rest of the run.
    mongoc_collection_destroy(coll);
    return c;
  }();
  return client;
}

void BareFind(bool count, benchmark::State& state) {
  mongoc_collection_t* coll = mongoc_client_get_collection(Bare(), Database().c_str(), "page");
  BsonPtr filter(bson_new());
  // Sorted by _id and limited to kPageSize + 1. The count, when asked for, uses the same empty
  // filter.
  BsonPtr opts(
      BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}", "limit", BCON_INT64(kPageSize + 1)));
  for (auto _ : state) {
    if (count) {
      bson_error_t error;
      benchmark::DoNotOptimize(
          mongoc_collection_count_documents(coll, filter.get(), nullptr, nullptr, nullptr, &error));
    }
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
    const bson_t* doc = nullptr;
    int n = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++n;
    mongoc_cursor_destroy(cursor);
    // A page of any other size skips the benchmark with an error instead of timing a partial read.
    if (n != kPageSize + 1) state.SkipWithError("short page");
  }
  mongoc_collection_destroy(coll);
}

void BM_PageQuery(benchmark::State& state) {
  (void)Bare();
  driver::Connection conn;
  conn.host = "127.0.0.1";
  conn.port = Port();
  auto session = *Open(Context::Background(), conn);
  driver::Request r;
  r.schema = Database();
  r.table = "page";
  r.page_size = kPageSize;
  for (auto _ : state) {
    auto page = session->Query(Context::Background(), r);
    // The session's page is checked for kPageSize rows, while the bare loops read kPageSize + 1.
    if (!page || page->rows.size() != kPageSize) state.SkipWithError("page failed");
  }
  (void)session->Close(Context::Background());
}
BENCHMARK(BM_PageQuery)->Unit(benchmark::kMillisecond);

// Find only, with no count.
void BM_BareFindPage(benchmark::State& state) { BareFind(false, state); }
BENCHMARK(BM_BareFindPage)->Unit(benchmark::kMillisecond);

// A count and then the find, the two steps the session's Query makes.
void BM_BareCountAndFindPage(benchmark::State& state) { BareFind(true, state); }
BENCHMARK(BM_BareCountAndFindPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
