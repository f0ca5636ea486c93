#pragma once

// The main of a benchmark program that measures widgets: the offscreen
// platform unless the run names another (the paint benchmarks use Xvfb), one
// application for every benchmark of the run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QtGlobal>

namespace quillora::bench {

inline int run_widget_benchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace quillora::bench
