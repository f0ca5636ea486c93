#include "services/question/tools.h"

#include "core/text.h"
#include "services/files/scanner.h"
#include "support/test_files.h"

#include <QtTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quillora::DocumentChunk;
using quillora::FileReference;
using quillora::FileScanner;
using quillora::Json;
using quillora::REGISTRY;
using quillora::Resource;
using quillora::ResourceType;
using SearchHit = quillora::database::SearchResult;
using quillora::StepType;
using quillora::Tool;
using quillora::ToolContext;
using quillora::ToolRegistry;
using quillora::ToolResult;

using quillora::testing::write_file;

namespace {

std::vector<std::string> schema_texts(const std::vector<Json>& schemas) {
    std::vector<std::string> texts;
    for (const Json& schema : schemas) texts.push_back(quillora::json::dumps(schema));
    return texts;
}

SearchHit hit(std::string filepath, std::string text, double similarity, std::string resource_id = "r1",
              std::optional<Json> meta = std::nullopt) {
    Resource resource{.id = resource_id, .resource_type = ResourceType::FOLDER, .name = "Folder " + resource_id};
    return SearchHit{.chunk = DocumentChunk{.resource_id = resource_id,
                                            .filepath = std::move(filepath),
                                            .text = std::move(text),
                                            .source_meta = std::move(meta)},
                     .similarity = similarity,
                     .resource = resource};
}

Tool named_tool(const std::string& name, const std::string& description) {
    return Tool{.name = name,
                .description = description,
                .schema = Json::object(),
                .handler = [](const Json&, const ToolContext&) { return ToolResult{.output = ""}; },
                .should_include = [](const ToolContext&) { return true; },
                .step_type = StepType::GENERATING};
}

const char* const SEARCH_SCHEMA_TEXT =
    "{\"type\": \"function\", \"name\": \"search_files\", \"description\": \"Search through the user's files and "
    "folders. "
    "ALWAYS use this tool when the user's question could be answered or supported by their documents. Search "
    "proactively \\u2014 don't ask the user what to search for.\", \"parameters\": {\"type\": \"object\", "
    "\"properties\": "
    "{\"query\": {\"type\": \"string\", \"description\": \"Natural language search query to find relevant content\"}}, "
    "\"required\": [\"query\"], \"additionalProperties\": false}, \"strict\": true}";

const char* const READ_SCHEMA_TEXT =
    "{\"type\": \"function\", \"name\": \"read_file\", \"description\": \"Read the full contents of a specific file. "
    "Use "
    "this after searching to get more context from a file, or when the user asks about a specific file visible "
    "in the file tree.\", \"parameters\": {\"type\": \"object\", \"properties\": {\"path\": {\"type\": \"string\", "
    "\"description\": \"Full file path to read\"}}, \"required\": [\"path\"], \"additionalProperties\": false}, "
    "\"strict\": true}";

}  // namespace

