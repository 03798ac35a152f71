// The cost of running the extraction from the main window, whose yield handles pending events
// after every row, against the same run with a host that does nothing (the engine alone).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "ExtractionRun.h"
#include "ImageIntake.h"
#include "MainForm.h"
#include "UiPrompts.h"

namespace {

constexpr int kW = 3000;
constexpr int kH = 2000;

// Builds both pictures in the constructor and saves them as BMP, which loses no pixel values, so
// both benchmarks load identical input from disk.
struct Inputs {
    QTemporaryDir dir;
    QString chara, back;
    Inputs() {
        QImage c(kW, kH, QImage::Format_RGB32), b(kW, kH, QImage::Format_RGB32);
        for (int y = 0; y < kH; ++y) {
            auto* cr = reinterpret_cast<QRgb*>(c.scanLine(y));
            auto* br = reinterpret_cast<QRgb*>(b.scanLine(y));
            for (int x = 0; x < kW; ++x) {
                br[x] = qRgb(x & 0xFF, y & 0xFF, (x + y) & 0xFF);
                // A centred disc of radius 2000 / 3 = 666 covers about 1.39 of the 6 million
                // pixels, roughly 23%. The squares sum to at most 3,250,000, well within int.
                const bool figure =
                    (x - kW / 2) * (x - kW / 2) + (y - kH / 2) * (y - kH / 2) < (kH / 3) * (kH / 3);
                // Outside the disc both pictures are equal to the bit, so their exclusive-or is
                // zero there.
                cr[x] = figure ? qRgb(200, (x * 3) & 0xFF, 40) : br[x];
            }
        }
        chara = dir.filePath("chara.bmp");
        back = dir.filePath("back.bmp");
        c.save(chara, "BMP");
        b.save(back, "BMP");
    }
};

Inputs& inputs() {
    // Built on the first call, which both benchmarks make before their timed loop. Being static,
    // it keeps the temporary directory and its files until the program exits.
    static Inputs in;
    return in;
}

// Answers at once without opening a dialog, so no prompt can stall the benchmark waiting for a
// user.
class SilentPrompts : public zorvane::ui::UiPrompts {
  public:
    void showError(QWidget*, const QString&, const QString&) override {}
    bool askYesNo(QWidget*, const QString&, const QString&) override { return false; }
    std::optional<QString> chooseFile(QWidget*, const zorvane::ui::FileDialogRequest&) override {
        return std::nullopt;
    }
};

class QuietHost : public zorvane::RunHost {
  public:
    // Same tolerance as the text typed into MixLimit below; change both together or the two
    // timings stop being comparable.
    std::string toleranceText() override { return "10"; }
    std::string mergeText() override { return ""; }
    bool samePart() override { return false; }
    void setProgress(std::string_view) override {}
    void showResult(std::shared_ptr<const zorvane::Raster> image, std::string_view) override {
        benchmark::DoNotOptimize(image.get());
    }
};

void BM_RunEngineAlone(benchmark::State& state) {
    zorvane::WorkImages images;
    images.Picture1.setPicture(zorvane::files::loadPicture(inputs().chara).image);
    images.Picture2.setPicture(zorvane::files::loadPicture(inputs().back).image);
    QuietHost host;
    // One untimed run first, so first-use costs stay out of the loop.
    zorvane::ExtractionRun(images, host);
    for (auto _ : state) zorvane::ExtractionRun(images, host);
}
BENCHMARK(BM_RunEngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunFromTheMainWindow(benchmark::State& state) {
    SilentPrompts prompts;
    // Declared after prompts, so the form is destroyed before the object it points to.
    zorvane::ui::MainForm form(&prompts);
    form.show();
    form.LoadCharactor(inputs().chara);
    form.LoadBack(inputs().back);
    form.findChild<QLineEdit*>("MixLimit")->setText("10");
    auto* run = form.findChild<QPushButton*>("DoPick");
    run->click();
    // click() emits its signal synchronously, so directly connected slots finish within the
    // iteration.
    for (auto _ : state) run->click();
}
BENCHMARK(BM_RunFromTheMainWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
