#include "audio/transcription/transcription.h"
#include "audio/transcription/vosk_transcriber.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"

#include <QTest>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>

using quillora::audio::VoskTranscriber;
using quillora::testing::bytes_of;
namespace fs = std::filesystem;
namespace vosk = quillora::audio::vosk;

namespace {

struct Result {
    std::string text;
    double confidence;
    bool is_final;
    bool operator==(const Result&) const = default;
};

// What the engine answers and what it was given.
struct EngineScript {
    std::deque<std::pair<bool, std::string>> answers;  // per accepted block: completed?, Result or PartialResult JSON
    std::string final_json = "{\"text\" : \"\"}";
    std::vector<std::vector<std::int16_t>> blocks;
    std::vector<std::string> model_paths;
    int recognizers_made = 0;
    bool words_on = false;
    bool load_fails = false;
    bool bind_fails = false;
};

class FakeRecognizer : public vosk::Recognizer {
public:
    explicit FakeRecognizer(std::shared_ptr<EngineScript> script, int number)
        : script_(std::move(script)), number_(number) {}
    void set_words(bool words) override { script_->words_on = words; }
    bool accept_waveform(std::span<const std::int16_t> samples) override {
        script_->blocks.emplace_back(samples.begin(), samples.end());
        if (script_->answers.empty()) {
            last_ = "{\"partial\" : \"\"}";
            return false;
        }
        auto [completed, json] = script_->answers.front();
        script_->answers.pop_front();
        last_ = json;
        return completed;
    }
    std::string result() override { return last_; }
    std::string partial_result() override { return last_; }
    std::string final_result() override {
        return number_ == script_->recognizers_made ? script_->final_json : "{\"text\" : \"of an earlier recogniser\"}";
    }

private:
    std::shared_ptr<EngineScript> script_;
    int number_;
    std::string last_;
};

class FakeModel : public vosk::Model {
public:
    explicit FakeModel(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    std::unique_ptr<vosk::Recognizer> make_recognizer(float sample_rate) override {
        if (sample_rate != 48000.0F) throw vosk::EngineError("unexpected rate");
        return std::make_unique<FakeRecognizer>(script_, ++script_->recognizers_made);
    }

private:
    std::shared_ptr<EngineScript> script_;
};

class FakeEngine : public vosk::Engine {
public:
    explicit FakeEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    std::unique_ptr<vosk::Model> load_model(const std::string& path) override {
        script_->model_paths.push_back(path);
        if (script_->load_fails) throw vosk::EngineError("no model");
        return std::make_unique<FakeModel>(script_);
    }

private:
    std::shared_ptr<EngineScript> script_;
};

struct Fixture {
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::vector<Result> results;
    VoskTranscriber transcriber{[script = script]() -> std::shared_ptr<vosk::Engine> {
        if (script->bind_fails) throw vosk::EngineError("cannot load libvosk");
        return std::make_shared<FakeEngine>(script);
    }};
    quillora::audio::ResultCallback callback() {
        return [this](const std::string& text, double confidence, bool is_final) {
            results.push_back({text, confidence, is_final});
        };
    }
    void feed(const std::vector<float>& samples) {
        const auto bytes = bytes_of(samples);
        transcriber.feed_audio(quillora::audio::AudioData(bytes.data(), bytes.size()));
    }
};

}  // namespace

Q_DECLARE_METATYPE(std::vector<float>)
Q_DECLARE_METATYPE(std::vector<std::int16_t>)

class TestVoskTranscriber : public QObject {
    Q_OBJECT

private slots:
    void model_dir_is_the_vosk_folder_under_the_models_folder();
    void buffers_before_start_and_after_stop_reach_neither_engine_nor_callback();
    void each_buffer_is_brought_to_a_fixed_peak_data();
    void each_buffer_is_brought_to_a_fixed_peak();
    void broken_buffers_fail_before_the_engine_data();
    void broken_buffers_fail_before_the_engine();
    void engine_answers_become_results_data();
    void engine_answers_become_results();
    void stop_reports_what_the_engine_still_holds_data();
    void stop_reports_what_the_engine_still_holds();
    void a_second_start_replaces_the_recogniser_and_loses_its_speech();
    void start_loads_the_model_from_the_model_dir_with_word_detail();
    void a_library_that_cannot_be_bound_fails_start_before_anything_changes();
    void libvosk_fails_cleanly_without_a_model_data();
    void libvosk_fails_cleanly_without_a_model();
    void availability_is_a_folder_at_the_model_path();
    void permission_is_granted_before_the_call_returns();
    void both_factories_build_a_new_offline_recogniser();
};

void TestVoskTranscriber::model_dir_is_the_vosk_folder_under_the_models_folder() {
    quillora::testing::TempHome home;
    QCOMPARE(quillora::audio::_model_dir(),
             (home.path() / "Library/Application Support/Quillora/models/vosk-model-small-en-us-0.15").string());
    QVERIFY(!fs::exists(home.path() / "Library"));
}

void TestVoskTranscriber::buffers_before_start_and_after_stop_reach_neither_engine_nor_callback() {
    Fixture f;
    f.script->answers = {{true, "{\"text\" : \"early\"}"}};
    f.feed({0.5F, 0.25F});
    QVERIFY(f.script->blocks.empty());
    f.transcriber.start(f.callback());
    f.transcriber.stop();
    f.feed({0.5F, 0.25F});
    QVERIFY(f.script->blocks.empty());
    QVERIFY(f.results.empty());
}

void TestVoskTranscriber::each_buffer_is_brought_to_a_fixed_peak_data() {
    QTest::addColumn<std::vector<float>>("samples");
    QTest::addColumn<std::vector<std::int16_t>>("expected");
    QTest::newRow("peak 0.005 keeps gain 1") << std::vector<float>{0.005F} << std::vector<std::int16_t>{163};
    QTest::newRow("peak 0.00501 gets gain 30")
        << std::vector<float>{0.00501F}
        << std::vector<std::int16_t>{static_cast<std::int16_t>(0.00501F * 30.0 * 32767)};
    QTest::newRow("peak 0.01 gets gain 30")
        << std::vector<float>{0.01F, -0.01F, 0.005F} << std::vector<std::int16_t>{9830, -9830, 4915};
    QTest::newRow("peak 0.5 gets gain 1.8")
        << std::vector<float>{0.5F, -0.5F, 0.25F} << std::vector<std::int16_t>{29490, -29490, 14745};
    QTest::newRow("peak 2.0 gets gain 0.45")
        << std::vector<float>{2.0F, 1.0F} << std::vector<std::int16_t>{29490, 14745};
    QTest::newRow("peak 1.0 gets gain 0.9") << std::vector<float>{1.0F} << std::vector<std::int16_t>{29490};
    QTest::newRow("zeros stay zeros") << std::vector<float>{0.0F, 0.0F} << std::vector<std::int16_t>{0, 0};
    QTest::newRow("empty buffer") << std::vector<float>{} << std::vector<std::int16_t>{};
}

void TestVoskTranscriber::each_buffer_is_brought_to_a_fixed_peak() {
    QFETCH(std::vector<float>, samples);
    QFETCH(std::vector<std::int16_t>, expected);
    Fixture f;
    f.transcriber.start(f.callback());
    f.feed(samples);
    QCOMPARE(f.script->blocks.size(), std::size_t{1});
    QCOMPARE(f.script->blocks[0], expected);
}

void TestVoskTranscriber::broken_buffers_fail_before_the_engine_data() {
    QTest::addColumn<std::vector<std::uint8_t>>("bytes");
    QTest::newRow("six bytes") << std::vector<std::uint8_t>(6, 0);
    QTest::newRow("NaN") << bytes_of({0.1F, std::numeric_limits<float>::quiet_NaN()});
    QTest::newRow("infinity") << bytes_of({0.1F, std::numeric_limits<float>::infinity()});
    QTest::newRow("minus infinity") << bytes_of({-std::numeric_limits<float>::infinity()});
}

void TestVoskTranscriber::broken_buffers_fail_before_the_engine() {
    QFETCH(std::vector<std::uint8_t>, bytes);
    Fixture f;
    f.transcriber.start(f.callback());
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError,
                             f.transcriber.feed_audio(quillora::audio::AudioData(bytes.data(), bytes.size())));
    QVERIFY(f.script->blocks.empty());
    // The recogniser is still there for the next buffer.
    f.feed({0.1F});
    QCOMPARE(f.script->blocks.size(), std::size_t{1});
}

