#include "services/services.h"

#include <QtTest>

#include <algorithm>
#include <type_traits>

// The names of the umbrella are the classes of their modules, not copies.
static_assert(std::is_same_v<quillora::services::Database, quillora::database::Database>);
static_assert(std::is_same_v<quillora::services::RAGService, quillora::database::RAGService>);
static_assert(std::is_same_v<quillora::services::StreamCallback, quillora::llm::StreamCallback>);
static_assert(std::is_same_v<quillora::services::Updater, quillora::Updater>);
static_assert(std::is_same_v<quillora::services::AudioService, quillora::AudioService>);
static_assert(std::is_same_v<quillora::services::QueryContext, quillora::QueryContext>);

class TestServices : public QObject {
    Q_OBJECT

private slots:
    void the_umbrella_offers_exactly_its_25_names_in_order() {
        const auto& names = quillora::services::PUBLIC_NAMES;
        QCOMPARE(names.size(), size_t(25));
        QCOMPARE(names.front(), std::string_view("Embedder"));
        QCOMPARE(names[3], std::string_view("Database"));
        QCOMPARE(names[15], std::string_view("AudioService"));
        QCOMPARE(names.back(), std::string_view("ExecutionCallbacks"));
        for (const std::string_view left_out :
             {"ToolCallRepository", "ChatFeedItemRepository", "ToolCall", "Migrator", "get_version"}) {
            QVERIFY(std::find(names.begin(), names.end(), left_out) == names.end());
        }
    }

    void the_language_model_package_offers_tool_call_which_the_umbrella_leaves_out() {
        const auto& names = quillora::llm::PUBLIC_NAMES;
        QVERIFY(std::find(names.begin(), names.end(), "ToolCall") != names.end());
        for (const auto name :
             {"LLMService", "LLMProvider", "Message", "LLMResponse", "StreamCallback", "OpenAIProvider"}) {
            QVERIFY(std::find(quillora::services::PUBLIC_NAMES.begin(), quillora::services::PUBLIC_NAMES.end(), name) !=
                    quillora::services::PUBLIC_NAMES.end());
        }
    }
};

QTEST_GUILESS_MAIN(TestServices)
#include "test_services.moc"
