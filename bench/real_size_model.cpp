#include "real_size_model.h"

#include "support/reference_tokenizer.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string_view>

namespace quillora::bench {
namespace fs = std::filesystem;

namespace {

constexpr int LAYERS = 24;
constexpr double WIDTH = 768;
constexpr double QUERY_WIDTH = 3 * 256;
constexpr double KV_WIDTH = 256;
constexpr double FFN_WIDTH = 1152;
constexpr double DENSE_WIDTH = 3072;

fs::path models_root() { return QUILLORA_REAL_SIZE_MODELS_DIR; }
fs::path script() { return QUILLORA_REAL_SIZE_MODEL_SCRIPT; }

// Writes `product` with the script unless it is there and newer than the
// script. Benchmarks started at the same time wait for one another.
void generate(const fs::path& product, const QStringList& arguments) {
    fs::create_directories(models_root());
    const int lock = open((models_root() / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the benchmark models' folder");
    std::error_code ignored;
    const bool fresh =
        fs::exists(product, ignored) && fs::last_write_time(product, ignored) > fs::last_write_time(script());
    if (!fresh) {
        QProcess python;
        python.setProcessChannelMode(QProcess::ForwardedChannels);
        python.start(QStringLiteral(QUILLORA_MODEL_PYTHON),
                     QStringList{QString::fromStdString(script().string())} + arguments);
        if (!python.waitForFinished(600000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
            close(lock);
            throw std::runtime_error("the real-size model could not be generated");
        }
    }
    close(lock);
}

// Ordinary words, for text that the real tokenizer cuts as it cuts prose.
constexpr std::array<std::string_view, 96> WORDS{
    "the",      "of",       "and",       "to",       "in",       "a",        "is",        "that",      "for",
    "it",       "as",       "was",       "with",     "be",       "by",       "on",        "not",       "he",
    "this",     "are",      "or",        "his",      "from",     "at",       "which",     "but",       "have",
    "an",       "had",      "they",      "you",      "were",     "their",    "one",       "all",       "we",
    "can",      "her",      "has",       "there",    "been",     "if",       "more",      "when",      "will",
    "would",    "who",      "so",        "no",       "customer", "contract", "delivery",  "warehouse", "meeting",
    "budget",   "quarter",  "report",    "schedule", "invoice",  "project",  "supplier",  "shipment",  "agreement",
    "proposal", "revenue",  "committee", "analysis", "software", "release",  "migration", "database",  "question",
    "answer",   "engineer", "design",    "estimate", "deadline", "review",   "policy",    "account",   "payment",
    "service",  "network",  "support",   "training", "research", "results",  "figures",   "summary",   "decision",
    "approval", "timeline", "feedback",  "request",  "update",   "version"};

}  // namespace

TokenTable chosen_token_table() {
    const char* table = std::getenv("QUILLORA_BENCH_TABLE");
    return table != nullptr && std::string_view(table) == "float" ? TokenTable::FLOAT : TokenTable::QUANTIZED;
}

std::string to_text(TokenTable table) { return table == TokenTable::FLOAT ? "float" : "q4"; }

fs::path real_size_model(TokenTable table) {
    const fs::path folder = models_root() / ("real_size_" + to_text(table));
    generate(folder / "onnx" / "model_q4.onnx", {QString::fromStdString(folder.string()), QStringLiteral("--table"),
                                                 QString::fromStdString(to_text(table))});
    return folder;
}

fs::path matmul_layer_model() {
    const fs::path file = models_root() / "matmul_layer.onnx";
    generate(file, {QStringLiteral("--matmul-layer"), QString::fromStdString(file.string())});
    return file;
}

std::uintmax_t model_bytes_on_disk(const fs::path& folder) {
    return fs::file_size(folder / "onnx" / "model_q4.onnx") + fs::file_size(folder / "onnx" / "model_q4.onnx_data");
}

void install_real_size_model(const fs::path& model_dir, TokenTable table) {
    const fs::path source = real_size_model(table);
    fs::create_directories(model_dir / "onnx");
    for (const char* name : {"model_q4.onnx", "model_q4.onnx_data"}) {
        fs::remove(model_dir / "onnx" / name);
        fs::create_symlink(source / "onnx" / name, model_dir / "onnx" / name);
    }
    fs::remove(model_dir / "tokenizer.json");
    fs::create_symlink(testing::gemma3_definition(), model_dir / "tokenizer.json");
}

double layer_multiply_adds_per_row() {
    return WIDTH * QUERY_WIDTH + 2 * WIDTH * KV_WIDTH + QUERY_WIDTH * WIDTH + 3 * WIDTH * FFN_WIDTH;
}

double multiply_adds(std::size_t tokens) {
    const auto n = static_cast<double>(tokens);
    const double attention = 2 * QUERY_WIDTH * n * n;  // scores and weighted values, every head
    return LAYERS * (layer_multiply_adds_per_row() * n + attention) + 2 * WIDTH * DENSE_WIDTH;
}

std::string prose(unsigned seed, std::size_t bytes) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> word(0, WORDS.size() - 1);
    std::uniform_int_distribution<int> length(6, 18);
    std::string text;
    while (text.size() < bytes) {
        const int words = length(random);
        for (int i = 0; i < words; ++i) {
            std::string next(WORDS[word(random)]);
            if (i == 0) next[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(next[0])));
            text += next;
            text += i + 1 < words ? " " : ". ";
        }
    }
    return text;
}

}  // namespace quillora::bench
