// Paint time of the result window's image control: one frame at 1280 x 720 of a 6000 x 4000
// result, against the floor of copying one frame's bytes and the peers that scale the full
// image with smoothing on every paint. Wall-clock times: Qt's smooth scaling uses several threads.
#include <cstring>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>

#include "Imager.h"

namespace {

constexpr QSize kImage{6000, 4000};
constexpr QSize kFrame{1280, 720};

const QImage& bigResult() {
    static const QImage img = [] {
        QImage i(kImage, QImage::Format_RGB32);
        for (int y = 0; y < i.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(i.scanLine(y));
            for (int x = 0; x < i.width(); ++x) row[x] = qRgb(x * 7, y * 3, (x ^ y) & 0xFF);
        }
        return i;
    }();
    return img;
}

QImage frame() {
    QImage f(kFrame, QImage::Format_ARGB32_Premultiplied);
    f.fill(Qt::black);
    return f;
}

// A frame right after a new picture or a new size (the case while the window is being resized).
// The control keeps no stretched copy, so this is the same work as any repaint.
void BM_ImagerFrameAfterResize(benchmark::State& state) {
    zorvane::ui::Imager imager;
    imager.resize(kFrame);
    QImage target = frame();
    for (auto _ : state) {
        imager.setPicture(bigResult());
        imager.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_ImagerFrameAfterResize)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repaint at the same size (exposure, another window moved over it).
void BM_ImagerRepaint(benchmark::State& state) {
    zorvane::ui::Imager imager;
    imager.resize(kFrame);
    imager.setPicture(bigResult());
    QImage target = frame();
    imager.render(&target);
    for (auto _ : state) {
        imager.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_ImagerRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// A window stretched to 32767 x 32767 (the largest X11 allows) with 256 x 256 of it exposed:
// only that part is painted.
void BM_ImagerExposedPartOfAHugeWindow(benchmark::State& state) {
    zorvane::ui::Imager imager;
    imager.resize(32767, 32767);
    imager.setPicture(bigResult());
    QImage target(256, 256, QImage::Format_ARGB32_Premultiplied);
    const QRegion exposed(QRect(16000, 16000, 256, 256));
    for (auto _ : state) {
        imager.render(&target, QPoint(), exposed);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_ImagerExposedPartOfAHugeWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: copying one frame's bytes, the least any paint of a full frame costs.
void BM_FloorCopyOfAFrame(benchmark::State& state) {
    const QImage ready = frame();
    QImage target = frame();
    for (auto _ : state) {
        std::memcpy(target.bits(), ready.constBits(), size_t(ready.sizeInBytes()));
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_FloorCopyOfAFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: what a plain stretching control does, a smoothed scale of the whole image per paint.
void BM_PeerSmoothScaleEveryPaint(benchmark::State& state) {
    QImage target = frame();
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(QPoint(0, 0), kFrame), bigResult());
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_PeerSmoothScaleEveryPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: a smoothed scaled copy of the whole image made for every paint, then drawn.
void BM_PeerSmoothCopyEveryPaint(benchmark::State& state) {
    QImage target = frame();
    for (auto _ : state) {
        const QImage scaled =
            bigResult().scaled(kFrame, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter p(&target);
        p.drawImage(QPoint(0, 0), scaled);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_PeerSmoothCopyEveryPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bigResult();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
