#include "support/embedding_model.h"

namespace quillora::testing {

std::filesystem::path test_models_dir() { return QUILLORA_TEST_MODELS_DIR; }

void install_embedding_model(const std::filesystem::path& model_dir, std::string_view model, bool with_tokenizer) {
    namespace fs = std::filesystem;
    fs::create_directories(model_dir / "onnx");
    fs::copy_file(test_models_dir() / model, model_dir / "onnx" / "model_q4.onnx",
                  fs::copy_options::overwrite_existing);
    if (with_tokenizer) {
        fs::copy_file(test_models_dir() / TINY_TOKENIZER, model_dir / "tokenizer.json",
                      fs::copy_options::overwrite_existing);
    }
}

}  // namespace quillora::testing
