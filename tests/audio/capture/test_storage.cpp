#include "audio/capture/storage.h"
#include "core/error.h"
#include "models/identifiers.h"
#include "support/temp_home.h"

#include <QTest>

#include <sys/stat.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

using quillora::audio::AudioStorage;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> floats_to_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Whether the file is a complete WAV file whose sizes cover all its samples.
bool is_valid_wav(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 44) return false;
    return std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0 &&
           u32_at(bytes, 40) == bytes.size() - 44 && u32_at(bytes, 4) == bytes.size() - 8;
}

std::vector<std::uint8_t> samples_of_size(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    return data;
}

}  // namespace

class TestStorage : public QObject {
    Q_OBJECT

private slots:
    void conversion_scales_clamps_and_truncates_data();
    void conversion_scales_clamps_and_truncates();
    void conversion_writes_native_order_bytes();
    void conversion_of_a_partial_float_is_an_error();
    void conversion_of_nothing_is_nothing();

    void start_then_stop_leaves_two_header_only_files();
    void header_fields_describe_16_bit_mono_48k_pcm();
    void one_append_is_a_complete_file_at_once();
    void one_second_in_any_buffers_gives_the_final_sizes_data();
    void one_second_in_any_buffers_gives_the_final_sizes();
    void every_append_leaves_a_valid_file_without_stop();
    void appends_after_stop_and_before_start_change_nothing();
    void a_second_recording_replaces_the_first();
    void stop_without_start_creates_no_file();
    void paths_name_files_in_the_session_folder_without_creating_them();
    void recordings_live_under_the_application_support_folder_privately();
    void session_ids_that_are_not_uuids_are_refused_data();
    void session_ids_that_are_not_uuids_are_refused();
    void a_file_in_place_of_the_folder_is_an_error();
    void a_link_in_place_of_a_recording_is_refused();
    void an_append_racing_stop_leaves_a_valid_file();
};

void TestStorage::conversion_scales_clamps_and_truncates_data() {
    QTest::addColumn<float>("input");
    QTest::addColumn<int>("expected");
    QTest::newRow("full scale") << 1.0f << 32767;
    QTest::newRow("negative full scale") << -1.0f << -32767;
    QTest::newRow("over full scale") << 1.5f << 32767;
    QTest::newRow("under negative full scale") << -1.5f << -32768;
    QTest::newRow("half") << 0.5f << 16383;
    QTest::newRow("negative half") << -0.5f << -16383;
    QTest::newRow("just under full scale truncates") << 0.99999f << 32766;
    QTest::newRow("single-precision 0.3") << 0.3f << 9830;
    QTest::newRow("zero") << 0.0f << 0;
    QTest::newRow("negative zero") << -0.0f << 0;
    QTest::newRow("tiny negative truncates toward zero") << -0.00001f << 0;
    QTest::newRow("NaN is loud") << std::numeric_limits<float>::quiet_NaN() << 32767;
    QTest::newRow("positive infinity") << std::numeric_limits<float>::infinity() << 32767;
    QTest::newRow("negative infinity") << -std::numeric_limits<float>::infinity() << -32768;
    QTest::newRow("just past negative full scale") << -1.00001f << -32767;
    QTest::newRow("reaches the 16-bit minimum") << -1.0001f << -32768;
}

void TestStorage::conversion_scales_clamps_and_truncates() {
    QFETCH(float, input);
    QFETCH(int, expected);
    const auto out = AudioStorage::convert_float32_to_int16(floats_to_bytes({input}));
    QCOMPARE(out.size(), 2u);
    std::int16_t sample;
    std::memcpy(&sample, out.data(), 2);
    QCOMPARE(static_cast<int>(sample), expected);
}

void TestStorage::conversion_writes_native_order_bytes() {
    const auto out = AudioStorage::convert_float32_to_int16(floats_to_bytes({1.0f, -1.0f, -1.5f, 0.5f}));
    const std::vector<std::uint8_t> expected{0xff, 0x7f, 0x01, 0x80, 0x00, 0x80, 0xff, 0x3f};
    QCOMPARE(out, expected);
}

void TestStorage::conversion_of_a_partial_float_is_an_error() {
    const std::vector<std::uint8_t> six(6, 0);
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, AudioStorage::convert_float32_to_int16(six));
}

void TestStorage::conversion_of_nothing_is_nothing() { QVERIFY(AudioStorage::convert_float32_to_int16({}).empty()); }

