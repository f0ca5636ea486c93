#include "platform/linux/pocketsphinx_speech.h"

#include "core/error.h"
#include "core/shared_library.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace quillora::platform::pocketsphinx {
namespace {

namespace fs = std::filesystem;

constexpr int DECODER_RATE = 16000;
// Audio waiting for a decoder that cannot keep up is dropped beyond this.
constexpr double MAX_PENDING_SECONDS = 30.0;

fs::path model_dir() { return fs::path(QUILLORA_POCKETSPHINX_MODEL_DIR) / "en-us"; }
fs::path acoustic_model() { return model_dir() / "en-us"; }
fs::path language_model() { return model_dir() / "en-us.lm.bin"; }
fs::path dictionary() { return model_dir() / "cmudict-en-us.dict"; }

// The functions of PocketSphinx (and of SphinxBase beneath it) that the
// decoder calls. The library is bound when the first decoder starts, so the
// program starts without it and the numeric libraries it pulls in.
struct LibPocketSphinx {
    decltype(&::cmd_ln_init) cmd_ln_init = nullptr;
    decltype(&::cmd_ln_free_r) cmd_ln_free_r = nullptr;
    decltype(&::ps_args) ps_args = nullptr;
    decltype(&::ps_init) ps_init = nullptr;
    decltype(&::ps_free) ps_free = nullptr;
    decltype(&::ps_start_utt) ps_start_utt = nullptr;
    decltype(&::ps_process_raw) ps_process_raw = nullptr;
    decltype(&::ps_get_in_speech) ps_get_in_speech = nullptr;
    decltype(&::ps_end_utt) ps_end_utt = nullptr;
    decltype(&::ps_get_hyp) ps_get_hyp = nullptr;
    decltype(&::ps_get_logmath) ps_get_logmath = nullptr;
    decltype(&::ps_seg_iter) ps_seg_iter = nullptr;
    decltype(&::ps_seg_next) ps_seg_next = nullptr;
    decltype(&::ps_seg_word) ps_seg_word = nullptr;
    decltype(&::ps_seg_prob) ps_seg_prob = nullptr;
    decltype(&::logmath_exp) logmath_exp = nullptr;
};

constexpr std::string_view LIBRARY = "the speech recogniser (PocketSphinx)";

LibPocketSphinx load_pocketsphinx() {
    void* library = shared_library::open_first({QUILLORA_POCKETSPHINX_LIBRARY}, LIBRARY);
    LibPocketSphinx lib;
    // SphinxBase's functions are found through PocketSphinx, which depends on it.
    shared_library::bind(library, "cmd_ln_init", LIBRARY, lib.cmd_ln_init);
    shared_library::bind(library, "cmd_ln_free_r", LIBRARY, lib.cmd_ln_free_r);
    shared_library::bind(library, "ps_args", LIBRARY, lib.ps_args);
    shared_library::bind(library, "ps_init", LIBRARY, lib.ps_init);
    shared_library::bind(library, "ps_free", LIBRARY, lib.ps_free);
    shared_library::bind(library, "ps_start_utt", LIBRARY, lib.ps_start_utt);
    shared_library::bind(library, "ps_process_raw", LIBRARY, lib.ps_process_raw);
    shared_library::bind(library, "ps_get_in_speech", LIBRARY, lib.ps_get_in_speech);
    shared_library::bind(library, "ps_end_utt", LIBRARY, lib.ps_end_utt);
    shared_library::bind(library, "ps_get_hyp", LIBRARY, lib.ps_get_hyp);
    shared_library::bind(library, "ps_get_logmath", LIBRARY, lib.ps_get_logmath);
    shared_library::bind(library, "ps_seg_iter", LIBRARY, lib.ps_seg_iter);
    shared_library::bind(library, "ps_seg_next", LIBRARY, lib.ps_seg_next);
    shared_library::bind(library, "ps_seg_word", LIBRARY, lib.ps_seg_word);
    shared_library::bind(library, "ps_seg_prob", LIBRARY, lib.ps_seg_prob);
    shared_library::bind(library, "logmath_exp", LIBRARY, lib.logmath_exp);
    return lib;
}

// Bound once per process; a failed attempt is tried again by the next decoder.
const LibPocketSphinx& pocketsphinx() {
    static std::mutex lock;
    static std::optional<LibPocketSphinx> bound;
    std::lock_guard guard(lock);
    if (!bound) bound = load_pocketsphinx();
    return *bound;
}

bool model_present() {
    std::error_code error;
    return fs::is_directory(acoustic_model(), error) && fs::is_regular_file(language_model(), error) &&
           fs::is_regular_file(dictionary(), error);
}

// Audio waiting for the decoder, already mixed to mono at the request's rate.
class Request : public AudioBufferRecognitionRequest {
public:
    void set_should_report_partial_results(bool report) override { partial_results_ = report; }
    void set_requires_on_device_recognition(bool) override {}  // PocketSphinx never leaves the machine.

