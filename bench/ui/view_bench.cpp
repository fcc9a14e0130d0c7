// Paint time of the whole editor window (software renderer, one thread) at the design
// size and at 1.6 times it, after a second of the test riff so that meters and lights
// are live: a repaint of the whole window as the view's own changes ask for it (the
// controls' kept pictures in place), and the first paint after the window opens or
// changes size (every kept picture drawn anew). The reference beside each is a blit of
// a finished picture of the same size: the least any repaint of the whole window costs.
#include "tools/snapshot/EditorDriver.h"

#include <benchmark/benchmark.h>

namespace
{
// Asks every component to be drawn anew, its kept picture included.
void forgetPictures(juce::Component& c)
{
    c.repaint();
    for (auto* child : c.getChildren())
        forgetPictures(*child);
}

// Repaints the whole window; with firstPaint, every kept picture is drawn anew first.
void paintWholeWindow(benchmark::State& state, bool firstPaint)
{
    const int width = static_cast<int>(state.range(0));
    velvane::editor::Rig rig;
    rig.editor->setSize(width, width * VelvaneView::designHeight / VelvaneView::designWidth);
    velvane::editor::playRiff(rig, 1.0);
    juce::Image image(juce::Image::ARGB, rig.editor->getWidth(), rig.editor->getHeight(), true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        if (firstPaint)
            forgetPictures(*rig.editor);
        juce::Graphics g(image);
        rig.editor->paintEntireComponent(g, true);
        benchmark::DoNotOptimize(image.getPixelAt(1, 1));
    }
}

void blitWholeWindow(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    velvane::editor::Rig rig;
    rig.editor->setSize(width, width * VelvaneView::designHeight / VelvaneView::designWidth);
    const auto picture = velvane::editor::paint(*rig.editor);
    juce::Image image(juce::Image::ARGB, picture.getWidth(), picture.getHeight(), true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        juce::Graphics g(image);
        g.drawImageAt(picture, 0, 0);
        benchmark::DoNotOptimize(image.getPixelAt(1, 1));
    }
}
} // namespace

BENCHMARK_CAPTURE(paintWholeWindow, repaint, false)->Name("WholeView/paint")->Arg(1240)->Arg(1984)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paintWholeWindow, first, true)->Name("WholeView/firstPaint")->Arg(1240)->Arg(1984)->Unit(benchmark::kMillisecond);
BENCHMARK(blitWholeWindow)->Name("WholeView/blitReference")->Arg(1240)->Arg(1984)->Unit(benchmark::kMillisecond);
