#include "services/embeddings/tokenizer/tokenizer.h"

#include "core/error.h"
#include "core/json.h"
#include "support/reference_tokenizer.h"
#include "support/tokenizer_corpus.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

using quillora::Json;
using quillora::tokenizer::Direction;
using quillora::tokenizer::Encoding;
using quillora::tokenizer::PaddingParams;
using quillora::tokenizer::Tokenizer;
using quillora::tokenizer::TruncationParams;
using quillora::tokenizer::TruncationStrategy;
namespace testing = quillora::testing;

Q_DECLARE_METATYPE(std::string)

namespace {

constexpr std::uint32_t gemma_bos = 2;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

Direction direction_of(const Json& options) {
    return options.value("direction", std::string("Right")) == "Left" ? Direction::Left : Direction::Right;
}

// The Node binding's option objects, as our settings.
void apply_settings(Tokenizer& tokenizer, const Json& padding, const Json& truncation) {
    if (!padding.is_null()) {
        PaddingParams params{.direction = direction_of(padding),
                             .pad_id = padding.value("padId", 0u),
                             .pad_type_id = padding.value("padTypeId", 0u),
                             .pad_token = padding.value("padToken", std::string("[PAD]"))};
        if (padding.contains("maxLength")) params.fixed_length = padding["maxLength"].get<std::size_t>();
        if (padding.contains("padToMultipleOf"))
            params.pad_to_multiple_of = padding["padToMultipleOf"].get<std::size_t>();
        tokenizer.enable_padding(params);
    }
    if (!truncation.is_null()) {
        tokenizer.enable_truncation({.max_length = truncation["maxLength"].get<std::size_t>(),
                                     .strategy = TruncationStrategy::LongestFirst,
                                     .stride = truncation.value("stride", 0u),
                                     .direction = direction_of(truncation)});
    }
}

std::string describe(const std::vector<std::uint32_t>& ids, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < ids.size() && i < from + 12; ++i) out += std::to_string(ids[i]) + " ";
    return out;
}

std::string first_difference(const std::vector<std::uint32_t>& ours, const std::vector<std::uint32_t>& theirs) {
    std::size_t i = 0;
    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
    return "lengths " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size()) +
           ", first difference at " + std::to_string(i) + ": ours [" + describe(ours, i) + "] reference [" +
           describe(theirs, i) + "]";
}

// Texts strung together from fragments that stress the edges between
// components: white space of several kinds, marks, scripts, emoji sequences
// and pieces of special tokens. The seed is fixed, so a failure repeats.
std::vector<std::string> random_texts(std::size_t count) {
    static const std::vector<std::string> fragments = {" ",
                                                       "  ",
                                                       "\t",
                                                       "\n",
                                                       "\r\n",
                                                       "\xc2\xa0",
                                                       "\xe3\x80\x80",
                                                       "a",
                                                       "The",
                                                       "hello",
                                                       "WORLD",
                                                       "fox",
                                                       "caf\xc3\xa9",
                                                       "e\xcc\x81",
                                                       "\xcc\x88",
                                                       "\xe6\x97\xa5\xe6\x9c\xac",
                                                       "\xed\x95\x9c",
                                                       "\xd9\x85\xd8\xb1",
                                                       "\xf0\x9f\x98\x80",
                                                       "\xe2\x80\x8d",
                                                       "\xf0\x9f\x8f\xbd",
                                                       "\xef\xb8\x8f",
                                                       "123",
                                                       "4",
                                                       "3.5",
                                                       ",",
                                                       ".",
                                                       "!?",
                                                       "'s",
                                                       "'t",
                                                       "-",
                                                       "_",
                                                       "(",
                                                       ")",
                                                       "<",
                                                       ">",
                                                       "bos",
                                                       "<bos>",
                                                       "<eos>",
                                                       "<s>",
                                                       "</s>",
                                                       "[CLS]",
                                                       "[SEP]",
                                                       "<mask>",
                                                       "<mark>",
                                                       "[",
                                                       "]",
                                                       "\xe2\x96\x81",
                                                       "\xef\xbc\xa1",
                                                       "\xef\xac\x81",
                                                       "\xc4\xb0",
                                                       "\xce\xa3",
                                                       "\x07",
                                                       "\xef\xbb\xbf",
                                                       "internationalization",
                                                       "tok",
                                                       "##",
                                                       "</w>",
                                                       "\xc3\x9f",
                                                       "\xe0\xb0\xbc",
                                                       "\xe1\xb7\xba",
                                                       "\xf0\x96\xbd\xb5",
                                                       "\xe0\xa3\x94",
                                                       "\xe2\xb9\x83",
                                                       "\xe0\xa2\x90",
                                                       "\xcc\xa3",
                                                       "\xcd\x98"};
    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) text += fragments[pick(random)];
        texts.push_back(std::move(text));
    }
    return texts;
}

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// Whether `path` is still the very file `before` described.
bool same_file(const fs::path& path, const struct stat& before) {
    const struct stat now = stat_of(path);
    return now.st_ino == before.st_ino && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The two tokens of the vocabulary whose ids are `first` and `first` + 1
// trade ids: a definition of the same size that encodes differently.
std::string with_two_ids_swapped(const std::string& definition, std::uint32_t first) {
    Json json = quillora::json::loads(definition);
    Json& vocab = json["model"]["vocab"];
    std::string a, b;
    for (const auto& [token, id] : vocab.items()) {
        if (id == first) a = token;
        if (id == first + 1) b = token;
    }
    vocab[a] = first + 1;
    vocab[b] = first;
    return quillora::json::dumps(json);
}

}  // namespace

