#include "services/maker/crash_reporter.h"

#include "core/failure_hook.h"
#include "core/json.h"
#include "core/text.h"
#include "services/http/http_client.h"
#include "services/maker/maker_api_key.h"
#include "services/updater.h"

#include <QCoreApplication>
#include <QString>
#include <QSysInfo>
#include <QtGlobal>

#include <cxxabi.h>
#include <execinfo.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

namespace quillora::crash_reporter {

namespace {

constexpr int MAX_FRAMES = 64;
// The hook's own frames (capture, hook, std::function and the handler call).
constexpr int HOOK_FRAMES = 4;
constexpr const char* TRACE_HEADING = "Failure trace (most recent call last):\n";
constexpr const char* CAUSE_LINK = "\nThe above failure was the direct cause of the following failure:\n\n";

std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

struct FailureFacts {
    std::string type;  // with its namespaces
    std::string message;
    std::exception_ptr cause;  // what it was raised from, if anything
};

FailureFacts facts_of(std::exception_ptr failure) {
    FailureFacts facts;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        facts.type = demangled(typeid(error).name());
        facts.message = text::drop_invalid_utf8(error.what());
        // Failures raised with std::throw_with_nested carry their cause.
        const std::string nested_prefix = "std::_Nested_exception<";
        if (facts.type.rfind(nested_prefix, 0) == 0 && facts.type.back() == '>') {
            facts.type = facts.type.substr(nested_prefix.size(), facts.type.size() - nested_prefix.size() - 1);
        }
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) facts.cause = nested->nested_ptr();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        facts.type = type != nullptr ? demangled(type->name()) : "unknown";
    }
    return facts;
}

// The type's own name without the namespaces or classes that declare it.
std::string short_type_name(const std::string& type) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i + 1 < type.size(); ++i) {
        if (type[i] == '<') ++depth;
        if (type[i] == '>') --depth;
        if (depth == 0 && type[i] == ':' && type[i + 1] == ':') start = i + 2;
    }
    return type.substr(start);
}

// The frames of the thread that handles the failure, outermost first. The
// throw site itself is gone by then; what remains is the path to the place
// that caught it (the worker wrapper, notify or main).
std::vector<std::string> current_frames() {
    void* addresses[MAX_FRAMES];
    const int count = ::backtrace(addresses, MAX_FRAMES);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
    std::vector<std::string> frames;
    for (int i = count - 1; i >= HOOK_FRAMES && symbols; --i) {
        std::string line = symbols.get()[i];
        // "module(mangled+0x1f) [0x...]": show the function's readable name.
        const size_t open = line.find('(');
        const size_t plus = line.find('+', open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            line = line.substr(0, open + 1) + demangled(mangled.c_str()) + line.substr(plus);
        }
        frames.push_back("  " + text::drop_invalid_utf8(line) + "\n");
    }
    return frames;
}

std::string failure_block(const FailureFacts& facts, const std::vector<std::string>& frames) {
    std::string block = TRACE_HEADING;
    for (const auto& frame : frames) block += frame;
    block += facts.type + ": " + facts.message + "\n";
    return block;
}

// Causes first, each followed by the line that links it to the next.
std::string failure_trace(std::exception_ptr failure, const std::vector<std::string>& frames) {
    std::vector<FailureFacts> chain{facts_of(failure)};
    while (chain.back().cause && chain.size() < 16) chain.push_back(facts_of(chain.back().cause));
    std::string trace;
    for (size_t i = chain.size(); i-- > 1;) trace += failure_block(chain[i], {}) + CAUSE_LINK;
    return trace + failure_block(chain.front(), frames);
}

// Writes the user's home folder as "~" wherever a text names it, so that no
// report carries the user's name through their paths (messages, and every
// frame of a program installed under the home folder).
class HomeFolderMask {
public:
    HomeFolderMask() {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return;
        add(home);
        std::error_code error;
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(home, error);
        if (!error) add(canonical.string());
    }