void TestStorage::start_then_stop_leaves_two_header_only_files() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    QCOMPARE(fs::file_size(storage.get_mic_path()), 0u);
    storage.stop();
    for (const fs::path& path : {storage.get_mic_path(), storage.get_system_path()}) {
        const auto bytes = read_file(path);
        QCOMPARE(bytes.size(), 44u);
        QCOMPARE(u32_at(bytes, 4), 36u);
        QCOMPARE(u32_at(bytes, 40), 0u);
    }
}

void TestStorage::header_fields_describe_16_bit_mono_48k_pcm() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    storage.write_system(samples_of_size(8));
    storage.stop();
    const auto bytes = read_file(storage.get_system_path());
    const std::vector<std::uint8_t> expected_header{
        'R', 'I', 'F',  'F',  44, 0, 0,    0,    'W',  'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,   0, 0, 1, 0,
        1,   0,   0x80, 0xbb, 0,  0, 0x00, 0x77, 0x01, 0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 8, 0, 0, 0};
    QCOMPARE(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected_header);
    const auto samples = samples_of_size(8);
    QVERIFY(std::equal(samples.begin(), samples.end(), bytes.begin() + 44));
}

void TestStorage::one_append_is_a_complete_file_at_once() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    storage.write_mic(samples_of_size(8192));
    auto bytes = read_file(storage.get_mic_path());
    QCOMPARE(bytes.size(), 8236u);
    QCOMPARE(u32_at(bytes, 4), 8228u);
    QCOMPARE(u32_at(bytes, 40), 8192u);
    storage.stop();
    QCOMPARE(read_file(storage.get_mic_path()), bytes);
    QCOMPARE(read_file(storage.get_system_path()).size(), 44u);
}

void TestStorage::one_second_in_any_buffers_gives_the_final_sizes_data() {
    QTest::addColumn<int>("buffer_bytes");
    QTest::newRow("one buffer") << 96000;
    QTest::newRow("4096-frame buffers") << 8192;
    QTest::newRow("odd-sized buffers") << 998;
    QTest::newRow("two-byte buffers") << 2;
}

void TestStorage::one_second_in_any_buffers_gives_the_final_sizes() {
    QFETCH(int, buffer_bytes);
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    const auto second = samples_of_size(96000);
    for (std::size_t offset = 0; offset < second.size(); offset += static_cast<std::size_t>(buffer_bytes)) {
        const std::size_t length =
            std::min<std::size_t>(static_cast<std::size_t>(buffer_bytes), second.size() - offset);
        storage.write_system(std::span(second).subspan(offset, length));
    }
    storage.stop();
    const auto bytes = read_file(storage.get_system_path());
    QCOMPARE(bytes.size(), 96044u);
    QCOMPARE(u32_at(bytes, 4), 96036u);
    QCOMPARE(u32_at(bytes, 40), 96000u);
    QVERIFY(std::equal(second.begin(), second.end(), bytes.begin() + 44));
}

void TestStorage::every_append_leaves_a_valid_file_without_stop() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    for (int i = 1; i <= 3; ++i) {
        storage.write_mic(samples_of_size(100));
        const auto bytes = read_file(storage.get_mic_path());
        QVERIFY(is_valid_wav(bytes));
        QCOMPARE(u32_at(bytes, 40), static_cast<std::uint32_t>(100 * i));
    }
}

void TestStorage::appends_after_stop_and_before_start_change_nothing() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.write_mic(samples_of_size(10));
    QVERIFY(!fs::exists(storage.get_mic_path()));
    storage.start();
    storage.write_mic(samples_of_size(10));
    storage.stop();
    const auto before = read_file(storage.get_mic_path());
    storage.write_mic(samples_of_size(10));
    storage.write_system(samples_of_size(10));
    storage.stop();
    QCOMPARE(read_file(storage.get_mic_path()), before);
    QCOMPARE(read_file(storage.get_system_path()).size(), 44u);
}

void TestStorage::a_second_recording_replaces_the_first() {
    QTemporaryDir base;
    const std::string id = quillora::generate_id();
    {
        AudioStorage first(id, fs::path(base.path().toStdString()));
        first.start();
        first.write_mic(samples_of_size(1000));
        first.write_system(samples_of_size(1000));
        first.stop();
    }
    AudioStorage second(id, fs::path(base.path().toStdString()));
    second.start();
    QCOMPARE(fs::file_size(second.get_mic_path()), 0u);
    QCOMPARE(fs::file_size(second.get_system_path()), 0u);
}