class TestTokenizer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void encodings_match_the_reference_library_data();
    void encodings_match_the_reference_library();
    void random_texts_match_the_reference_library_data();
    void random_texts_match_the_reference_library();
    void truncation_keeps_the_prefix_and_leaves_room_for_special_tokens();
    void padding_extends_ids_and_masks_without_attention();
    void padding_and_truncation_of_the_definition_apply_data();
    void padding_and_truncation_of_the_definition_apply();
    void unsupported_components_are_refused_at_load_data();
    void unsupported_components_are_refused_at_load();
    void malformed_definitions_fail_with_a_message();
    void concurrent_encodes_match_sequential_encodes();
    void a_compact_form_encodes_exactly_as_its_definition_data();
    void a_compact_form_encodes_exactly_as_its_definition();
    void a_stale_or_damaged_compact_form_is_made_again_data();
    void a_stale_or_damaged_compact_form_is_made_again();
    void a_compact_form_that_cannot_be_written_is_no_failure();

private:
    // Every text of the corpus and of the random texts encodes alike, with
    // and without special tokens, under the embedder's padding and truncation.
    void compare_tokenizers(Tokenizer& ours, Tokenizer& expected);
    void compare_with_reference(const std::filesystem::path& definition, const std::vector<std::string>& texts,
                                const Json& padding, const Json& truncation, bool add_special_tokens);

    QTemporaryDir definitions_;
    std::vector<std::string> small_definitions_;
    std::optional<Tokenizer> gemma_;
};

void TestTokenizer::compare_with_reference(const std::filesystem::path& definition,
                                           const std::vector<std::string>& texts, const Json& padding,
                                           const Json& truncation, bool add_special_tokens) {
    const testing::ReferenceResult reference =
        testing::encode_with_reference({.definition = definition,
                                        .texts = texts,
                                        .padding = padding,
                                        .truncation = truncation,
                                        .add_special_tokens = add_special_tokens});
    Tokenizer tokenizer = Tokenizer::from_file(definition);
    apply_settings(tokenizer, padding, truncation);
    QCOMPARE(reference.ids.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Encoding encoding = tokenizer.encode(texts[i], add_special_tokens);
        const std::string where =
            "text " + std::to_string(i) + " (" + quillora::json::dumps(texts[i]).substr(0, 200) + "): ";
        QVERIFY2(encoding.ids == reference.ids[i], (where + first_difference(encoding.ids, reference.ids[i])).c_str());
        QVERIFY2(encoding.attention_mask == reference.attention_mask[i],
                 (where + "attention mask " + first_difference(encoding.attention_mask, reference.attention_mask[i]))
                     .c_str());
    }
}