    std::string apply(std::string text) const {
        for (const std::string& home : homes_) {
            for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
                const std::size_t end = at + home.size();
                // Only the folder itself: not /home/al inside /home/alice, nor /srv/home/al.
                if ((at > 0 && is_name_byte(text[at - 1])) || (end < text.size() && is_name_byte(text[end]))) continue;
                text.replace(at, home.size(), "~");
            }
        }
        return text;
    }

private:
    void add(std::string home) {
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        // Without a home folder of its own (HOME=/) there is nothing to hide.
        if (home.size() <= 1 || std::find(homes_.begin(), homes_.end(), home) != homes_.end()) return;
        homes_.push_back(std::move(home));
    }

    static bool is_name_byte(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return std::isalnum(byte) || c == '.' || c == '-' || c == '_' || byte >= 0x80;
    }

    std::vector<std::string> homes_;  // as given, and as the file system resolves it
};

std::string os_version() {
    const QString version = QSysInfo::productVersion();
    return version == QLatin1String("unknown") ? std::string() : version.toStdString();
}

std::string report_text(std::exception_ptr failure, const std::string& trace, const HomeFolderMask& mask) {
    const FailureFacts facts = facts_of(failure);
    Json report = Json::object();
    report["app_version"] = mask.apply(get_version());
    report["os_version"] = mask.apply(os_version());
    report["runtime_version"] = mask.apply(qVersion());
    report["exception_type"] = mask.apply(short_type_name(facts.type));
    report["exception_message"] = mask.apply(facts.message);
    report["stack_trace"] = mask.apply(trace);
    return json::dumps(report);
}

class Hook {
public:
    Hook(std::string url, std::string key) : url(std::move(url)), key(std::move(key)) {}

    // Set right after the hook went in, before which it may already run.
    void set_previous(FailureHandler handler) {
        std::lock_guard lock(previous_mutex);
        previous_handler = std::move(handler);
    }

    void operator()(std::exception_ptr failure) const {
        const std::string trace = failure_trace(failure, current_frames());
        FailureHandler previous;
        {
            std::lock_guard lock(previous_mutex);
            previous = previous_handler;
        }
        if (previous) {
            previous(failure);
        } else {
            std::fputs(trace.c_str(), stderr);
            std::fflush(stderr);
        }
        try {
            post(failure, trace);
        } catch (...) {
            // A report that cannot be built or sent is lost without a word.
        }
    }

    void post(std::exception_ptr failure, const std::string& trace) const {
        const std::string body = report_text(failure, trace, home_mask);
        // Transfers run on Qt's event machinery, which needs the application object.
        if (key.empty() || QCoreApplication::instance() == nullptr) return;
        http::post(url, body, {{"Content-Type", "application/json"}, {"X-API-Key", key}}, POST_TIMEOUT);
    }

private:
    const std::string url;
    const std::string key;
    const HomeFolderMask home_mask;
    mutable std::mutex previous_mutex;
    FailureHandler previous_handler;
};

std::string crash_url() {
    const char* value = std::getenv(CRASH_URL_VARIABLE);
    return value != nullptr ? std::string(value) : std::string(DEFAULT_CRASH_URL);
}

std::string key_or_none() {
    try {
        return maker_api_key::get();
    } catch (const std::exception&) {
        // A malformed key must not keep the program from starting; reports
        // then simply do not go out.
        return {};
    }
}

[[noreturn]] void on_terminate() {
    static std::once_flag reported;
    if (std::exception_ptr failure = std::current_exception()) {
        std::call_once(reported, [&failure] { report_failure(failure); });
    } else {
        std::fputs("quillora: terminated without a failure to report\n", stderr);
    }
    std::abort();
}

}  // namespace

void install() {
    static std::once_flag terminate_routed;
    std::call_once(terminate_routed, [] { std::set_terminate(on_terminate); });
    auto hook = std::make_shared<Hook>(crash_url(), key_or_none());
    hook->set_previous(set_failure_handler([hook](std::exception_ptr failure) { (*hook)(failure); }));
}

}  // namespace quillora::crash_reporter
