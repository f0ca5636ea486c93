#include "audio/transcription/vosk_engine.h"

#include <dlfcn.h>

#include <mutex>

namespace quillora::audio::vosk {
namespace {

// The few functions of Vosk's C interface that we call, declared here so that
// no header of the engine is needed.
struct VoskModel;
struct VoskRecognizer;

struct LibVosk {
    void (*set_log_level)(int level) = nullptr;
    VoskModel* (*model_new)(const char* model_path) = nullptr;
    void (*model_free)(VoskModel* model) = nullptr;
    VoskRecognizer* (*recognizer_new)(VoskModel* model, float sample_rate) = nullptr;
    void (*recognizer_set_words)(VoskRecognizer* recognizer, int words) = nullptr;
    int (*recognizer_accept_waveform)(VoskRecognizer* recognizer, const char* data, int length) = nullptr;
    const char* (*recognizer_result)(VoskRecognizer* recognizer) = nullptr;
    const char* (*recognizer_partial_result)(VoskRecognizer* recognizer) = nullptr;
    const char* (*recognizer_final_result)(VoskRecognizer* recognizer) = nullptr;
    void (*recognizer_free)(VoskRecognizer* recognizer) = nullptr;
};

template <class Fn>
void bind(void* handle, const char* name, Fn& slot) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) throw EngineError(std::string("libvosk lacks ") + name);
    slot = reinterpret_cast<Fn>(symbol);
}

class LibVoskRecognizer : public Recognizer {
public:
    LibVoskRecognizer(const LibVosk& lib, VoskRecognizer* recognizer) : lib_(lib), recognizer_(recognizer) {}
    ~LibVoskRecognizer() override { lib_.recognizer_free(recognizer_); }

    void set_words(bool words) override { lib_.recognizer_set_words(recognizer_, words ? 1 : 0); }
    bool accept_waveform(std::span<const std::int16_t> samples) override {
        const int answer = lib_.recognizer_accept_waveform(recognizer_, reinterpret_cast<const char*>(samples.data()),
                                                           static_cast<int>(samples.size_bytes()));
        if (answer < 0) throw EngineError("the speech engine refused the audio");
        return answer == 1;
    }
    std::string result() override { return text_of(lib_.recognizer_result(recognizer_)); }
    std::string partial_result() override { return text_of(lib_.recognizer_partial_result(recognizer_)); }
    std::string final_result() override { return text_of(lib_.recognizer_final_result(recognizer_)); }

private:
    static std::string text_of(const char* json) { return json == nullptr ? std::string("{}") : std::string(json); }

    const LibVosk& lib_;
    VoskRecognizer* recognizer_;
};

class LibVoskModel : public Model {
public:
    LibVoskModel(const LibVosk& lib, VoskModel* model) : lib_(lib), model_(model) {}
    // The engine counts references: recognisers made here keep the model alive.
    ~LibVoskModel() override { lib_.model_free(model_); }

    std::unique_ptr<Recognizer> make_recognizer(float sample_rate) override {
        VoskRecognizer* recognizer = lib_.recognizer_new(model_, sample_rate);
        if (recognizer == nullptr) throw EngineError("the speech engine could not make a recogniser");
        return std::make_unique<LibVoskRecognizer>(lib_, recognizer);
    }

private:
    const LibVosk& lib_;
    VoskModel* model_;
};

class LibVoskEngine : public Engine {
public:
    explicit LibVoskEngine(LibVosk lib) : lib_(lib) {}

    std::unique_ptr<Model> load_model(const std::string& path) override {
        VoskModel* model = lib_.model_new(path.c_str());
        if (model == nullptr) throw EngineError("no usable speech model in " + path);
        return std::make_unique<LibVoskModel>(lib_, model);
    }

private:
    LibVosk lib_;
};

std::shared_ptr<Engine> load_libvosk() {
    // An absolute path, so the library never comes from the working folder.
    void* handle = dlopen(QUILLORA_VOSK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw EngineError(std::string("cannot load libvosk: ") + dlerror());
    LibVosk lib;
    bind(handle, "vosk_set_log_level", lib.set_log_level);
    bind(handle, "vosk_model_new", lib.model_new);
    bind(handle, "vosk_model_free", lib.model_free);
    bind(handle, "vosk_recognizer_new", lib.recognizer_new);
    bind(handle, "vosk_recognizer_set_words", lib.recognizer_set_words);
    bind(handle, "vosk_recognizer_accept_waveform", lib.recognizer_accept_waveform);
    bind(handle, "vosk_recognizer_result", lib.recognizer_result);
    bind(handle, "vosk_recognizer_partial_result", lib.recognizer_partial_result);
    bind(handle, "vosk_recognizer_final_result", lib.recognizer_final_result);
    bind(handle, "vosk_recognizer_free", lib.recognizer_free);
    // The engine's own log would go to standard error for every buffer.
    lib.set_log_level(-1);
    // The library stays loaded for the life of the process.
    return std::make_shared<LibVoskEngine>(lib);
}

}  // namespace

std::shared_ptr<Engine> bind_libvosk() {
    static std::mutex lock;
    static std::shared_ptr<Engine> engine;
    std::lock_guard guard(lock);
    if (!engine) engine = load_libvosk();
    return engine;
}

}  // namespace quillora::audio::vosk