void TestTokenizer::initTestCase() {
    QVERIFY(definitions_.isValid());
    small_definitions_ = testing::build_reference_definitions(definitions_.path().toStdString());
    for (const char* expected :
         {"wordpiece", "unigram", "wordlevel", "bytelevel_bpe", "bpe_subword", "bpe_byte_fallback"}) {
        QVERIFY2(std::find(small_definitions_.begin(), small_definitions_.end(), expected) != small_definitions_.end(),
                 expected);
    }
    gemma_.emplace(Tokenizer::from_file(testing::gemma3_definition()));
}

void TestTokenizer::encodings_match_the_reference_library_data() {
    QTest::addColumn<QString>("definition");
    QTest::addColumn<QString>("padding");
    QTest::addColumn<QString>("truncation");
    QTest::addColumn<bool>("add_special_tokens");
    const QString gemma = QString::fromStdString(testing::gemma3_definition().string());
    QTest::newRow("gemma3 with the embedder's settings") << gemma << R"({"padId": 0, "padToken": "<pad>"})"
                                                         << R"({"maxLength": 2048})" << true;
    QTest::newRow("gemma3 cut on the left") << gemma << "null"
                                            << R"({"maxLength": 64, "direction": "Left"})" << true;
    QTest::newRow("gemma3 padded to a fixed length") << gemma << R"({"maxLength": 40, "padId": 0, "padToken": "<pad>"})"
                                                     << R"({"maxLength": 40})" << true;
    QTest::newRow("gemma3 padded on the left to a multiple")
        << gemma << R"({"padToMultipleOf": 16, "direction": "Left", "padId": 0, "padToken": "<pad>"})"
        << "null" << true;
    QTest::newRow("gemma3 without special tokens") << gemma << "null"
                                                   << R"({"maxLength": 100})" << false;
    for (const std::string& name : small_definitions_) {
        const QString path = definitions_.filePath(QString::fromStdString(name + ".json"));
        QTest::newRow((name + " cut at 128").c_str()) << path << "null"
                                                      << R"({"maxLength": 128})" << true;
        QTest::newRow((name + " whole").c_str()) << path << "null"
                                                 << "null" << true;
    }
    const QString wordpiece = definitions_.filePath("wordpiece.json");
    QTest::newRow("wordpiece padded to a multiple of 8")
        << wordpiece << R"({"padToMultipleOf": 8, "padId": 3, "padToken": "[PAD]"})"
        << "null" << true;
}

void TestTokenizer::encodings_match_the_reference_library() {
    QFETCH(QString, definition);
    QFETCH(QString, padding);
    QFETCH(QString, truncation);
    QFETCH(bool, add_special_tokens);
    compare_with_reference(definition.toStdString(), testing::tokenizer_corpus(),
                           quillora::json::loads(padding.toStdString()),
                           quillora::json::loads(truncation.toStdString()), add_special_tokens);
}

void TestTokenizer::random_texts_match_the_reference_library_data() {
    QTest::addColumn<QString>("definition");
    QTest::newRow("gemma3") << QString::fromStdString(testing::gemma3_definition().string());
    for (const std::string& name : small_definitions_) {
        QTest::newRow(name.c_str()) << definitions_.filePath(QString::fromStdString(name + ".json"));
    }
}

void TestTokenizer::random_texts_match_the_reference_library() {
    QFETCH(QString, definition);
    compare_with_reference(definition.toStdString(), random_texts(250), Json(), Json(), true);
}

void TestTokenizer::truncation_keeps_the_prefix_and_leaves_room_for_special_tokens() {
    const std::vector<std::string> corpus = testing::tokenizer_corpus();
    const auto paragraphs = std::find_if(corpus.begin(), corpus.end(),
                                         [](const std::string& text) { return text.rfind("The committee", 0) == 0; });
    QVERIFY(paragraphs != corpus.end());
    const std::string long_text = *paragraphs;
    const Encoding whole = gemma_->encode(long_text, false);
    QVERIFY2(whole.size() > 2500, std::to_string(whole.size()).c_str());

    Tokenizer truncating = Tokenizer::from_file(testing::gemma3_definition());
    truncating.enable_truncation({.max_length = 2048});
    const Encoding cut = truncating.encode(long_text);
    QCOMPARE(cut.size(), std::size_t{2048});
    QCOMPARE(cut.ids.front(), gemma_bos);
    QVERIFY(std::equal(cut.ids.begin() + 1, cut.ids.end(), whole.ids.begin()));

    const Encoding short_text = truncating.encode("Hello world");
    QCOMPARE(short_text.ids, (std::vector<std::uint32_t>{gemma_bos, 9259, 1902}));
}

