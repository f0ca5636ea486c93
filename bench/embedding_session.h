#pragma once

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <vector>

// One bare run of a session on a test model (inputs input_ids and
// attention_mask of one row, both outputs asked for), as the embedder runs it.
inline void run_embedding_session(Ort::Session& session, std::vector<std::int64_t>& ids,
                                  std::vector<std::int64_t>& mask) {
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2)};
    const std::array<const char*, 2> input_names{"input_ids", "attention_mask"};
    const std::array<const char*, 2> output_names{"last_hidden_state", "sentence_embedding"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), 2, output_names.data(), 2);
    benchmark::DoNotOptimize(outputs[1].GetTensorData<float>());
}