    void append_audio_pcm_buffer(const SpeechPcmBuffer& buffer) override {
        const std::uint32_t channels = buffer.format().channel_count;
        if (channels == 0) return;
        std::vector<float> mono(buffer.frame_length(), 0.0F);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* samples = buffer.float_channel_data()[c];
            for (std::uint32_t i = 0; i < buffer.frame_length(); ++i) mono[i] += samples[i] / channels;
        }
        std::lock_guard lock(lock_);
        if (ended_) return;
        rate_ = buffer.format().sample_rate;
        if (pending_samples_ + mono.size() > MAX_PENDING_SECONDS * rate_) return;
        pending_samples_ += mono.size();
        pending_.push_back(std::move(mono));
        wake_.notify_all();
    }

    void end_audio() override {
        std::lock_guard lock(lock_);
        ended_ = true;
        wake_.notify_all();
    }

    bool partial_results() const { return partial_results_; }

    // Waits for audio, the end or `stopping`. Returns false once the audio has
    // ended and every buffer was taken, or when stopping.
    bool take(std::vector<float>& samples, double& rate, const std::atomic<bool>& stopping) {
        std::unique_lock lock(lock_);
        wake_.wait(lock, [&] { return stopping || ended_ || !pending_.empty(); });
        if (stopping || pending_.empty()) return false;
        samples = std::move(pending_.front());
        pending_.pop_front();
        pending_samples_ -= samples.size();
        rate = rate_;
        return true;
    }

    void wake() {
        std::lock_guard lock(lock_);
        wake_.notify_all();
    }

private:
    std::atomic<bool> partial_results_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<float>> pending_;
    std::size_t pending_samples_ = 0;
    double rate_ = 48000.0;
    bool ended_ = false;
};

// Brings the stream down to the decoder's rate: a windowed-sinc low-pass
// keeps what lies above the new Nyquist frequency from folding back into the
// speech band, then every factor-th sample is kept. History and phase carry
// over from one buffer to the next.
class Downsampler {
public:
    bool convert(const std::vector<float>& samples, double rate, std::vector<std::int16_t>& out) {
        const double ratio = rate / DECODER_RATE;
        const int factor = static_cast<int>(ratio + 0.5);
        if (factor < 1 || std::abs(ratio - factor) > 1e-9) return false;
        if (factor != factor_) design(factor);
        out.clear();
        for (const float sample : samples) {
            history_[position_] = sample;
            position_ = (position_ + 1) % history_.size();
            if (++phase_ < factor_) continue;
            phase_ = 0;
            double sum = 0.0;
            for (std::size_t k = 0; k < taps_.size(); ++k) {
                sum += taps_[k] * history_[(position_ + k) % history_.size()];
            }
            const double scaled = std::clamp(sum * 32767.0, -32768.0, 32767.0);
            out.push_back(static_cast<std::int16_t>(scaled));
        }
        return true;
    }

private:
    void design(int factor) {
        constexpr int TAPS_PER_FACTOR = 16;
        constexpr double PI = 3.14159265358979323846;
        factor_ = factor;
        phase_ = 0;
        position_ = 0;
        const int count = factor == 1 ? 1 : TAPS_PER_FACTOR * factor + 1;
        taps_.assign(count, 1.0);
        history_.assign(count, 0.0F);
        if (factor == 1) return;
        const double cutoff = 0.9 / (2.0 * factor);
        const double middle = (count - 1) / 2.0;
        double total = 0.0;
        for (int n = 0; n < count; ++n) {
            const double x = n - middle;
            const double sinc = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * PI * cutoff * x) / (PI * x);
            const double window = 0.54 - 0.46 * std::cos(2.0 * PI * n / (count - 1));
            taps_[n] = sinc * window;
            total += taps_[n];
        }
        for (double& tap : taps_) tap /= total;
    }

    int factor_ = 0;
    int phase_ = 0;
    std::size_t position_ = 0;
    std::vector<double> taps_;
    std::vector<float> history_;
};