void TestTokenizer::padding_extends_ids_and_masks_without_attention() {
    Tokenizer tokenizer = Tokenizer::from_file(testing::gemma3_definition());
    tokenizer.enable_padding({.fixed_length = 6, .pad_id = 0, .pad_token = "<pad>"});
    const Encoding encoding = tokenizer.encode("Hello world");
    QCOMPARE(encoding.ids, (std::vector<std::uint32_t>{gemma_bos, 9259, 1902, 0, 0, 0}));
    QCOMPARE(encoding.attention_mask, (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0}));
}

void TestTokenizer::padding_and_truncation_of_the_definition_apply_data() {
    QTest::addColumn<QString>("definition");
    QTest::addColumn<QString>("padding");
    QTest::addColumn<QString>("truncation");
    QTest::newRow("fixed padding on the left, cut on the right")
        << "wordpiece"
        << R"({"strategy": {"Fixed": 24}, "direction": "Left", "pad_to_multiple_of": null, "pad_id": 3, "pad_type_id": 1, "pad_token": "[PAD]"})"
        << R"({"direction": "Right", "max_length": 24, "strategy": "LongestFirst", "stride": 0})";
    QTest::newRow("longest padding to a multiple, cut on the left")
        << "unigram"
        << R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 8, "pad_id": 0, "pad_type_id": 0, "pad_token": "<unk>"})"
        << R"({"direction": "Left", "max_length": 30, "strategy": "OnlyFirst", "stride": 2})";
}

void TestTokenizer::padding_and_truncation_of_the_definition_apply() {
    QFETCH(QString, definition);
    QFETCH(QString, padding);
    QFETCH(QString, truncation);
    Json json = quillora::json::loads(read_text(definitions_.filePath(definition + ".json").toStdString()));
    json["padding"] = quillora::json::loads(padding.toStdString());
    json["truncation"] = quillora::json::loads(truncation.toStdString());
    const std::filesystem::path path = definitions_.filePath(definition + "_with_settings.json").toStdString();
    std::ofstream(path) << quillora::json::dumps(json);
    QVERIFY(Tokenizer::from_file(path).padding().has_value());
    compare_with_reference(path, testing::tokenizer_corpus(), Json(), Json(), true);
}

void TestTokenizer::unsupported_components_are_refused_at_load_data() {
    QTest::addColumn<std::string>("field");
    QTest::addColumn<std::string>("component");
    QTest::addColumn<QString>("named");
    QTest::newRow("precompiled normalizer")
        << std::string("normalizer") << std::string(R"({"type": "Precompiled", "precompiled_charsmap": ""})")
        << "Precompiled";
    QTest::newRow("nmt normalizer") << std::string("normalizer") << std::string(R"({"type": "Nmt"})") << "Nmt";
    QTest::newRow("normalizer inside a sequence")
        << std::string("normalizer")
        << std::string(R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "ByteLevel"}]})")
        << "ByteLevel";
    QTest::newRow("unicode scripts pre-tokenizer")
        << std::string("pre_tokenizer") << std::string(R"({"type": "UnicodeScripts"})") << "UnicodeScripts";
    QTest::newRow("unknown split behaviour")
        << std::string("pre_tokenizer")
        << std::string(R"({"type": "Split", "pattern": {"String": " "}, "behavior": "Sideways", "invert": false})")
        << "Sideways";
    QTest::newRow("unknown model") << std::string("model") << std::string(R"({"type": "Morfessor", "vocab": {}})")
                                   << "Morfessor";
    QTest::newRow("bpe dropout") << std::string("model")
                                 << std::string(R"({"type": "BPE", "dropout": 0.1, "vocab": {"a": 0}, "merges": []})")
                                 << "dropout";
    QTest::newRow("unknown post-processor")
        << std::string("post_processor") << std::string(R"({"type": "Mystery"})") << "Mystery";
}