void TestVoskTranscriber::engine_answers_become_results_data() {
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<bool>("is_final");
    QTest::newRow("completed utterance") << true << "{\"text\" : \"hello there\"}" << 1 << "hello there" << 0.9 << true;
    QTest::newRow("completed with empty text reports nothing, not even a partial")
        << true << "{\"text\" : \"\"}" << 0 << "" << 0.0 << false;
    QTest::newRow("partial hypothesis") << false << "{\"partial\" : \"hel\"}" << 1 << "hel" << 0.5 << false;
    QTest::newRow("empty partial") << false << "{\"partial\" : \"\"}" << 0 << "" << 0.0 << false;
    QTest::newRow("untrimmed text") << true << "{\"text\" : \" spaced \"}" << 1 << " spaced " << 0.9 << true;
    QTest::newRow("answer without its key") << true << "{\"other\" : \"x\"}" << 0 << "" << 0.0 << false;
}

void TestVoskTranscriber::engine_answers_become_results() {
    QFETCH(bool, completed);
    QFETCH(QString, json);
    QFETCH(int, calls);
    QFETCH(QString, text);
    QFETCH(double, confidence);
    QFETCH(bool, is_final);
    Fixture f;
    f.script->answers = {{completed, json.toStdString()}};
    f.transcriber.start(f.callback());
    f.feed({0.2F, -0.1F});
    QCOMPARE(static_cast<int>(f.results.size()), calls);
    if (calls == 1) QCOMPARE(f.results[0], (Result{text.toStdString(), confidence, is_final}));
}

