#include "core/json.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/screenshots.h"
#include "support/x11_desktop.h"
#include "support/zip_builder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace x11 = quillora::testing::x11;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

constexpr int START_UP_MS = 20000;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string model_archive() {
    const fs::path models = quillora::testing::test_models_dir();
    return quillora::testing::make_zip({{"onnx/model_q4.onnx", read_file(models / quillora::testing::TWO_OUTPUT_MODEL)},
                                        {"tokenizer.json", read_file(models / quillora::testing::TINY_TOKENIZER)}});
}

// The real program on the test run's display, as a user starts it the first
// time: a fresh HOME, and every address it would reach on this machine.
struct FirstStart {
    QTemporaryDir home;
    HttpTestServer server;
    QProcess program;

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const auto& [variable, path] :
             {std::pair{"QUILLORA_UPDATE_URL", "/update.json"}, std::pair{"QUILLORA_MODEL_URL", "/models.zip"},
              std::pair{"QUILLORA_VOSK_MODEL_URL", "/vosk.zip"}, std::pair{"QUILLORA_CRASH_URL", "/api/crashes"}}) {
            environment.insert(QString::fromLatin1(variable), QString::fromStdString(server.url(path)));
        }
        environment.insert(QStringLiteral("QUILLORA_API_KEY"), QString::fromLatin1(QByteArray("key").toBase64()));
        return environment;
    }

    void start() {
        program.setProcessEnvironment(environment());
        program.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
        program.waitForStarted();
    }

    std::size_t requests_for(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.target == path ? 1 : 0;
        return count;
    }

    // The program's window titled "Quillora", once it is on screen.
    std::optional<std::uint64_t> wait_for_window() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < START_UP_MS && program.state() == QProcess::Running) {
            if (auto window = x11::find_window(QStringLiteral("Quillora"), program.processId())) return window;
            QTest::qWait(100);
        }
        return std::nullopt;
    }

    // A window of the program of at most `largest` on each side that is not in `known`.
    std::optional<std::uint64_t> wait_for_new_window(const std::vector<std::uint64_t>& known, QSize largest) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < START_UP_MS && program.state() == QProcess::Running) {
            for (std::uint64_t window : x11::windows_of(program.processId())) {
                const std::optional<QRect> frame = x11::window_geometry(window);
                if (!frame || std::find(known.begin(), known.end(), window) != known.end()) continue;
                if (frame->width() <= largest.width() && frame->height() <= largest.height()) return window;
            }
            QTest::qWait(100);
        }
        return std::nullopt;
    }

    // What the program did, for a failure's message: whether it still runs
    // (or how it ended), its windows, and the end of what it wrote to
    // standard error.
    QByteArray describe() {
        QByteArray text;
        if (program.state() == QProcess::Running) {
            text += "still running; its windows:";
            for (std::uint64_t window : x11::windows_of(program.processId())) {
                const std::optional<QRect> frame = x11::window_geometry(window);
                text += ' ' + QByteArray::number(qulonglong(window), 16);
                if (frame) text += QStringLiteral(" (%1x%2)").arg(frame->width()).arg(frame->height()).toLatin1();
            }
        } else {
            text += program.exitStatus() == QProcess::NormalExit
                        ? "exited with status " + QByteArray::number(program.exitCode())
                        : QByteArray("crashed");
        }
        return text + "; standard error:\n" + program.readAllStandardError().right(4000);
    }

    bool ends_with_status_0(int limit_ms = 15000) {
        return program.waitForFinished(limit_ms) && program.exitStatus() == QProcess::NormalExit &&
               program.exitCode() == 0;
    }
};

bool mostly_dark(const QImage& picture) {
    int dark = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) dark += qGray(picture.pixel(x, y)) < 60 ? 1 : 0;
    }
    return dark > picture.width() * picture.height() / 2;
}

// A picture of what the user sees in `frame`, saved and checked: not blank,
// and mostly the program's dark background. A window is blank from the moment
// it is mapped until the program has drawn it, which on a loaded machine can
// take a good while, so the picture is taken once it is drawn.
void look_at(const QRect& frame, const QString& name) {
    QImage picture;
    const auto drawn = [&] {
        picture = x11::grab_screen(frame);
        return x11::distinct_colours(picture) > 3 && mostly_dark(picture);
    };
    // Drawn in time or not, the checks below say what the user would see.
    static_cast<void>(QTest::qWaitFor(drawn, START_UP_MS));
    quillora::testing::save_screenshot(picture, name);
    QVERIFY2(x11::distinct_colours(picture) > 3, "the window is blank");
    QVERIFY2(mostly_dark(picture), "the window is not drawn in the dark palette");
}