class Decoder {
public:
    // Throws Error when the library cannot be loaded.
    Decoder() : lib_(pocketsphinx()) {
        const std::string hmm = acoustic_model().string();
        const std::string lm = language_model().string();
        const std::string dict = dictionary().string();
        config_ = lib_.cmd_ln_init(nullptr, lib_.ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-samprate", "16000", "-logfn", "/dev/null", "-fwdflat", "no",
                                   "-bestpath", "no", nullptr);
        if (config_ != nullptr) decoder_ = lib_.ps_init(config_);
    }
    ~Decoder() {
        if (decoder_ != nullptr) lib_.ps_free(decoder_);
        if (config_ != nullptr) lib_.cmd_ln_free_r(config_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ready() const { return decoder_ != nullptr; }
    ps_decoder_t* get() const { return decoder_; }
    const LibPocketSphinx& lib() const { return lib_; }

private:
    const LibPocketSphinx& lib_;
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* decoder_ = nullptr;
};

bool is_filler(const char* word) { return word == nullptr || word[0] == '<' || word[0] == '['; }

// The decoder's current best hypothesis as display text, with a confidence
// per word from its posterior.
Transcription hypothesis(const Decoder& decoder) {
    const LibPocketSphinx& lib = decoder.lib();
    Transcription transcription;
    std::int32_t score = 0;
    const char* text = lib.ps_get_hyp(decoder.get(), &score);
    if (text != nullptr) transcription.formatted_string = text;
    logmath_t* logmath = lib.ps_get_logmath(decoder.get());
    for (ps_seg_t* seg = lib.ps_seg_iter(decoder.get()); seg != nullptr; seg = lib.ps_seg_next(seg)) {
        const char* word = lib.ps_seg_word(seg);
        if (is_filler(word)) continue;
        std::int32_t acoustic = 0, language = 0, backoff = 0;
        const std::int32_t probability = lib.ps_seg_prob(seg, &acoustic, &language, &backoff);
        double confidence = lib.logmath_exp(logmath, probability);
        if (!(confidence >= 0.0)) confidence = 0.0;
        if (confidence > 1.0) confidence = 1.0;
        transcription.segments.push_back({word, confidence});
    }
    return transcription;
}

class Task : public RecognitionTask {
public:
    Task(std::shared_ptr<Request> request, RecognitionResultHandler handler)
        : request_(std::move(request)), handler_(std::move(handler)), thread_([this] { decode(); }) {}
    ~Task() override { cancel(); }

    void cancel() override {
        std::lock_guard lock(cancel_lock_);
        stopping_ = true;
        request_->wake();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void report(const Transcription& transcription, bool is_final) {
        if (stopping_) return;
        handler_(SpeechRecognitionResult{transcription, is_final}, std::nullopt);
    }

    void report_error(const std::string& message) {
        if (!stopping_) handler_(std::nullopt, SpeechError{message});
    }

    void decode() {
        std::optional<Decoder> decoder;
        try {
            decoder.emplace();
        } catch (const Error& error) {
            return report_error(error.what());
        }
        if (!decoder->ready()) return report_error("the speech model could not be loaded");
        const LibPocketSphinx& lib = decoder->lib();
        ps_decoder_t* ps = decoder->get();
        lib.ps_start_utt(ps);
        bool in_utterance = false;
        std::string last_partial;
        Downsampler downsampler;
        std::vector<float> samples;
        std::vector<std::int16_t> block;
        double rate = 0.0;
        while (request_->take(samples, rate, stopping_)) {
            if (!downsampler.convert(samples, rate, block)) return report_error("unsupported sample rate");
            if (block.empty()) continue;
            lib.ps_process_raw(ps, block.data(), block.size(), FALSE, FALSE);
            const bool in_speech = lib.ps_get_in_speech(ps) != 0;
            if (in_speech) in_utterance = true;
            if (in_utterance && !in_speech) {
                lib.ps_end_utt(ps);
                report(hypothesis(*decoder), true);
                lib.ps_start_utt(ps);
                in_utterance = false;
                last_partial.clear();
            } else if (in_utterance && request_->partial_results()) {
                Transcription partial = hypothesis(*decoder);
                if (partial.formatted_string != last_partial) {
                    last_partial = partial.formatted_string;
                    report(partial, false);
                }
            }
        }
        lib.ps_end_utt(ps);
        if (in_utterance) report(hypothesis(*decoder), true);
    }

    std::shared_ptr<Request> request_;
    RecognitionResultHandler handler_;
    std::atomic<bool> stopping_ = false;
    std::mutex cancel_lock_;
    std::thread thread_;
};

class Recognizer : public SpeechRecognizer {
public:
    bool is_available() override { return model_present(); }

    std::shared_ptr<RecognitionTask> recognition_task(std::shared_ptr<AudioBufferRecognitionRequest> request,
                                                      RecognitionResultHandler handler) override {
        auto ours = std::dynamic_pointer_cast<Request>(request);
        if (!ours) return nullptr;
        return std::make_shared<Task>(std::move(ours), std::move(handler));
    }
};

class Platform : public SpeechPlatform {
public:
    std::shared_ptr<SpeechRecognizer> make_recognizer() override {
        if (!model_present()) return nullptr;
        return std::make_shared<Recognizer>();
    }
    // Linux has no speech-recognition permission.
    void request_authorization(AuthorizationHandler handler) override {
        handler(SpeechAuthorizationStatus::Authorized);
    }
    std::shared_ptr<AudioBufferRecognitionRequest> make_request() override { return std::make_shared<Request>(); }
    std::shared_ptr<PcmFormat> make_format(CommonFormat common_format, double sample_rate, std::uint32_t channels,
                                           bool interleaved) override {
        return std::make_shared<PcmFormat>(PcmFormat{common_format, sample_rate, channels, interleaved});
    }
    std::unique_ptr<SpeechPcmBuffer> make_pcm_buffer(const PcmFormat& format, std::uint32_t frame_capacity) override {
        return std::make_unique<SpeechPcmBuffer>(format, frame_capacity);
    }
    // Results come on the tasks' own threads, so the run loop has nothing to
    // deliver: it only paces the caller.
    void run_loop_once(std::chrono::milliseconds limit) override { std::this_thread::sleep_for(limit); }
};

}  // namespace

std::unique_ptr<SpeechPlatform> make_speech_platform() { return std::make_unique<Platform>(); }

}  // namespace quillora::platform::pocketsphinx