void TestVoskTranscriber::stop_reports_what_the_engine_still_holds_data() {
    QTest::addColumn<QString>("final_json");
    QTest::addColumn<bool>("reported");
    QTest::newRow("held speech") << "{\"text\" : \"last words\"}" << true;
    QTest::newRow("nothing held") << "{\"text\" : \"\"}" << false;
}

void TestVoskTranscriber::stop_reports_what_the_engine_still_holds() {
    QFETCH(QString, final_json);
    QFETCH(bool, reported);
    Fixture f;
    f.script->final_json = final_json.toStdString();
    f.transcriber.start(f.callback());
    f.transcriber.stop();
    if (reported) {
        QCOMPARE(f.results, (std::vector<Result>{{"last words", 0.9, true}}));
    } else {
        QVERIFY(f.results.empty());
    }
    // A second stop, on an idle instance, reports nothing.
    f.transcriber.stop();
    QCOMPARE(f.results.size(), std::size_t{reported ? 1U : 0U});
}

void TestVoskTranscriber::a_second_start_replaces_the_recogniser_and_loses_its_speech() {
    Fixture f;
    f.script->answers = {{false, "{\"partial\" : \"same\"}"}, {false, "{\"partial\" : \"same\"}"}};
    f.transcriber.start(f.callback());
    f.feed({0.1F});
    f.feed({0.1F});
    // Repeated partials are not suppressed.
    QCOMPARE(f.results, (std::vector<Result>{{"same", 0.5, false}, {"same", 0.5, false}}));
    std::vector<Result> second;
    f.transcriber.start([&](const std::string& text, double confidence, bool is_final) {
        second.push_back({text, confidence, is_final});
    });
    QCOMPARE(f.script->recognizers_made, 2);
    f.script->final_json = "{\"text\" : \"of the second\"}";
    f.transcriber.stop();
    QCOMPARE(second, (std::vector<Result>{{"of the second", 0.9, true}}));
    QCOMPARE(f.results.size(), std::size_t{2});
}