class TestTools : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    fs::path docs_;
    FileScanner scanner_;

    ToolContext docs_context() const {
        return ToolContext{.folder_ids = {"docs"},
                           .scanner = &scanner_,
                           .folder_paths = {docs_.string()},
                           .folder_names = {"My Docs"}};
    }

    ToolResult read(const std::string& path, const ToolContext& ctx) const {
        Json args = Json::object();
        args["path"] = path;
        return quillora::_handle_read_file(args, ctx);
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        const fs::path root = root_.path().toStdString();
        docs_ = root / "Docs";
        write_file(docs_ / "a.txt", "alpha");
        write_file(docs_ / "sub" / "b.md", "beta");
        write_file(docs_ / "sub" / ".gitignore", "hidden.md\n");
        write_file(docs_ / "sub" / "hidden.md", "hidden");
        write_file(docs_ / ".gitignore", "*.env\n");
        write_file(docs_ / "secret.env", "TOKEN=1");
        write_file(docs_ / ".git" / "config", "[core]");
        write_file(docs_ / "node_modules" / "pkg" / "index.js", "x");
        write_file(docs_ / "picture.png", "\x89PNG");
        write_file(root / "Docs2" / "other.txt", "sibling");
        write_file(root / "outside.txt", "outside");
        fs::create_symlink(root / "outside.txt", docs_ / "link.txt");
        write_file(docs_ / "exact.txt", std::string(31999, 'x') + "\u00e9");
        write_file(docs_ / "long.txt", std::string(31999, 'x') + "\u00e9y");
    }

    void the_registry_offers_file_tools_only_for_folders() {
        const ToolContext none{};
        QCOMPARE(schema_texts(REGISTRY.build_schemas(none)),
                 (std::vector<std::string>{"{\"type\": \"web_search\"}",
                                           "{\"type\": \"code_interpreter\", \"container\": {\"type\": \"auto\"}}"}));
        QVERIFY(REGISTRY.get_available(none).empty());

        const ToolContext folders = docs_context();
        QCOMPARE(schema_texts(REGISTRY.build_schemas(folders)),
                 (std::vector<std::string>{"{\"type\": \"web_search\"}",
                                           "{\"type\": \"code_interpreter\", \"container\": {\"type\": \"auto\"}}",
                                           SEARCH_SCHEMA_TEXT, READ_SCHEMA_TEXT}));
        auto schemas = REGISTRY.build_schemas(folders);
        schemas[2]["name"] = "changed";
        QCOMPARE(REGISTRY.build_schemas(folders)[2]["name"].get<std::string>(), std::string("search_files"));

        const auto available = REGISTRY.get_available(folders);
        QCOMPARE(available.size(), std::size_t(2));
        QCOMPARE(available[0].step_type, StepType::SEARCHING_FILES);
        QCOMPARE(available[1].step_type, StepType::READING_FILE);
        QCOMPARE(available[1].description, std::string("Read the full contents of a specific file"));
    }

    void registering_a_name_again_replaces_the_tool_in_its_place() {
        ToolRegistry registry;
        registry.register_tool(named_tool("one", "first"));
        registry.register_tool(named_tool("two", "second"));
        registry.register_tool(named_tool("one", "replaced"));
        const auto tools = registry.get_available(ToolContext{});
        QCOMPARE(tools.size(), std::size_t(2));
        QCOMPARE(tools[0].description, std::string("replaced"));
        QCOMPARE(tools[1].name, std::string("two"));
        QVERIFY_THROWS_EXCEPTION(quillora::KeyError, registry.get("three"));
    }

    void relevance_rounds_to_three_decimals_ties_to_even_data() {
        QTest::addColumn<double>("similarity");
        QTest::addColumn<QString>("written");
        QTest::newRow("0.81249") << 0.81249 << "0.812";
        QTest::newRow("0.8") << 0.8 << "0.8";
        QTest::newRow("1") << 1.0 << "1.0";
        QTest::newRow("0.0005 lies above the tie") << 0.0005 << "0.001";
        QTest::newRow("0.1255 lies above the tie") << 0.1255 << "0.126";
        QTest::newRow("0.6665 lies below the tie") << 0.6665 << "0.666";
        QTest::newRow("exact tie to even, down") << 0.0625 << "0.062";
        QTest::newRow("exact tie to even, up") << 0.1875 << "0.188";
        QTest::newRow("negative") << -0.12345 << "-0.123";
    }
    void relevance_rounds_to_three_decimals_ties_to_even() {
        QFETCH(double, similarity);
        QFETCH(QString, written);
        QCOMPARE(QString::fromStdString(quillora::json::dumps(Json(quillora::round_relevance(similarity)))), written);
    }

    void search_output_escapes_and_keeps_member_order() {
        Json meta = Json::object();
        meta["page"] = 2;
        const ToolResult result = quillora::search_hits_to_result(
            "caf\u00e9", {hit("/d/r\u00e9sum\u00e9.pdf", "na\u00efve / \"x\"", 0.81249, "r1", meta)});
        QCOMPARE(result.output,
                 std::string("[{\"source\": \"Folder r1\", \"filepath\": \"/d/r\\u00e9sum\\u00e9.pdf\", \"text\": "
                             "\"na\\u00efve / \\\"x\\\"\", \"relevance\": 0.812, \"location\": {\"page\": 2}}]"));
        QCOMPARE(result.summary, std::string("Searched: \"caf\u00e9\""));
        QCOMPARE(result.file_refs, (std::vector<FileReference>{{.resource_id = "r1",
                                                                .filepath = "/d/r\u00e9sum\u00e9.pdf",
                                                                .display_name = "r\u00e9sum\u00e9.pdf",
                                                                .relevance_score = 0.81249,
                                                                .source_meta = meta}}));
    }

    void search_drops_repeated_texts_and_keeps_two_per_base_name() {
        const ToolResult result = quillora::search_hits_to_result(
            "q", {hit("/a/notes.md", "one", 0.9, "r1"), hit("/b/notes.md", "one", 0.89, "r2"),
                  hit("/b/notes.md", "two", 0.88, "r2"), hit("/a/notes.md", "three", 0.87, "r1"),
                  hit("/c/other.md", "three", 0.86, "r3"), hit("/c/other.md", "four", 0.5, "r3")});
        const Json entries = quillora::json::loads(result.output);
        QCOMPARE(entries.size(), std::size_t(3));
        QCOMPARE(entries[0]["text"].get<std::string>(), std::string("one"));
        QCOMPARE(entries[1]["text"].get<std::string>(), std::string("two"));
        QCOMPARE(entries[1]["filepath"].get<std::string>(), std::string("/b/notes.md"));
        // "three" was seen (and skipped) at its third notes.md hit, so other.md's copy is dropped too.
        QCOMPARE(entries[2]["text"].get<std::string>(), std::string("four"));
        QCOMPARE(entries[2]["location"], Json(nullptr));
        QCOMPARE(result.resource_ids, (std::vector<std::string>{"r1", "r2", "r3"}));
        QCOMPARE(result.file_refs.size(), std::size_t(3));
        QCOMPARE(result.details, (std::vector<std::pair<std::string, std::string>>{
                                     {"Found in", "notes.md, notes.md, other.md"}, {"3 results", ""}}));
    }

    void search_stops_at_ten_entries() {
        std::vector<SearchHit> hits;
        for (int i = 0; i < 30; ++i) {
            hits.push_back(hit("/f/file" + std::to_string(i) + ".txt", "text " + std::to_string(i), 0.9 - i * 0.01));
        }
        const ToolResult result = quillora::search_hits_to_result("q", hits);
        QCOMPARE(quillora::json::loads(result.output).size(), std::size_t(10));
        QCOMPARE(result.file_refs.size(), std::size_t(10));
        QCOMPARE(result.details.back().first, std::string("10 results"));
    }

    void a_search_without_hits_or_folders_finds_nothing() {
        const ToolResult empty = quillora::search_hits_to_result("q", {});
        QCOMPARE(empty.output, std::string("[]"));
        QCOMPARE(empty.details,
                 (std::vector<std::pair<std::string, std::string>>{{"Found in", ""}, {"0 results", ""}}));

        // No folders: nothing is searched, so neither an embedder nor a store is needed.
        Json args = Json::object();
        args["query"] = "anything";
        const ToolResult no_folders = quillora::_handle_search_files(args, ToolContext{});
        QCOMPARE(no_folders.output, std::string("[]"));
        QVERIFY(no_folders.file_refs.empty());
    }

    void a_search_without_the_embedding_model_fails() {
        Json args = Json::object();
        args["query"] = "anything";
        QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::_handle_search_files(args, docs_context()));
    }

    void a_call_without_its_argument_fails() {
        QVERIFY_THROWS_EXCEPTION(quillora::KeyError, quillora::_handle_read_file(Json::object(), docs_context()));
        QVERIFY_THROWS_EXCEPTION(quillora::KeyError, quillora::_handle_search_files(Json::object(), docs_context()));
    }

    void read_file_accepts_the_forms_the_model_is_shown_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("resolved");
        const QString docs = QString::fromStdString(docs_.string());
        QTest::newRow("absolute") << docs + "/a.txt"
                                  << "alpha" << docs + "/a.txt";
        QTest::newRow("relative to the folder") << "a.txt"
                                                << "alpha" << docs + "/a.txt";
        QTest::newRow("relative in a subfolder") << "sub/b.md"
                                                 << "beta" << docs + "/sub/b.md";
        QTest::newRow("as the file tree names it") << "My Docs/sub/b.md"
                                                   << "beta" << docs + "/sub/b.md";
        QTest::newRow("with dot segments") << docs + "/sub/../a.txt"
                                           << "alpha" << docs + "/a.txt";
    }
    void read_file_accepts_the_forms_the_model_is_shown() {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QFETCH(QString, resolved);
        const ToolResult result = read(path.toStdString(), docs_context());
        QCOMPARE(QString::fromStdString(result.output), text);
        const std::string name = fs::path(resolved.toStdString()).filename();
        QCOMPARE(result.file_refs,
                 (std::vector<FileReference>{{.filepath = resolved.toStdString(), .display_name = name}}));
        QCOMPARE(result.summary, "Read: " + name);
        QCOMPARE(result.details, (std::vector<std::pair<std::string, std::string>>{{"File", name}}));
        QVERIFY(result.resource_ids.empty());
    }

    void read_file_refuses_paths_the_scan_would_not_read_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("resolved");
        const QString root = root_.path();
        const QString docs = QString::fromStdString(docs_.string());
        QTest::newRow("sibling with the same prefix") << root + "/Docs2/other.txt" << root + "/Docs2/other.txt";
        QTest::newRow("relative escape") << "../Docs2/other.txt" << root + "/Docs2/other.txt";
        QTest::newRow("link that escapes") << docs + "/link.txt" << root + "/outside.txt";
        QTest::newRow("git folder") << docs + "/.git/config" << docs + "/.git/config";
        QTest::newRow("node_modules") << "node_modules/pkg/index.js" << docs + "/node_modules/pkg/index.js";
        QTest::newRow("ignored by the top .gitignore") << "secret.env" << docs + "/secret.env";
        QTest::newRow("ignored by a nested .gitignore") << "sub/hidden.md" << docs + "/sub/hidden.md";
    }
    void read_file_refuses_paths_the_scan_would_not_read() {
        QFETCH(QString, path);
        QFETCH(QString, resolved);
        const ToolResult result = read(path.toStdString(), docs_context());
        QCOMPARE(QString::fromStdString(result.output), "path outside allowed folders: " + resolved);
        QVERIFY(result.file_refs.empty());
    }

    void an_empty_folder_entry_allows_nothing() {
        const QString cwd = QDir::currentPath();
        write_file(fs::path(cwd.toStdString()) / "cwd_file.txt", "in the working folder");
        ToolContext ctx{.folder_ids = {"x"}, .scanner = &scanner_, .folder_paths = {""}, .folder_names = {"x"}};
        const ToolResult result = read((cwd + "/cwd_file.txt").toStdString(), ctx);
        QVERIFY(QString::fromStdString(result.output).startsWith("path outside allowed folders: "));
        fs::remove(fs::path(cwd.toStdString()) / "cwd_file.txt");
    }

    void a_missing_file_is_reported_to_the_model() {
        const ToolResult result = read("missing.txt", docs_context());
        QVERIFY2(QString::fromStdString(result.output)
                     .startsWith("could not read " + QString::fromStdString(docs_.string()) + "/missing.txt"),
                 result.output.c_str());
        QVERIFY(result.file_refs.empty());
        QCOMPARE(result.summary, std::string("Read: missing.txt"));
    }

    void texts_beyond_32000_characters_are_cut_with_a_notice() {
        const ToolResult exact = read("exact.txt", docs_context());
        QCOMPARE(quillora::text::length(exact.output), std::size_t(32000));
        QVERIFY(QString::fromStdString(exact.output).endsWith(QString::fromUtf8("x\u00e9")));

        const ToolResult cut = read("long.txt", docs_context());
        QCOMPARE(cut.output,
                 std::string(31999, 'x') + "\u00e9\n\n[Truncated \u2014 file is too large to show in full]");
    }

    void an_unsupported_type_reads_as_empty_text() {
        const ToolResult result = read("picture.png", docs_context());
        QCOMPARE(result.output, std::string());
        QCOMPARE(result.file_refs.size(), std::size_t(1));
        QCOMPARE(result.summary, std::string("Read: picture.png"));
    }
};

QTEST_GUILESS_MAIN(TestTools)
#include "test_tools.moc"
