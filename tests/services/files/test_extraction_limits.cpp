// Files that would take a careless reader gigabytes or minutes. Each fixture
// is generated here and read in a child process (this program run again with
// --child), whose peak memory is read back: every one ends as its own error
// or its proper text, within the memory bound.
#include "services/files/scanner.h"
#include "services/question/tools.h"

#include "core/error.h"
#include "core/text.h"
#include "support/child_process.h"
#include "support/office_files.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using quillora::testing::ChildRun;
using quillora::testing::HostileFile;

Q_DECLARE_METATYPE(HostileFile)

namespace {

constexpr std::size_t MEMORY_BOUND_KIB = 256 * 1024;
// Far above the bound: only there so that a regression fails the test
// instead of taking the machine's memory.
constexpr std::size_t CHILD_ADDRESS_SPACE = 6ULL * 1024 * 1024 * 1024;

// ------------------------------------------------------------------ child side

// Prints "ok", a line end and the result, or "error", a line end and the
// message. A failure that is not the program's own error is reported as such.
int run_child(const std::vector<std::string>& args) {
    const quillora::FileScanner scanner;
    try {
        std::string result;
        if (args.at(0) == "extract") {
            result = scanner.extract_text(args.at(1));
        } else if (args.at(0) == "read_file") {
            const quillora::ToolContext ctx{.folder_ids = {"folder"},
                                            .scanner = &scanner,
                                            .folder_paths = {args.at(1)},
                                            .folder_names = {"folder"}};
            result = quillora::_handle_read_file(quillora::Json{{"path", args.at(2)}}, ctx).output;
        } else if (args.at(0) == "scan") {
            for (const std::string& path : scanner.scan_directory(args.at(1))) result += path + "\n";
        }
        std::cout << "ok\n" << result;
    } catch (const quillora::Error& failure) {
        std::cout << "error\n" << failure.what();
    } catch (const std::exception& failure) {
        std::cout << "foreign error\n" << failure.what();
    }
    std::cout.flush();
    return 0;
}

// ------------------------------------------------------------------ test side

struct Outcome {
    std::string kind;  // "ok", "error" or "foreign error"
    std::string body;
    ChildRun run;
};

Outcome run_in_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {quillora::testing::own_executable(), "--child"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome;
    outcome.run = quillora::testing::run_measured(argv, CHILD_ADDRESS_SPACE);
    const std::size_t line_end = outcome.run.output.find('\n');
    outcome.kind = outcome.run.output.substr(0, line_end);
    outcome.body = line_end == std::string::npos ? std::string() : outcome.run.output.substr(line_end + 1);
    qInfo("peak memory %zu KiB, %.2f s", outcome.run.peak_rss_kib, outcome.run.seconds);
    return outcome;
}

void verify_within_bound(const Outcome& outcome) {
    QCOMPARE(outcome.run.exit_code, 0);
    QVERIFY2(outcome.run.peak_rss_kib <= MEMORY_BOUND_KIB,
             qPrintable(QString("peak memory %1 KiB").arg(outcome.run.peak_rss_kib)));
}

}  // namespace

class TestExtractionLimits : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void hostile_office_files_end_as_their_error_or_text_data() {
        QTest::addColumn<HostileFile>("file");
        for (const HostileFile& file : quillora::testing::hostile_office_files()) {
            QTest::newRow(file.name.c_str()) << file;
        }
    }
    void hostile_office_files_end_as_their_error_or_text() {
        QFETCH(HostileFile, file);
        const fs::path path = folder() / file.file_name;
        file.write(path);
        const Outcome outcome = run_in_child({"extract", path.string()});
        if (file.error.empty()) {
            QCOMPARE(QString::fromStdString(outcome.kind), QString("ok"));
            QCOMPARE(outcome.body, file.text);
        } else {
            QCOMPARE(QString::fromStdString(outcome.kind), QString("error"));
            QVERIFY2(outcome.body.find(file.error) != std::string::npos, outcome.body.c_str());
        }
        verify_within_bound(outcome);
    }

    void read_file_of_a_200_mb_text_converts_only_what_it_returns() {
        const fs::path path = folder() / "huge.log";
        quillora::testing::write_plain_text(path, 200'000'000);
        const std::string head = quillora::text::slice(read_head(path, 256 * 1024), 0, quillora::MAX_READ_CHARS);
        const Outcome outcome = run_in_child({"read_file", folder().string(), path.string()});
        QCOMPARE(QString::fromStdString(outcome.kind), QString("ok"));
        QCOMPARE(outcome.body, head + "\n\n" + quillora::TRUNCATION_NOTICE);
        verify_within_bound(outcome);
        fs::remove(path);
    }

    void a_long_ignore_file_keeps_exactly_the_unnamed_files() {
        const fs::path rules_folder = folder() / "ignored";
        const std::vector<std::string> kept = quillora::testing::write_ignored_folder(rules_folder, 200'000, 100);
        const Outcome outcome = run_in_child({"scan", rules_folder.string()});
        QCOMPARE(QString::fromStdString(outcome.kind), QString("ok"));
        QCOMPARE(sorted_lines(outcome.body), sorted(kept));
        verify_within_bound(outcome);
    }

    void a_large_workbook_extracts_whole() {
        const fs::path path = folder() / "orders.xlsx";
        const std::string expected = quillora::testing::write_large_workbook(path, 50'000, 10);
        const Outcome outcome = run_in_child({"extract", path.string()});
        QCOMPARE(QString::fromStdString(outcome.kind), QString("ok"));
        QCOMPARE(outcome.body.size(), expected.size());
        QVERIFY(outcome.body == expected);
        verify_within_bound(outcome);
    }

    void a_long_document_extracts_whole() {
        const fs::path path = folder() / "report.docx";
        const std::string expected = quillora::testing::write_long_document(path, 300);
        const Outcome outcome = run_in_child({"extract", path.string()});
        QCOMPARE(QString::fromStdString(outcome.kind), QString("ok"));
        QCOMPARE(outcome.body.size(), expected.size());
        QVERIFY(outcome.body == expected);
        verify_within_bound(outcome);
    }

private:
    fs::path folder() const { return fs::path(dir_.path().toStdString()); }

    static std::string read_head(const fs::path& path, std::size_t bytes) {
        std::ifstream file(path, std::ios::binary);
        std::string data(bytes, '\0');
        file.read(data.data(), static_cast<std::streamsize>(bytes));
        data.resize(static_cast<std::size_t>(file.gcount()));
        return data;
    }
    static std::vector<std::string> sorted(std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    static std::vector<std::string> sorted_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return sorted(lines);
    }

    QTemporaryDir dir_;
};

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child")
        return run_child(std::vector<std::string>(argv + 2, argv + argc));
    QCoreApplication app(argc, argv);
    TestExtractionLimits test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_extraction_limits.moc"