void TestVoskTranscriber::start_loads_the_model_from_the_model_dir_with_word_detail() {
    quillora::testing::TempHome home;
    Fixture f;
    f.transcriber.start(f.callback());
    QCOMPARE(f.script->model_paths, std::vector<std::string>{quillora::audio::_model_dir()});
    QVERIFY(f.script->words_on);
    f.transcriber.stop();
    // Nothing is cached: the next start loads the model again.
    f.transcriber.start(f.callback());
    QCOMPARE(f.script->model_paths.size(), std::size_t{2});
}

void TestVoskTranscriber::a_library_that_cannot_be_bound_fails_start_before_anything_changes() {
    Fixture f;
    f.script->bind_fails = true;
    QVERIFY_THROWS_EXCEPTION(vosk::EngineError, f.transcriber.start(f.callback()));
    QVERIFY(f.script->model_paths.empty());
    f.feed({0.1F});
    QVERIFY(f.script->blocks.empty());
}

void TestVoskTranscriber::libvosk_fails_cleanly_without_a_model_data() {
    QTest::addColumn<bool>("make_empty_folder");
    QTest::newRow("missing folder") << false;
    QTest::newRow("empty folder") << true;
}

void TestVoskTranscriber::libvosk_fails_cleanly_without_a_model() {
    QFETCH(bool, make_empty_folder);
    quillora::testing::TempHome home;
    if (make_empty_folder) fs::create_directories(quillora::audio::_model_dir());
    VoskTranscriber transcriber;
    QCOMPARE(transcriber.is_available(), make_empty_folder);
    int calls = 0;
    QVERIFY_THROWS_EXCEPTION(vosk::EngineError, transcriber.start([&](const std::string&, double, bool) { ++calls; }));
    const auto bytes = bytes_of({0.3F, -0.3F});
    transcriber.feed_audio(quillora::audio::AudioData(bytes.data(), bytes.size()));
    transcriber.stop();
    QCOMPARE(calls, 0);
}

void TestVoskTranscriber::availability_is_a_folder_at_the_model_path() {
    quillora::testing::TempHome home;
    VoskTranscriber transcriber;
    QVERIFY(!transcriber.is_available());
    const fs::path dir = quillora::audio::_model_dir();
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "not a folder";
    QVERIFY(!transcriber.is_available());
    fs::remove(dir);
    fs::create_directories(dir);
    QVERIFY(transcriber.is_available());
}

void TestVoskTranscriber::permission_is_granted_before_the_call_returns() {
    VoskTranscriber transcriber;
    std::optional<bool> granted;
    transcriber.request_permission([&](bool answer) { granted = answer; });
    QCOMPARE(granted, std::optional<bool>(true));
}

void TestVoskTranscriber::both_factories_build_a_new_offline_recogniser() {
    const auto first = quillora::audio::create_transcriber();
    const auto second = quillora::audio::create_transcriber();
    const auto child = quillora::audio::create_subprocess_transcriber();
    QVERIFY(first != second);
    QVERIFY(dynamic_cast<VoskTranscriber*>(first.get()) != nullptr);
    QVERIFY(dynamic_cast<VoskTranscriber*>(second.get()) != nullptr);
    QVERIFY(dynamic_cast<VoskTranscriber*>(child.get()) != nullptr);
}

QTEST_GUILESS_MAIN(TestVoskTranscriber)
#include "test_vosk_transcriber.moc"