bool click(const QRect& frame, QPoint offset, int button) {
    const QPoint at = frame.topLeft() + offset;
    return x11::xdotool(
        {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", QString::number(button)});
}

}  // namespace

// The program as a whole, started as a user would start it.
class TestMain : public QObject {
    Q_OBJECT

private slots:
    void without_a_tray_its_window_shows_until_it_is_closed();
    void with_a_tray_its_item_opens_the_panel_and_its_menu_quits();
    void quitting_while_a_download_runs_exits_with_status_0();
    void without_a_display_it_exits_with_status_1_and_one_line();
    void a_missing_version_file_ends_start_up_with_status_1();
    void the_recogniser_child_mode_runs_before_anything_of_the_application();
    void a_start_up_failure_exits_with_status_1_and_posts_one_report();
    void start_up_loads_none_of_the_libraries_that_only_some_work_needs();
};

void TestMain::a_missing_version_file_ends_start_up_with_status_1() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess program;
    program.start(copy, {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(program.readAllStandardError().contains("version.json"));
}

void TestMain::the_recogniser_child_mode_runs_before_anything_of_the_application() {
    // Without version.json beside it, a normal start would end with status 1.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess program;
    // Started without the two channels the mode needs.
    program.start(copy, {QStringLiteral("--quillora-transcriber-child"), QStringLiteral("3"), QStringLiteral("4")});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(program.readAllStandardOutput().isEmpty());
    const QByteArray errors = program.readAllStandardError();
    QVERIFY(errors.contains("descriptors"));
    QVERIFY(!errors.contains("version.json"));
}

// A version that is not text fails the start-up's own reading of the file,
// while the crash report can still name it.
void TestMain::a_start_up_failure_exits_with_status_1_and_posts_one_report() {
    quillora::testing::HttpTestServer server;
    server.add(quillora::testing::ScriptedResponse{.status = 200, .path = "/api/crashes"});
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QFile version(dir.filePath(QStringLiteral("version.json")));
    QVERIFY(version.open(QIODevice::WriteOnly));
    version.write(R"({"version": 5})");
    version.close();

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLORA_CRASH_URL"), QString::fromStdString(server.url("/api/crashes")));
    environment.insert(QStringLiteral("QUILLORA_API_KEY"), QString::fromLatin1(QByteArray("start-up key").toBase64()));
    program.setProcessEnvironment(environment);
    program.start(copy, {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(program.readAllStandardError().contains("version"));

    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests.front().header("X-API-Key").value_or(""), std::string("start-up key"));
    const quillora::Json report = quillora::json::loads(requests.front().body);
    QCOMPARE(report["app_version"].get<std::string>(), std::string("5"));
    QCOMPARE(report["exception_type"].get<std::string>(), std::string("Error"));
    QVERIFY(report["exception_message"].get<std::string>().find("version") != std::string::npos);
}

// No tray under the bare Xvfb: the content starts in its window, shown;
// closing that window quits. The missing model comes once from its address.
void TestMain::without_a_tray_its_window_shows_until_it_is_closed() {
    QVERIFY(!x11::tray_present());
    FirstStart first;
    first.server.add(ScriptedResponse{.status = 200, .path = "/models.zip"}.send(model_archive()));
    first.start();
    const std::optional<std::uint64_t> window = first.wait_for_window();
    if (!window) QFAIL(("no window appeared: " + first.describe()).constData());
    const QRect frame = x11::window_geometry(*window).value();
    QVERIFY(frame.width() >= 480 && frame.height() >= 580);
    look_at(frame, QStringLiteral("first-start-window"));

    const fs::path model = fs::path(first.home.path().toStdString()) / "Library" / "Application Support" / "Quillora" /
                           "models" / "embeddinggemma-onnx" / "onnx" / "model_q4.onnx";
    QTRY_VERIFY_WITH_TIMEOUT(fs::is_regular_file(model), START_UP_MS);
    QTest::qWait(1000);
    QCOMPARE(first.program.state(), QProcess::Running);  // stays up
    QCOMPARE(first.requests_for("/models.zip"), std::size_t(1));

    QVERIFY(x11::request_close(*window));
    QVERIFY(first.ends_with_status_0());
    QCOMPARE(first.requests_for("/api/crashes"), std::size_t(0));
}

void TestMain::with_a_tray_its_item_opens_the_panel_and_its_menu_quits() {
    x11::Tray tray;
    QVERIFY(tray.wait_until_ready());
    FirstStart first;
    first.start();
    const std::optional<std::uint64_t> icon = first.wait_for_new_window({}, QSize(64, 64));
    if (!icon) QFAIL(("no tray item appeared: " + first.describe()).constData());
    const QRect icon_frame = x11::window_geometry(*icon).value();
    QVERIFY2(x11::wait_until_drawn(icon_frame), "the tray item is blank");
    quillora::testing::save_screenshot(x11::grab_screen(icon_frame.adjusted(-40, 0, 4, 0)),
                                       QStringLiteral("tray-item"));
    QVERIFY(!x11::find_window(QStringLiteral("Quillora"), first.program.processId()));  // nothing else shown

    QVERIFY(click(icon_frame, QPoint(icon_frame.width() / 2, icon_frame.height() / 2), 1));
    const std::optional<std::uint64_t> panel = first.wait_for_new_window({*icon}, QSize(480, 580));
    if (!panel) QFAIL(("the panel did not open: " + first.describe()).constData());
    const QRect panel_frame = x11::window_geometry(*panel).value();
    QCOMPARE(panel_frame.size(), QSize(480, 580));
    QCOMPARE(panel_frame.top(), icon_frame.bottom() + 1 + 4);
    look_at(panel_frame, QStringLiteral("first-start-panel"));

    QVERIFY(click(icon_frame, QPoint(icon_frame.width() / 2, icon_frame.height() / 2), 3));
    const std::optional<std::uint64_t> menu = first.wait_for_new_window({*icon, *panel}, QSize(400, 100));
    if (!menu) QFAIL(("the menu did not pop up: " + first.describe()).constData());
    const QRect menu_frame = x11::window_geometry(*menu).value();
    QVERIFY2(x11::wait_until_drawn(menu_frame), "the menu is blank");
    QVERIFY(click(menu_frame, QPoint(menu_frame.width() / 2, menu_frame.height() / 2), 1));
    QVERIFY(first.ends_with_status_0());
}

// A model download cannot be interrupted: quitting asks, waits a moment and
// ends the process cleanly all the same.
void TestMain::quitting_while_a_download_runs_exits_with_status_0() {
    FirstStart first;
    ScriptedResponse held{.status = 200, .path = "/models.zip"};
    held.stall_head = true;
    first.server.add(held.send(model_archive()));
    first.start();
    const std::optional<std::uint64_t> window = first.wait_for_window();
    if (!window) QFAIL(("no window appeared: " + first.describe()).constData());
    QTRY_COMPARE_WITH_TIMEOUT(first.requests_for("/models.zip"), std::size_t(1), START_UP_MS);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(x11::request_close(*window));
    QVERIFY(first.ends_with_status_0());
    QVERIFY(clock.elapsed() < 8000);
    const QByteArray errors = first.program.readAllStandardError();
    QVERIFY2(!errors.contains("QThread") && !errors.contains("terminate"), errors.constData());
    first.server.release_stalls();
}

void TestMain::without_a_display_it_exits_with_status_1_and_one_line() {
    FirstStart first;
    QProcessEnvironment environment = first.environment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    first.program.setProcessEnvironment(environment);
    first.program.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
    QVERIFY(first.program.waitForFinished(START_UP_MS));
    QCOMPARE(first.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.program.exitCode(), 1);
    const QByteArray errors = first.program.readAllStandardError();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY(errors.contains("display"));
    QCOMPARE(first.requests_for("/api/crashes"), std::size_t(0));
}

// The embedding runtime, the speech recogniser (and the numeric libraries
// beneath it) and the PDF reader are loaded when their work first runs: by
// the time the window shows (no model yet, its download refused) none is.
void TestMain::start_up_loads_none_of_the_libraries_that_only_some_work_needs() {
    FirstStart first;
    first.server.add(ScriptedResponse{.status = 404, .path = "/models.zip"});
    QProcessEnvironment environment = first.environment();
    environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    first.program.setProcessEnvironment(environment);
    first.program.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
    QVERIFY(first.program.waitForStarted());
    if (!first.wait_for_window()) QFAIL(("no window appeared: " + first.describe()).constData());
    QTest::qWait(500);
    first.program.kill();
    first.program.waitForFinished();
    const QString loads = QString::fromLocal8Bit(first.program.readAllStandardError());
    QVERIFY2(loads.contains(QStringLiteral("libQt6Widgets")), "the loader reported nothing");
    for (const char* library : {"libonnxruntime", "libpocketsphinx", "libsphinxbase", "libblas", "liblapack",
                                "libpoppler", "libquillora_pdf", "libvosk"}) {
        QVERIFY2(!loads.contains(QLatin1String(library)), library);
    }
}

QTEST_GUILESS_MAIN(TestMain)
#include "test_main.moc"
