// The browse's key loop on a list of 1,000,000 records: the time from a key
// to the finished frame for the keys that read the file, and the bytes the
// terminal renderer emits for each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/bbs.h"
#include "app/view.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "screen/field_entry.h"
#include "screen/grid.h"
#include "screen/key.h"
#include "screen/key_source.h"
#include "storage/data_file.h"
#include "storage/declaration.h"
#include "storage/keyed_file.h"
#include "terminal/renderer.h"

namespace kostep::bench {
namespace {

using screen::Key;
namespace key = screen::key;

constexpr int kRecordCount = 1'000'000;
constexpr char kOwner[] = "qwerty";

// A BBS file of kRecordCount records with scattered phone numbers, written
// once per run in a temporary directory and removed at exit.
class BigFile {
 public:
  BigFile() {
    dir_ = std::filesystem::temp_directory_path() /
           ("kostep-browse-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const storage::FileDecl& decl = storage::BbsDeclaration();
    platform::FileSystem& fs = platform::RealFileSystem();
    file_ = std::make_unique<storage::KeyedFile>(decl, dir_.string(), kOwner);
    const std::string path = file_->data_path();
    if (storage::DataFile::CreateEmpty(fs, path, decl, kOwner, platform::SystemClock()).code() != 0)
      std::abort();
    {
      storage::DataFile data(decl, path, kOwner, fs, platform::SystemClock());
      if (data.Open(platform::OpenMode::kReadWriteExclusive).code() != 0) std::abort();
      std::string record(decl.record_size, ' ');
      uint64_t x = 88172645463325252ull;
      for (int i = 0; i < kRecordCount; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        char phone[16];
        (void)std::snprintf(phone, sizeof phone, "%03d-%03d-%04d", static_cast<int>(200 + x % 800),
                            static_cast<int>((x >> 10) % 1000),
                            static_cast<int>((x >> 20) % 10000));
        record.replace(0, 12, phone);
        record.replace(13, 2, (x >> 34) % 2 ? "NY" : "CA");
        record.replace(16, 13, "Springfield  ");
        record.replace(29, 16, "A. Sysop        ");
        record.replace(57, 28, "Board 2400 baud, 300 megs   ");
        data.AppendManyBuffered(
            std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size()));
      }
      data.FinishAppend();
      data.Close();
    }
    file_->Build();
  }
  ~BigFile() {
    file_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  storage::KeyedFile& file() { return *file_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<storage::KeyedFile> file_;
};

BigFile& TheFile() {
  static BigFile* file = new BigFile();  // removed by the atexit below
  static const bool registered = [] {
    // Without the handler the file is only left to the system at exit.
    return std::atexit([] { delete file; }) == 0;
  }();
  (void)registered;
  return *file;
}

// The n-th key of a script, and whether its time is measured.
using Script = std::function<std::pair<Key, bool>(int64_t n)>;

// Keys for VIEW driven by the benchmark: each measured key is one
// iteration, timed from its delivery to the next key wait, when the frame
// is finished (and, with a renderer, turned into terminal bytes).
class BenchKeys : public screen::KeySource {
 public:
  BenchKeys(benchmark::State& state, screen::Grid& grid, Script script, bool render)
      : state_(state), grid_(grid), script_(std::move(script)), render_(render) {}

  Key ReadKey() override {
    size_t bytes = 0;
    if (render_) {
      bytes = renderer_.Frame(grid_).size();
    } else {
      grid_.scroll_hints().clear();
    }
    if (timing_) {
      const auto elapsed = std::chrono::steady_clock::now() - delivered_;
      state_.SetIterationTime(std::chrono::duration<double>(elapsed).count());
      bytes_ += bytes;
      ++measured_;
      timing_ = false;
    }
    auto [k, measured] = script_(step_++);
    if (measured) {
      if (!state_.KeepRunning()) return key::kCtrlEsc;
      timing_ = true;
      delivered_ = std::chrono::steady_clock::now();
    }
    return k;
  }
  std::optional<Key> PeekKey() override { return std::nullopt; }
  void Beep(int, int) override {}

  double bytes_per_key() const { return measured_ ? static_cast<double>(bytes_) / measured_ : 0; }

 private:
  benchmark::State& state_;
  screen::Grid& grid_;
  Script script_;
  bool render_;
  terminal::Renderer renderer_{terminal::ColorMode::kAnsi16};
  int64_t step_ = 0;
  bool timing_ = false;
  std::chrono::steady_clock::time_point delivered_;
  uint64_t bytes_ = 0;
  uint64_t measured_ = 0;
};

void RunBrowse(benchmark::State& state, const Script& script) {
  const bool render = state.range(0) != 0;
  storage::KeyedFile& file = TheFile().file();
  screen::Grid grid;
  BenchKeys keys(state, grid, script, render);
  app::Program program(file, grid, keys);
  app::VIEW(program);
  if (render) state.counters["bytes_per_key"] = keys.bytes_per_key();
  state.SetLabel(render ? "grid+renderer" : "grid");
}

// Every key a measured PgDn, from the top of the list.
void BM_PgDn(benchmark::State& state) {
  RunBrowse(state, [](int64_t) { return std::pair{Key{key::kPgDn}, true}; });
}

// The bar to row 20 once, then every key a measured one-line scroll.
void BM_DownAtRow20(benchmark::State& state) {
  RunBrowse(state, [](int64_t n) {
    return n == 0 ? std::pair{Key{key::kEnd}, false} : std::pair{Key{key::kDown}, true};
  });
}

// The last page, measured, after the first page, not measured.
void BM_CtrlPgDn(benchmark::State& state) {
  RunBrowse(state, [](int64_t n) {
    return n % 2 == 0 ? std::pair{Key{key::kCtrlPgUp}, false}
                      : std::pair{Key{key::kCtrlPgDn}, true};
  });
}

void BM_CtrlPgUp(benchmark::State& state) {
  RunBrowse(state, [](int64_t n) {
    return n % 2 == 0 ? std::pair{Key{key::kCtrlPgDn}, false}
                      : std::pair{Key{key::kCtrlPgUp}, true};
  });
}

// One typed digit, measured (a search into a different part of the list
// each time), after a Backspace that empties the search text.
void BM_TypedSearchCharacter(benchmark::State& state) {
  RunBrowse(state, [](int64_t n) {
    if (n % 2 == 0) return std::pair{Key{key::kBackspace}, false};
    return std::pair{Key{'2' + static_cast<int>((n / 2) % 8)}, true};
  });
}

// Range 0: the grid alone; 1: the grid and the renderer's bytes.
BENCHMARK(BM_PgDn)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20000)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_DownAtRow20)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CtrlPgDn)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CtrlPgUp)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypedSearchCharacter)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kostep::bench

BENCHMARK_MAIN();