void TestTokenizer::unsupported_components_are_refused_at_load() {
    QFETCH(std::string, field);
    QFETCH(std::string, component);
    QFETCH(QString, named);
    Json definition = quillora::json::loads(read_text(definitions_.filePath("wordlevel.json").toStdString()));
    definition[field] = quillora::json::loads(component);
    try {
        Tokenizer::from_string(quillora::json::dumps(definition));
        QFAIL("the definition was accepted");
    } catch (const quillora::ValueError& error) {
        QVERIFY2(QString(error.what()).contains(named), error.what());
    }
}

void TestTokenizer::malformed_definitions_fail_with_a_message() {
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, Tokenizer::from_string("{\"model\": "));
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, Tokenizer::from_string("[]"));
    QVERIFY_THROWS_EXCEPTION(
        quillora::ValueError,
        Tokenizer::from_string(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [["a", "b"]]}})"));
    QVERIFY_THROWS_EXCEPTION(
        quillora::ValueError,
        Tokenizer::from_string(R"({"model": {"type": "BPE", "vocab": {"a": "zero"}, "merges": []}})"));
    QVERIFY_THROWS_EXCEPTION(quillora::Error,
                             Tokenizer::from_file(definitions_.filePath("missing.json").toStdString()));
}

void TestTokenizer::concurrent_encodes_match_sequential_encodes() {
    const std::vector<std::string> corpus = testing::tokenizer_corpus();
    std::vector<Encoding> expected;
    for (const std::string& text : corpus) expected.push_back(gemma_->encode(text));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < corpus.size(); ++i) {
                    if (gemma_->encode(corpus[(i + t) % corpus.size()]) != expected[(i + t) % corpus.size()])
                        ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    QCOMPARE(mismatches, std::vector<int>(8, 0));
}

void TestTokenizer::compare_tokenizers(Tokenizer& ours, Tokenizer& expected) {
    std::vector<std::string> texts = testing::tokenizer_corpus();
    const std::vector<std::string> random = random_texts(250);
    texts.insert(texts.end(), random.begin(), random.end());
    for (int settings = 0; settings < 2; ++settings) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            for (const bool special : {true, false}) {
                const Encoding got = ours.encode(texts[i], special);
                const Encoding want = expected.encode(texts[i], special);
                QVERIFY2(got == want,
                         ("text " + std::to_string(i) + ": " + first_difference(got.ids, want.ids)).c_str());
            }
        }
        for (Tokenizer* each : {&ours, &expected}) {
            each->enable_padding({.pad_id = 0, .pad_token = "<pad>"});
            each->enable_truncation({.max_length = 64});
        }
    }
    for (const char* token : {"<unk>", "<pad>", "a", "\xe2\x96\x81the", "no such token"}) {
        QCOMPARE(ours.token_to_id(token), expected.token_to_id(token));
    }
    for (const std::uint32_t id : {0u, 1u, 2u, 7u, 100u, 4000000000u})
        QCOMPARE(ours.id_to_token(id), expected.id_to_token(id));
}

void TestTokenizer::a_compact_form_encodes_exactly_as_its_definition_data() {
    QTest::addColumn<QString>("definition");
    QTest::newRow("gemma3") << QString::fromStdString(testing::gemma3_definition().string());
    for (const char* name : {"bytelevel_bpe", "bpe_subword", "bpe_byte_fallback"}) {
        QTest::newRow(name) << definitions_.filePath(QString(name) + ".json");
    }
}

// The first load writes the form, readable by its owner only; the second
// reads it and leaves it as it is.
void TestTokenizer::a_compact_form_encodes_exactly_as_its_definition() {
    QFETCH(QString, definition);
    QTemporaryDir folder;
    const fs::path form = fs::path(folder.path().toStdString()) / "tokenizer.form";
    Tokenizer from_definition = Tokenizer::from_file(definition.toStdString());
    Tokenizer writing = Tokenizer::from_file(definition.toStdString(), form);
    QVERIFY(fs::is_regular_file(form));
    const struct stat written = stat_of(form);
    QCOMPARE(written.st_mode & 0777, 0600u);
    Tokenizer reading = Tokenizer::from_file(definition.toStdString(), form);
    QVERIFY(same_file(form, written));
    compare_tokenizers(writing, from_definition);
    Tokenizer again = Tokenizer::from_file(definition.toStdString());
    compare_tokenizers(reading, again);
}

