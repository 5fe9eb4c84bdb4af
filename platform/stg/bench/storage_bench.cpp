// Speed of a root Commit: a 16 MiB document (one large stream, many small ones) written whole.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vorn_testing/temp_dir.h"
#include "win/storage.h"

namespace {

using namespace win;

// Documents the figure reported: 15 MiB goes to ordinary sectors, while 500 streams of 2000 bytes
// (1,000,000 bytes) fall below the 4096-byte cutoff and go to the mini stream. Setup is untimed.
// Commit does not look for changes, so each pass rebuilds and rewrites the whole file.
void BM_Commit16MiB(benchmark::State& state) {
  vorn::testing::TempDir dir;
  std::string p = dir.file("bench.stg");
  std::u16string path(p.begin(), p.end());
  IStorage* root = nullptr;
  if (FAILED(StgCreateDocfile(path.c_str(), 0x11012, 0, &root))) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<uint8_t> big(15u << 20, 0x5A), small(2000, 0x33);
  IStream* s = nullptr;
  root->CreateStream(u"Contents", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
  s->Write(big.data(), static_cast<ULONG>(big.size()), nullptr);
  s->Release();
  for (int i = 0; i < 500; ++i) {
    // The letter pair is unique for i below 676, even ignoring case: 499 gives PartFt. A repeated
    // name would fail, as STGM_CREATE is not passed.
    std::u16string name = u"Part" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'a' + i / 26);
    root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
    s->Write(small.data(), static_cast<ULONG>(small.size()), nullptr);
    s->Release();
  }
  for (auto _ : state) {
    if (FAILED(root->Commit(STGC_OVERWRITE))) state.SkipWithError("commit failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
  root->Release();
}
BENCHMARK(BM_Commit16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
