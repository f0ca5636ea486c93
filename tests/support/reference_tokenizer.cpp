#include "support/reference_tokenizer.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>

#include <algorithm>
#include <stdexcept>

namespace quillora::testing {

namespace {

const std::filesystem::path source_dir = QUILLORA_SOURCE_DIR;

std::filesystem::path library_dir() { return source_dir / "third_party" / "tokenizers"; }
std::filesystem::path script(const char* name) {
    return source_dir / "tests" / "services" / "embeddings" / "tokenizer" / name;
}

QByteArray run_node(const QStringList& arguments) {
    QProcess node;
    node.setProgram(QStringLiteral(QUILLORA_NODE));
    node.setArguments(arguments);
    node.start();
    if (!node.waitForStarted(10000)) throw std::runtime_error("cannot start node");
    node.closeWriteChannel();
    node.waitForFinished(600000);
    if (node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) {
        throw std::runtime_error("node failed: " + node.readAllStandardError().toStdString());
    }
    return node.readAllStandardOutput();
}

std::vector<std::vector<std::uint32_t>> lists_of(const Json& value) {
    std::vector<std::vector<std::uint32_t>> lists;
    for (const Json& list : value) lists.push_back(list.get<std::vector<std::uint32_t>>());
    return lists;
}

}  // namespace

ReferenceResult encode_with_reference(const ReferenceRequest& request) {
    Json body = {{"definition", request.definition.string()},
                 {"texts", request.texts},
                 {"padding", request.padding},
                 {"truncation", request.truncation},
                 {"add_special_tokens", request.add_special_tokens},
                 {"timing_only", request.timing_only}};
    QTemporaryFile file;
    if (!file.open()) throw std::runtime_error("cannot write the reference request");
    const std::string text = json::dumps(body);
    file.write(text.data(), static_cast<qint64>(text.size()));
    file.flush();
    const QByteArray output = run_node({QString::fromStdString(script("encode_reference.js").string()),
                                        QString::fromStdString(library_dir().string()), file.fileName()});
    const Json result = json::loads(std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
    return {lists_of(result["ids"]), lists_of(result["attention_mask"]), result["load_ms"].get<double>(),
            result["encode_ms"].get<double>()};
}

std::vector<std::string> build_reference_definitions(const std::filesystem::path& folder) {
    run_node({QString::fromStdString(script("build_definitions.js").string()),
              QString::fromStdString(library_dir().string()), QString::fromStdString(folder.string())});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::filesystem::path gemma3_definition() {
    return source_dir / "third_party" / "tokenizer-gemma3" / "models" / "tokenizer.json";
}

}  // namespace quillora::testing