void TestTokenizer::a_stale_or_damaged_compact_form_is_made_again_data() {
    QTest::addColumn<QString>("change");
    for (const char* change : {"definition edited, same size and time", "definition edited, same size",
                               "definition touched", "form of another definition", "form cut short",
                               "form with one byte changed", "form of another format", "form empty"}) {
        QTest::newRow(change) << change;
    }
}

// Each time the load encodes as the definition on disk says, writes a new
// form, and the next load reads that one.
void TestTokenizer::a_stale_or_damaged_compact_form_is_made_again() {
    QFETCH(QString, change);
    QTemporaryDir folder;
    const fs::path root = folder.path().toStdString();
    const fs::path definition = root / "tokenizer.json";
    const fs::path form = root / "tokenizer.form";
    // Written in one text form, so that an edit can keep the size.
    const std::string original = quillora::json::dumps(
        quillora::json::loads(read_text(definitions_.filePath("bpe_byte_fallback.json").toStdString())));
    write_text(definition, original);
    Tokenizer::from_file(definition, form);
    const struct stat first_form = stat_of(form);
    const struct stat first_definition = stat_of(definition);

    const std::string form_bytes = read_text(form);
    if (change.startsWith("definition edited")) {
        const std::string edited = with_two_ids_swapped(original, 10);
        QCOMPARE(edited.size(), original.size());
        write_text(definition, edited);
        if (change.endsWith("same size and time")) {
            const struct timespec times[2] = {first_definition.st_atim, first_definition.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, definition.c_str(), times, 0), 0);
            QVERIFY(stat_of(definition).st_mtim.tv_nsec == first_definition.st_mtim.tv_nsec);
        }
    } else if (change == "definition touched") {
        const struct timespec times[2] = {first_definition.st_atim, {first_definition.st_mtim.tv_sec - 10, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, definition.c_str(), times, 0), 0);
    } else if (change == "form of another definition") {
        const fs::path other = root / "other.form";
        Tokenizer::from_file(definitions_.filePath("bytelevel_bpe.json").toStdString(), other);
        fs::rename(other, form);
    } else if (change == "form cut short") {
        write_text(form, form_bytes.substr(0, form_bytes.size() - 100));
    } else if (change == "form with one byte changed") {
        std::string damaged = form_bytes;
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
        write_text(form, damaged);
    } else if (change == "form of another format") {
        std::string other = form_bytes;
        other[8] = static_cast<char>(other[8] + 1);  // the format's version
        write_text(form, other);
    } else {
        write_text(form, "");
    }
    const struct stat changed_form = stat_of(form);

    Tokenizer loaded = Tokenizer::from_file(definition, form);
    Tokenizer expected = Tokenizer::from_file(definition);
    compare_tokenizers(loaded, expected);
    QVERIFY(!same_file(form, changed_form));
    QVERIFY(!same_file(form, first_form));
    const struct stat made_again = stat_of(form);
    Tokenizer reread = Tokenizer::from_file(definition, form);
    QVERIFY(same_file(form, made_again));
    Tokenizer expected_again = Tokenizer::from_file(definition);
    compare_tokenizers(reread, expected_again);
}

void TestTokenizer::a_compact_form_that_cannot_be_written_is_no_failure() {
    QTemporaryDir folder;
    const fs::path form = fs::path(folder.path().toStdString()) / "missing folder" / "tokenizer.form";
    const std::string definition = definitions_.filePath("bpe_subword.json").toStdString();
    Tokenizer loaded = Tokenizer::from_file(definition, form);
    Tokenizer expected = Tokenizer::from_file(definition);
    compare_tokenizers(loaded, expected);
    QVERIFY(!fs::exists(form.parent_path()));
    QVERIFY_THROWS_EXCEPTION(quillora::Error,
                             Tokenizer::from_file(fs::path(folder.path().toStdString()) / "none.json", form));
}

QTEST_GUILESS_MAIN(TestTokenizer)
#include "test_tokenizer.moc"
