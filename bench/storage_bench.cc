// Google Benchmark figures of the storage layer on 1,000,000 records: BUILD,
// durable ADD, PUT and DELETE, a page of 20 in key order after a SET, the
// header lock's hold while a reader copies the pair, and a PUT beside
// readers copying the pair without pause.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compare_harness.h"
#include "compare_ours.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "storage/pair_snapshot.h"

namespace kostep::bench {
namespace {

constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kSeed = 19920301;

// One loaded list shared by every benchmark of the run, in
// $KOSTEP_BENCH_DIR (default ./storage-bench-data), removed at exit.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  const RecordSource& src() const { return src_; }
  OursSide& ours() { return *ours_; }
  // A live record number chosen at random, never one deleted before.
  uint32_t PickLive() {
    uint32_t r;
    do r = static_cast<uint32_t>(1 + rng_.Below(kRecords));
    while (deleted_.count(r));
    return r;
  }
  void MarkDeleted(uint32_t r) { deleted_.insert(r); }
  uint64_t NextFresh() { return fresh_++; }

 private:
  Fixture() : src_(kSeed) {
    const char* env = std::getenv("KOSTEP_BENCH_DIR");
    dir_ = std::filesystem::absolute(env ? env : "storage-bench-data").string();
    RemoveTree(dir_);
    MakeDirs(dir_);
    ours_ = std::make_unique<OursSide>(dir_);
    ours_->Load(src_, kRecords, true);
  }
  ~Fixture() {
    ours_.reset();
    RemoveTree(dir_);
  }
  RecordSource src_;
  std::string dir_;
  std::unique_ptr<OursSide> ours_;
  Rng rng_{kSeed};
  std::set<uint32_t> deleted_;
  uint64_t fresh_ = 0;
};

void BM_Build(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  f.ours().Close();
  for (auto _ : state) {
    state.SetIterationTime(f.ours().Build());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_Build)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Add(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  f.ours().Open();
  for (auto _ : state) {
    state.PauseTiming();
    const RecordBytes r = f.src().Fresh(f.NextFresh());
    state.ResumeTiming();
    f.ours().Add(r);
  }
  f.ours().Close();
}
BENCHMARK(BM_Add)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_PutKeyChanged(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  f.ours().Open();
  for (auto _ : state) {
    state.PauseTiming();
    const RecordBytes r = f.src().Fresh(f.NextFresh());
    const uint32_t at = f.PickLive();
    state.ResumeTiming();
    f.ours().Put(at, r);
  }
  f.ours().Close();
}
BENCHMARK(BM_PutKeyChanged)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_Delete(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  f.ours().Open();
  for (auto _ : state) {
    state.PauseTiming();
    const uint32_t at = f.PickLive();
    f.MarkDeleted(at);
    state.ResumeTiming();
    f.ours().Delete(at);
  }
  f.ours().Close();
}
BENCHMARK(BM_Delete)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_Page(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const bool forward = state.range(0) != 0;
  f.ours().Open();
  uint64_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) sum += f.ours().Page(f.src().SearchKey(i++), forward);
  benchmark::DoNotOptimize(sum);
  f.ours().Close();
}
BENCHMARK(BM_Page)->ArgName("forward")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The copy a reading command (list, export, check; info: the heads only)
// takes of the pair between two changes: the manual time is how long it
// holds the header lock, which is the longest a change of the program
// holding the list waits for it.
void BM_CopyBetweenChanges(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const auto extent = state.range(0) != 0 ? storage::PairSnapshot::Extent::kWhole
                                          : storage::PairSnapshot::Extent::kHeads;
  for (auto _ : state) {
    storage::PairSnapshot copy;
    copy.Take(platform::RealFileSystem(), f.ours().data_path(), {f.ours().key_path()},
              platform::SystemClock(), extent);
    state.SetIterationTime(copy.lock_held_ms() / 1000.0);
  }
}
BENCHMARK(BM_CopyBetweenChanges)
    ->ArgName("whole")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A durable PUT (key changed) of the program holding the list while
// `readers` threads take the reading commands' copy of the whole pair
// without pause, as list, export and check do beside it: what the readers'
// hold of the header lock costs the writer. The p99 counter is the 99th
// percentile of the PUTs' times in milliseconds; readers 0 is the same
// PUT alone.
void BM_ChangeBesideReaders(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  f.ours().Open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        storage::PairSnapshot copy;
        copy.Take(platform::RealFileSystem(), f.ours().data_path(), {f.ours().key_path()},
                  platform::SystemClock(), storage::PairSnapshot::Extent::kWhole);
      }
    });
  }
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const RecordBytes r = f.src().Fresh(f.NextFresh());
    const uint32_t at = f.PickLive();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    f.ours().Put(at, r);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  f.ours().Close();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[(ms.size() - 1) * 99 / 100];
}
BENCHMARK(BM_ChangeBesideReaders)
    ->ArgName("readers")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kostep::bench

BENCHMARK_MAIN();