void TestStorage::stop_without_start_creates_no_file() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.stop();
    QVERIFY(fs::is_directory(storage.session_dir));
    QVERIFY(fs::is_empty(storage.session_dir));
}

void TestStorage::paths_name_files_in_the_session_folder_without_creating_them() {
    QTemporaryDir base;
    const std::string id = quillora::generate_id();
    AudioStorage storage(id, fs::path(base.path().toStdString()));
    QCOMPARE(storage.session_dir, fs::path(base.path().toStdString()) / id);
    QCOMPARE(storage.get_mic_path(), storage.session_dir / "mic.wav");
    QCOMPARE(storage.get_system_path(), storage.session_dir / "system.wav");
    QVERIFY(!fs::exists(storage.get_mic_path()));
    QVERIFY(fs::is_directory(storage.session_dir));
}

void TestStorage::recordings_live_under_the_application_support_folder_privately() {
    quillora::testing::TempHome home;
    const std::string id = quillora::generate_id();
    AudioStorage storage(id);
    const fs::path recordings = home.path() / "Library" / "Application Support" / "Quillora" / "recordings";
    QCOMPARE(storage.session_dir, recordings / id);
    QCOMPARE(mode_of(recordings), 0700u);
    QCOMPARE(mode_of(storage.session_dir), 0700u);
    storage.start();
    storage.write_mic(samples_of_size(4));
    storage.stop();
    QCOMPARE(mode_of(storage.get_mic_path()), 0600u);
    QCOMPARE(mode_of(storage.get_system_path()), 0600u);
}

void TestStorage::session_ids_that_are_not_uuids_are_refused_data() {
    QTest::addColumn<QString>("session_id");
    QTest::newRow("empty") << "";
    QTest::newRow("parent folder") << "..";
    QTest::newRow("path") << "../../etc";
    QTest::newRow("absolute") << "/tmp/x";
    QTest::newRow("uuid with a folder") << "a/" + QString::fromStdString(quillora::generate_id()).mid(2);
    QTest::newRow("uuid with a suffix") << QString::fromStdString(quillora::generate_id()) + "x";
    QTest::newRow("plain word") << "session";
}

void TestStorage::session_ids_that_are_not_uuids_are_refused() {
    QFETCH(QString, session_id);
    QTemporaryDir base;
    const fs::path base_dir(base.path().toStdString());
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, AudioStorage(session_id.toStdString(), base_dir));
    QVERIFY(fs::is_empty(base_dir));
}

void TestStorage::a_file_in_place_of_the_folder_is_an_error() {
    QTemporaryDir base;
    const std::string id = quillora::generate_id();
    std::ofstream(fs::path(base.path().toStdString()) / id) << "x";
    QVERIFY_THROWS_EXCEPTION(quillora::Error, AudioStorage(id, fs::path(base.path().toStdString())));
}

void TestStorage::a_link_in_place_of_a_recording_is_refused() {
    QTemporaryDir base;
    AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    const fs::path target = fs::path(base.path().toStdString()) / "elsewhere";
    std::ofstream(target) << "keep";
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, storage.get_mic_path());
    QVERIFY_THROWS_EXCEPTION(quillora::Error, storage.start());
    QCOMPARE(mode_of(target), 0644u);
    QCOMPARE(read_file(target).size(), 4u);
}

void TestStorage::an_append_racing_stop_leaves_a_valid_file() {
    for (int round = 0; round < 20; ++round) {
        QTemporaryDir base;
        AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
        storage.start();
        std::atomic<bool> go{false};
        std::atomic<int> appends{0};
        std::thread writer([&] {
            const auto buffer = samples_of_size(882);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                storage.write_system(buffer);
                ++appends;
            }
        });
        go = true;
        while (appends < 5 + round * 20) std::this_thread::yield();
        storage.stop();
        writer.join();
        const auto bytes = read_file(storage.get_system_path());
        QVERIFY(is_valid_wav(bytes));
        QCOMPARE((bytes.size() - 44) % 882, 0u);
        QVERIFY(bytes.size() > 44);
    }
}

QTEST_GUILESS_MAIN(TestStorage)
#include "test_storage.moc"
