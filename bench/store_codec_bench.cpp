// Encoding costs on the write path: one object row (key + cells) and one group-commit write set
// of 256 row puts.
#include <benchmark/benchmark.h>

#include "ruvel/codec.h"
#include "ruvel/writeset.h"

namespace {

using namespace ruvel;

// Times encoding and decoding of one object row and of a write set of 256 row puts. All four
// benchmarks draw on the same table definition and synthetic row, so their figures describe one
// workload. Each builds its input before the timing loop, which leaves only the codec calls and
// the handling of their results in the measurement.
TableDef object_table() {
  return *TableDef::make("s3object",
                         {{"id", ColumnType::Text, true},
                          {"bucket", ColumnType::Text, true},
                          {"key", ColumnType::Text, true},
                          {"size", ColumnType::Int, true},
                          {"etag", ColumnType::Text, true},
                          {"content_type", ColumnType::Text, true},
                          {"manifest", ColumnType::Text, true},
                          {"created_at", ColumnType::Int, true}},
                         {"id"});
}

Row object_row(int i) {
  Row row;
  // The index keeps ids distinct across a batch: 0 gives img_0.jpg, 255 gives img_255.jpg.
  const std::string key = "photos/2026/12/img_" + std::to_string(i) + ".jpg";
  row.emplace("id", Value::Text("bucket-one/" + key));
  row.emplace("bucket", Value::Text("bucket-one"));
  row.emplace("key", Value::Text(key));
  // 1 << 20 is 1048576, matching the len in the manifest below.
  row.emplace("size", Value::Int(1 << 20));
  row.emplace("etag", Value::Text("9e107d9d372bb6826bd81d3542a419d6"));
  row.emplace("content_type", Value::Text("image/jpeg"));
  row.emplace("manifest", Value::Text(R"([{"pg":17,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","len":1048576}])"));
  row.emplace("created_at", Value::Int(1765500000000));
  return row;
}

void BM_EncodeObjectRow(benchmark::State& state) {
  const TableDef def = object_table();
  const Row row = object_row(1);
  for (auto _ : state) {
    // The id is the only key column, so a one-element span over the stored value is the whole key.
    auto key = encode_key(std::span(&row.at("id"), 1));
    auto bytes = encode_row(def, row);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeObjectRow);

void BM_DecodeObjectRow(benchmark::State& state) {
  const TableDef def = object_table();
  const Bytes bytes = *encode_row(def, object_row(1));
  for (auto _ : state) {
    auto cells = decode_row(def, bytes);
    benchmark::DoNotOptimize(cells);
  }
  // Taken after the loop, once the iteration count is final: 1000 passes over 300 encoded bytes
  // would count 300000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeObjectRow);

WriteSet batch() {
  const TableDef def = object_table();
  WriteSet ops;
  for (int i = 0; i < 256; ++i) {
    const Row row = object_row(i);
    // Keys and rows are encoded during set-up, so BM_EncodeWriteSet256 does not time that work.
    ops.push_back({WriteOp::Put{row_table("s3object"), *encode_key(std::span(&row.at("id"), 1)),
                                *encode_row(def, row)}});
  }
  return ops;
}

void BM_EncodeWriteSet256(benchmark::State& state) {
  const WriteSet ops = batch();
  for (auto _ : state) {
    Bytes bytes = encode_write_set(ops);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeWriteSet256);

void BM_DecodeWriteSet256(benchmark::State& state) {
  const Bytes bytes = encode_write_set(batch());
  for (auto _ : state) {
    auto ops = decode_write_set(bytes);
    benchmark::DoNotOptimize(ops);
  }
  // One iteration counts the whole encoded set, not a single put.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeWriteSet256);

}  // namespace
