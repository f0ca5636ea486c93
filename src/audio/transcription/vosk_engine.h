#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// What the offline recogniser uses of the Vosk engine: a model loaded from a
// folder and recognisers made from it. The real engine is libvosk, bound when
// a recogniser first starts; tests hand the transcriber an engine of their own.
namespace quillora::audio::vosk {

// The engine library could not be bound, or the engine refused a model.
class EngineError : public Error {
public:
    using Error::Error;
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual void set_words(bool words) = 0;
    // True when the engine has completed an utterance.
    virtual bool accept_waveform(std::span<const std::int16_t> samples) = 0;
    // JSON texts: {"text": ...}, {"partial": ...}, {"text": ...}.
    virtual std::string result() = 0;
    virtual std::string partial_result() = 0;
    virtual std::string final_result() = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual std::unique_ptr<Recognizer> make_recognizer(float sample_rate) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    // Throws EngineError when the folder holds no usable model.
    virtual std::unique_ptr<Model> load_model(const std::string& path) = 0;
};

// Binds the engine; throws EngineError when it cannot.
using EngineBinder = std::function<std::shared_ptr<Engine>()>;

// libvosk, from the absolute path the build recorded. Bound once per process.
std::shared_ptr<Engine> bind_libvosk();

}  // namespace quillora::audio::vosk
