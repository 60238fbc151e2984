// Throughput of the JPEG writer against libjpeg-turbo (tjCompress2, 4:4:4, quality 60, default
// Huffman tables) on the same pixels in the same run, printed in megapixels per second.
#include "jpeg/jpeg_kernel.h"
#include "jpeg/jpeg_test_images.h"
#include "jpeg/jpeg_writer.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

using jpeg_test::Picture;

// Shared by our writer and libjpeg-turbo; rates at different qualities would not be comparable.
constexpr int kQuality = 60;

struct Size {
    int width;
    int height;
};
// Three sizes and two pictures give six cases, and main registers five benchmarks for each.
constexpr Size kSizes[] = {{320, 240}, {640, 480}, {1280, 960}};
constexpr Picture kPictures[] = {Picture::Infrared, Picture::Map};

// Both main and PrintSummary build their names from this, behind a prefix such as "turbo/". A
// change made on one side alone would turn the table's entries into zeros.
std::string CaseName(Picture picture, Size size) {
    return std::string(jpeg_test::PictureName(picture)) + "/" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

// The path is built once per process, so the writer and the removal in main agree on it, and the
// process id keeps simultaneous runs apart.
std::string BenchFile() {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("dw_jpeg_bench_" + std::to_string(getpid()) + ".jpg"))
                                        .string();
    return path;
}

// The item count is what makes the library compute items_per_second, which CollectingReporter
// reads. One 1280 x 960 iteration counts 1,228,800 pixels; bytes is the size of a single encoded
// picture.
void SetPixelCounters(benchmark::State& state, Size size, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size.width) *
                            size.height);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Times encoding and file writing together, overwriting one file in each iteration. The picture is
// made before the loop and is not timed.
void WriteFileBenchmark(benchmark::State& state, Picture picture, Size size) {
    const auto pixels = jpeg_test::MakePicture(picture, size.width, size.height, 1);
    const std::string file = BenchFile();
    for (auto _ : state) {
        if (!WriteJpegFile(file, pixels.data(), size.width, size.height, kQuality)) {
            state.SkipWithError("WriteJpegFile failed");
            break;
        }
    }
    SetPixelCounters(state, size, std::filesystem::file_size(file));
}

void MemoryBenchmark(benchmark::State& state, Picture picture, Size size, jpeg::JpegKernel kernel) {
    // A skipped run is marked as an error, so the reporter leaves it out and the summary prints
    // 0.0 for it.
    if (!jpeg::IsJpegKernelSupported(kernel)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    const auto pixels = jpeg_test::MakePicture(picture, size.width, size.height, 1);
    // Kept outside the loop so that later iterations can reuse the memory already allocated.
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        jpeg::EncodeJpegWithKernel(kernel, pixels, size.width, size.height, kQuality, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetPixelCounters(state, size, out.size());
}

void TurboBenchmark(benchmark::State& state, Picture picture, Size size) {
    const auto pixels = jpeg_test::MakePicture(picture, size.width, size.height, 1);
    tjhandle handle = tjInitCompress();
    // The largest size a JPEG of these dimensions can take, which is what allows TJFLAG_NOREALLOC
    // below.
    unsigned long capacity = tjBufSize(size.width, size.height, TJSAMP_444);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    unsigned long bytes = 0;
    for (auto _ : state) {
        // The size is both input and output: on entry it states the buffer's capacity, on return
        // the JPEG's length. Without this reset the second iteration would announce a buffer only
        // as large as the first result.
        bytes = capacity;
        // The pitch of 0 means tightly packed rows, here three bytes times the width.
        if (tjCompress2(handle, pixels.data(), size.width, 0, size.height, TJPF_RGB, &buffer,
                        &bytes, TJSAMP_444, kQuality, TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    SetPixelCounters(state, size, bytes);
    tjFree(buffer);
    tjDestroy(handle);
}

// Keeps every run's megapixels per second for the summary table.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    // Called by the library as results come in. It stores pixels per second divided by a million
    // under the benchmark's name, then passes the runs on so that the usual console lines still
    // appear.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("items_per_second");
            if (!run.error_occurred && found != run.counters.end()) {
                rates[run.benchmark_name()] = found->second.value / 1e6;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

void PrintSummary(const std::map<std::string, double>& rates) {
    // A benchmark that was filtered out or skipped has no entry and counts as 0.0.
    const auto rate = [&](const std::string& name) {
        const auto found = rates.find(name);
        return found == rates.end() ? 0.0 : found->second;
    };
    std::printf("\nMegapixels per second, quality %d (ratio = ours / libjpeg-turbo)\n", kQuality);
    std::printf("%-20s %10s %10s %10s %10s %10s %8s %8s\n", "picture", "turbo", "file", "memory",
                "avx2", "sse2", "file/t", "mem/t");
    for (const Picture picture : kPictures) {
        for (const Size size : kSizes) {
            const std::string name = CaseName(picture, size);
            const double turbo = rate("turbo/" + name);
            const double file = rate("WriteJpegFile/" + name);
            const double memory = rate("EncodeJpeg/" + name);
            // A ratio above 1 means our writer is faster: 150 against 100 gives 1.50. Without a
            // turbo rate the ratio is printed as 0 instead of dividing by zero.
            std::printf("%-20s %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", name.c_str(),
                        turbo, file, memory, rate("avx2/" + name), rate("sse2/" + name),
                        turbo > 0 ? file / turbo : 0.0, turbo > 0 ? memory / turbo : 0.0);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    for (const Picture picture : kPictures) {
        for (const Size size : kSizes) {
            const std::string name = CaseName(picture, size);
            benchmark::RegisterBenchmark(("turbo/" + name).c_str(), TurboBenchmark, picture, size);
            benchmark::RegisterBenchmark(("WriteJpegFile/" + name).c_str(), WriteFileBenchmark,
                                         picture, size);
            // Runs with the kernel that SelectedJpegKernel returns at registration, whereas the
            // next two name theirs explicitly.
            benchmark::RegisterBenchmark(("EncodeJpeg/" + name).c_str(), MemoryBenchmark, picture,
                                         size, jpeg::SelectedJpegKernel());
            benchmark::RegisterBenchmark(("avx2/" + name).c_str(), MemoryBenchmark, picture, size,
                                         jpeg::JpegKernel::Avx2);
            benchmark::RegisterBenchmark(("sse2/" + name).c_str(), MemoryBenchmark, picture, size,
                                         jpeg::JpegKernel::Sse2);
        }
    }
    benchmark::Initialize(&argc, argv);
    // An unknown option ends the program before a benchmark has run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The result is ignored, as the file does not exist when a filter left out the file
    // benchmarks.
    std::remove(BenchFile().c_str());
    PrintSummary(reporter.rates);
    return 0;
}
