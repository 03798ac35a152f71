// Times decoding and saving a 6000 x 4000 picture, the size the command-line tool is meant for,
// beside peers measured in the same process on the same files:
//   qt      QImageReader, the reader the window toolkit offers (allocation limit lifted; it
//           yields the same 32-bit layout as ours);
//   opencv  cv::imread / cv::imwrite, what a batch script would use (3 bytes per pixel out);
//   floor   reading the file's bytes from the page cache in 1 MB blocks into one reused buffer,
//           without storing a pixel: every decoder of that file does at least this.
// The files live in the page cache after the first iteration, so every contestant reads from
// memory. Our save includes flushing the file to disk before it replaces the target (the peers
// do not flush); save_memory times our encoder alone, its blocks handed to a sink that drops them.
// After the table it prints the ratios peer time / our time, from medians when repeated.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <opencv2/imgcodecs.hpp>

#include "BmpCodec.h"
#include "ImageIntake.h"
#include "MedianReporter.h"

namespace {

using zorvane::Pixel;
using zorvane::Raster;
namespace files = zorvane::files;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

struct Fixture {
    QTemporaryDir dir;
    QString bmp24, bmp32, jpeg, out;
    Raster image;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        // A photo-like picture: smooth gradients plus sensor noise, so JPEG has real work.
        f.image = Raster::uninitialized(kWidth, kHeight);
        std::mt19937 rng(7);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const unsigned n = rng() & 15;
                f.image.at(x, y) = zorvane::makePixel((x * 255 / kWidth + n) & 0xFF,
                                                      (y * 255 / kHeight + n) & 0xFF,
                                                      ((x + y) / 40 + n) & 0xFF, 0xFF);
            }
        f.bmp24 = f.dir.filePath("photo24.bmp");
        f.bmp32 = f.dir.filePath("photo32.bmp");
        f.jpeg = f.dir.filePath("photo.jpg");
        f.out = f.dir.filePath("out.bmp");
        if (!files::SavePicFile(f.image, f.bmp24)) std::abort();
        QImage q(reinterpret_cast<const uchar*>(f.image.data()), kWidth, kHeight, kWidth * 4,
                 QImage::Format_RGB32);
        // A 32-bit top-down file, written by hand (Qt writes 24 bits for RGB32).
        {
            std::vector<std::uint8_t> header(54, 0);
            auto put32 = [&](int at, std::uint32_t v) {
                for (int i = 0; i < 4; ++i)
                    header[std::size_t(at + i)] = std::uint8_t(v >> (8 * i));
            };
            header[0] = 'B';
            header[1] = 'M';
            put32(2, 54 + std::uint32_t(kWidth) * kHeight * 4);
            put32(10, 54);
            put32(14, 40);
            put32(18, kWidth);
            put32(22, std::uint32_t(-kHeight));  // top-down
            put32(26, 1 | (32 << 16));
            QFile f32(f.bmp32);
            if (!f32.open(QIODevice::WriteOnly)) std::abort();
            f32.write(reinterpret_cast<const char*>(header.data()), 54);
            f32.write(reinterpret_cast<const char*>(f.image.data()), qint64(f.image.byteCount()));
        }
        if (!q.save(f.jpeg, "JPEG", 90)) std::abort();
        return f;
    }();
    return f;
}

const QString& pathOf(int kind) {
    Fixture& f = fixture();
    return kind == 0 ? f.bmp24 : kind == 1 ? f.bmp32 : f.jpeg;
}

void setLabel(benchmark::State& state, int kind) {
    state.SetLabel(kind == 0 ? "bmp24" : kind == 1 ? "bmp32" : "jpeg");
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void decode_ours(benchmark::State& state) {
    const QString& path = pathOf(int(state.range(0)));
    for (auto _ : state) {
        files::Intake r = files::decodeImageFile(path);
        if (r.status != files::IntakeStatus::Loaded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r.image->data());
    }
    setLabel(state, int(state.range(0)));
}

void decode_qt(benchmark::State& state) {
    const QString& path = pathOf(int(state.range(0)));
    for (auto _ : state) {
        QImageReader reader(path);
        reader.setAllocationLimit(0);
        QImage image = reader.read();
        if (image.isNull()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setLabel(state, int(state.range(0)));
}

void decode_opencv(benchmark::State& state) {
    const std::string path = QFile::encodeName(pathOf(int(state.range(0)))).toStdString();
    for (auto _ : state) {
        cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        if (m.empty()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m.data);
    }
    setLabel(state, int(state.range(0)));
}

void decode_floor(benchmark::State& state) {
    const QByteArray path = QFile::encodeName(pathOf(int(state.range(0))));
    std::vector<char> buffer(std::size_t(1) << 20);
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDONLY);
        std::size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += std::size_t(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    setLabel(state, int(state.range(0)));
}

void save_ours(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (!files::SavePicFile(f.image, f.out)) state.SkipWithError("save failed");
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void save_memory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::size_t total = 0;
        zorvane::files::bmp::writeBmp24(f.image, [&](const void* d, std::size_t n) {
            benchmark::DoNotOptimize(d);
            total += n;
            return true;
        });
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void save_qt(benchmark::State& state) {
    Fixture& f = fixture();
    const QImage q(reinterpret_cast<const uchar*>(f.image.data()), kWidth, kHeight, kWidth * 4,
                   QImage::Format_RGB32);
    for (auto _ : state) {
        QImageWriter writer(f.out, "bmp");
        if (!writer.write(q)) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

void save_opencv(benchmark::State& state) {
    Fixture& f = fixture();
    cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<Pixel*>(f.image.data()));
    const std::string path = QFile::encodeName(f.out).toStdString();
    for (auto _ : state)
        if (!cv::imwrite(path, bgra)) state.SkipWithError("save failed");
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

BENCHMARK(decode_ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_qt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_opencv)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_floor)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(save_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(save_memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(save_qt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(save_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();

using RatioReporter = zorvane::bench::MedianReporter;

void printRatios(const RatioReporter& rep) {
    std::printf("\nRatios (real time; medians where repeated), 6000x4000:\n");
    const char* kinds[] = {"bmp24", "bmp32", "jpeg"};
    for (int k = 0; k < 3; ++k) {
        const std::string arg = std::to_string(k);
        const double ours = rep.time("decode_ours/" + arg);
        const double qt = rep.time("decode_qt/" + arg);
        const double cv = rep.time("decode_opencv/" + arg);
        const double floor = rep.time("decode_floor/" + arg);
        if (ours <= 0) continue;
        std::printf(
            "  decode %-5s ours %7.1f ms   qt/ours %5.2f   opencv/ours %5.2f   "
            "ours/floor %5.2f\n",
            kinds[k], ours, qt > 0 ? qt / ours : 0, cv > 0 ? cv / ours : 0,
            floor > 0 ? ours / floor : 0);
    }
    const double ours = rep.time("save_ours");
    const double mem = rep.time("save_memory");
    const double qt = rep.time("save_qt");
    const double cv = rep.time("save_opencv");
    if (ours > 0)
        std::printf(
            "  save  bmp24 ours %7.1f ms (encoder alone %5.1f ms)   qt/ours %5.2f   "
            "opencv/ours %5.2f\n",
            ours, mem, qt > 0 ? qt / ours : 0, cv > 0 ? cv / ours : 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios(reporter);
    return 0;
}
