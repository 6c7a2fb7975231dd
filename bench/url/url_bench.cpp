// Cost of parsing the URL of one upstream request: a presigned S3 GET of about 400 characters,
// already in serialised form as clients send it.
#include <benchmark/benchmark.h>

#include <string>

#include "url/url.hpp"

namespace {

const std::string kPresignedUrl =
    "https://media-archive-prod.s3.eu-central-1.amazonaws.com/videos/2024/05/17/"
    "camera-07/segment-000123.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256"
    "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240517%2Feu-central-1%2Fs3%2Faws4_request"
    "&X-Amz-Date=20240517T101500Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host%3Brange"
    "&response-content-type=video%2Fmp4"
    "&X-Amz-Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";

void BM_ParsePresignedS3Url(benchmark::State& state) {
  for (auto _ : state) {
    auto url = qlr::url::parse(kPresignedUrl);
    benchmark::DoNotOptimize(url);
  }
  state.SetLabel(std::to_string(kPresignedUrl.size()) + " bytes");
}
BENCHMARK(BM_ParsePresignedS3Url);

void BM_ClassifyPresignedS3Url(benchmark::State& state) {
  for (auto _ : state) {
    auto result = qlr::url::classify_upstream_url(kPresignedUrl);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ClassifyPresignedS3Url);

}  // namespace

BENCHMARK_MAIN();
