"""Writes the small embedding models and the tokenizer definition the tests use.

Usage: make_test_models.py <output folder>

embed_two_outputs.onnx    inputs input_ids and attention_mask (int64, [1, n]);
                          outputs last_hidden_state [1, n, 768] and
                          sentence_embedding [1, 768], which depends on every
                          id and its position
embed_one_output.onnx     the same with only sentence_embedding
embed_three_outputs.onnx  the same with a third output
embed_matmul_layers.onnx  the inputs and outputs of embed_two_outputs.onnx, with
                          the cost of a real encoder's shape: the token
                          waves go through four 768 x 768 matrix-multiply
                          layers (bias, tanh) before the mean, so the
                          runtime's threads have real work to share
embed_batched.onnx        the two outputs of embed_two_outputs.onnx for a batch of
                          texts ([batch, n] inputs) padded on the right: the
                          mean runs over the positions the mask keeps, so a
                          text's vector does not depend on its padding
embed_batched_unmasked.onnx  the same inputs, but the mean runs over every
                          position, padding included, as a model that
                          ignores the mask would
external_data/model_q4.onnx, external_data/model_q4.onnx_data
                          the two-output model with one matrix-multiply layer,
                          laid out as the published model is: the graph, and
                          its weights in the external-data file beside it,
                          which the runtime reads from the graph's folder
tiny_tokenizer.json       a byte-fallback BPE definition shaped like Gemma's
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH = 768
OPSET = 13
MATMUL_LAYERS = 4


def build_model(output_names, layers=0, batch=None, masked_mean=False):
    rows = batch or 1
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [rows, "sequence"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [rows, "sequence"])
    id_scale = numpy_helper.from_array((np.arange(1, WIDTH + 1, dtype=np.float32) * 0.0137), "id_scale")
    position_scale = numpy_helper.from_array((np.arange(WIDTH, dtype=np.float32) * 0.0071 + 0.31), "position_scale")
    axes = numpy_helper.from_array(np.array([2], dtype=np.int64), "axes")
    one_axis = numpy_helper.from_array(np.array(1, dtype=np.int64), "one_axis")
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("CumSum", ["mask_f", "one_axis"], ["positions"]),
        helper.make_node("Unsqueeze", ["ids_f", "axes"], ["ids_3d"]),
        helper.make_node("Unsqueeze", ["mask_f", "axes"], ["mask_3d"]),
        helper.make_node("Unsqueeze", ["positions", "axes"], ["positions_3d"]),
        helper.make_node("Mul", ["ids_3d", "id_scale"], ["id_part"]),
        helper.make_node("Mul", ["positions_3d", "position_scale"], ["position_part"]),
        helper.make_node("Add", ["id_part", "position_part"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
    ]
    initializers = [id_scale, position_scale, axes, one_axis]
    hidden = "wave"
    # Fixed weights, so every build writes the same model.
    weights = np.random.default_rng(768)
    for layer in range(layers):
        w = numpy_helper.from_array(
            (weights.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH)).astype(np.float32), "w%d" % layer)
        b = numpy_helper.from_array((weights.standard_normal(WIDTH) * 0.01).astype(np.float32), "b%d" % layer)
        initializers += [w, b]
        nodes += [
            helper.make_node("MatMul", [hidden, "w%d" % layer], ["mm%d" % layer]),
            helper.make_node("Add", ["mm%d" % layer, "b%d" % layer], ["biased%d" % layer]),
            helper.make_node("Tanh", ["biased%d" % layer], ["layer%d" % layer]),
        ]
        hidden = "layer%d" % layer
    nodes.append(helper.make_node("Mul", [hidden, "mask_3d"], ["last_hidden_state"]))
    if masked_mean:
        initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "positions_axis"))
        nodes += [
            helper.make_node("ReduceSum", ["last_hidden_state", "positions_axis"], ["kept_sum"], keepdims=0),
            helper.make_node("ReduceSum", ["mask_3d", "positions_axis"], ["kept_count"], keepdims=0),
            helper.make_node("Div", ["kept_sum", "kept_count"], ["sentence_embedding"]),
        ]
    else:
        nodes.append(helper.make_node("ReduceMean", ["last_hidden_state"], ["sentence_embedding"], axes=[1], keepdims=0))
    nodes.append(helper.make_node("Identity", ["sentence_embedding"], ["extra"]))
    shapes = {
        "last_hidden_state": [rows, "sequence", WIDTH],
        "sentence_embedding": [rows, WIDTH],
        "extra": [rows, WIDTH],
    }
    outputs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, shapes[name]) for name in output_names]
    graph = helper.make_graph(nodes, "tiny_embedder", [ids, mask], outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quillora-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def tiny_tokenizer():
    specials = ["<pad>", "<eos>", "<bos>", "<unk>"]
    vocab = {token: i for i, token in enumerate(specials)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for ch in "\u2581abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;!?|-'":
        vocab.setdefault(ch, len(vocab))
    merges = [["\u2581", "t"], ["h", "e"], ["\u2581t", "he"], ["e", "x"], ["t", "ex"], ["\u2581", "tex"]]
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": token, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for i, token in enumerate(specials)
        ],
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious", "invert": False},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "<bos>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}},
        },
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(build_model(["last_hidden_state", "sentence_embedding"]), os.path.join(out, "embed_two_outputs.onnx"))
    onnx.save(build_model(["sentence_embedding"]), os.path.join(out, "embed_one_output.onnx"))
    onnx.save(build_model(["last_hidden_state", "sentence_embedding", "extra"]), os.path.join(out, "embed_three_outputs.onnx"))
    onnx.save(build_model(["last_hidden_state", "sentence_embedding"], layers=MATMUL_LAYERS),
              os.path.join(out, "embed_matmul_layers.onnx"))
    onnx.save(build_model(["last_hidden_state", "sentence_embedding"], batch="batch", masked_mean=True),
              os.path.join(out, "embed_batched.onnx"))
    onnx.save(build_model(["last_hidden_state", "sentence_embedding"], batch="batch"),
              os.path.join(out, "embed_batched_unmasked.onnx"))
    external = os.path.join(out, "external_data")
    os.makedirs(external, exist_ok=True)
    # ONNX appends to an existing data file.
    if os.path.exists(os.path.join(external, "model_q4.onnx_data")):
        os.remove(os.path.join(external, "model_q4.onnx_data"))
    # As exporters write it: every weight of 1 KiB or more goes to the data
    # file; the few small constants the graph's shapes depend on stay inline.
    onnx.save(build_model(["last_hidden_state", "sentence_embedding"], layers=1), os.path.join(external, "model_q4.onnx"),
              save_as_external_data=True, all_tensors_to_one_file=True, location="model_q4.onnx_data",
              size_threshold=1024)
    with open(os.path.join(out, "tiny_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tiny_tokenizer(), f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
