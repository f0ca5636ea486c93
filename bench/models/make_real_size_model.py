"""Writes an embedding model as large as the one users download, with random weights.

Usage: make_real_size_model.py <model folder> [--table q4|float]
       make_real_size_model.py --matmul-layer <file>

The graph has the architecture and the size of the Gemma 3 encoder the
program downloads: 24 layers of width 768, bidirectional attention with 3
query heads and 1 key/value head of width 256 (normalised queries and keys,
rotary positions with the local and the global base), a gated feed-forward
of width 1152 with the tanh GELU, RMS norms before and after each block, a
token table of 262,144 x 768 scaled by the square root of the width, mean
pooling over the attention mask, two dense layers (768 -> 3072 -> 768) and L2
normalisation. Inputs input_ids and attention_mask (int64, [batch, n]),
outputs last_hidden_state [batch, n, 768] and sentence_embedding [batch,
768], as the embedder reads them. Every linear layer is a 4-bit
MatMulNBits of the com.microsoft domain with blocks of 32 and no zero
points; the token table is either 4-bit in blocks of 32 along the width,
looked up with GatherBlockQuantized (--table q4, the default), or a table of
32-bit floats looked up with Gather (--table float). The weights go to the
external-data file model_q4.onnx_data beside model_q4.onnx in the folder's
"onnx" sub-folder. The weights are random with a fixed seed: the vectors
mean nothing, but every build writes the same model and the runtime does
the same work as on the real one.

--matmul-layer writes the seven linear layers of one encoder layer alone, as
the same 4-bit MatMulNBits: input x [rows, 768]; outputs q, k, v and o (x
through 768 x 768, 768 x 256, 768 x 256 and 768 x 768), up (768 x 1152) and
down (x through the gate's 768 x 1152, then 1152 x 768). Run on many rows
at once, it measures what the runtime's 4-bit matrix multiply can do on the
machine, the arithmetic that bounds the encoder's speed.
"""
import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LAYERS = 24
WIDTH = 768
QUERY_HEADS = 3
KV_HEADS = 1
HEAD_WIDTH = 256
FFN_WIDTH = 1152
VOCABULARY = 262144
DENSE_WIDTH = 3072
BLOCK = 32
BITS = 4
EPSILON = 1e-6
# Every sixth layer attends with the global rotary base, the others with the local one.
GLOBAL_EVERY = 6
LOCAL_ROPE_BASE = 10000.0
GLOBAL_ROPE_BASE = 1000000.0
OPSET = 17
SEED = 300


class Graph:
    """Collects nodes and initializers under unique names."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def constant(self, array, stem="c"):
        name = self.name(stem)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, domain=None, stem=None, **attributes):
        out = self.name(stem or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], domain=domain, **attributes))
        return out

    def named_op(self, op_type, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attributes))
        return output


def quantized_blocks(rng, rows, columns):
    """Random 4-bit values of `rows` rows of `columns`, packed two to a byte
    (low nibble first) in blocks of BLOCK along the columns, with one float
    scale per block that gives the dequantised values a spread of about
    1 / sqrt(columns)."""
    values = np.clip(np.rint(rng.standard_normal((rows, columns), dtype=np.float32) * 2.2) + 8, 0, 15).astype(np.uint8)
    packed = values[:, 0::2] | (values[:, 1::2] << 4)
    blocks = columns // BLOCK
    scales = (rng.uniform(0.8, 1.2, (rows, blocks)) / (2.2 * math.sqrt(columns))).astype(np.float32)
    return packed.reshape(rows, blocks, BLOCK * BITS // 8), scales


def linear(g, x, k, n):
    """x @ W for a K x N weight stored as MatMulNBits stores it: N rows of K."""
    packed, scales = quantized_blocks(g.rng, n, k)
    b = g.constant(packed, "weight")
    s = g.constant(scales.reshape(-1), "scales")
    return g.op("MatMulNBits", [x, b, s], domain="com.microsoft", K=k, N=n, bits=BITS, block_size=BLOCK)


def rms_norm(g, x, width):
    """x / sqrt(mean(x^2) + eps) * weight, as an exporter writes it."""
    weight = g.constant((1.0 + g.rng.standard_normal(width) * 0.05).astype(np.float32), "norm_weight")
    squared = g.op("Mul", [x, x])
    mean = g.op("ReduceMean", [squared], axes=[-1], keepdims=1)
    root = g.op("Sqrt", [g.op("Add", [mean, g.constant(np.float32(EPSILON))])])
    return g.op("Mul", [g.op("Div", [x, root]), weight])


def rotate_half(g, x):
    half = HEAD_WIDTH // 2
    first = g.op("Slice", [x, g.constant(np.array([0], np.int64)), g.constant(np.array([half], np.int64)),
                           g.constant(np.array([-1], np.int64))])
    second = g.op("Slice", [x, g.constant(np.array([half], np.int64)), g.constant(np.array([HEAD_WIDTH], np.int64)),
                            g.constant(np.array([-1], np.int64))])
    return g.op("Concat", [g.op("Neg", [second]), first], axis=-1)


def rotary(g, x, cos, sin):
    return g.op("Add", [g.op("Mul", [x, cos]), g.op("Mul", [rotate_half(g, x), sin])])


def rotary_tables(g, positions, base):
    """cos and sin of every position's angles, [1, 1, n, HEAD_WIDTH]."""
    inverse = (1.0 / base ** (np.arange(0, HEAD_WIDTH, 2, dtype=np.float32) / HEAD_WIDTH)).astype(np.float32)
    angles = g.op("MatMul", [positions, g.constant(inverse.reshape(1, -1), "inv_freq")])  # [n, half]
    both = g.op("Concat", [angles, angles], axis=-1)
    shape = g.constant(np.array([1, 1, -1, HEAD_WIDTH], np.int64))
    return g.op("Reshape", [g.op("Cos", [both]), shape]), g.op("Reshape", [g.op("Sin", [both]), shape])


def heads(g, x, count, batch_and_length):
    """[b, n, count * HEAD_WIDTH] -> [b, count, n, HEAD_WIDTH]."""
    shape = g.op("Concat", [batch_and_length, g.constant(np.array([count, HEAD_WIDTH], np.int64))], axis=0)
    return g.op("Transpose", [g.op("Reshape", [x, shape])], perm=[0, 2, 1, 3])


def attention(g, x, bias, rope, batch_and_length):
    q = heads(g, linear(g, x, WIDTH, QUERY_HEADS * HEAD_WIDTH), QUERY_HEADS, batch_and_length)
    k = heads(g, linear(g, x, WIDTH, KV_HEADS * HEAD_WIDTH), KV_HEADS, batch_and_length)
    v = heads(g, linear(g, x, WIDTH, KV_HEADS * HEAD_WIDTH), KV_HEADS, batch_and_length)
    q = rotary(g, rms_norm(g, q, HEAD_WIDTH), *rope)
    k = rotary(g, rms_norm(g, k, HEAD_WIDTH), *rope)
    # The one key/value head serves all query heads by broadcasting.
    scores = g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])])
    scores = g.op("Add", [g.op("Mul", [scores, g.constant(np.float32(HEAD_WIDTH ** -0.5))]), bias])
    weights = g.op("Softmax", [scores], axis=-1)
    mixed = g.op("Transpose", [g.op("MatMul", [weights, v])], perm=[0, 2, 1, 3])
    shape = g.op("Concat", [batch_and_length, g.constant(np.array([QUERY_HEADS * HEAD_WIDTH], np.int64))], axis=0)
    return linear(g, g.op("Reshape", [mixed, shape]), QUERY_HEADS * HEAD_WIDTH, WIDTH)


def gelu_tanh(g, x):
    cubed = g.op("Mul", [g.op("Mul", [x, x]), x])
    inner = g.op("Mul", [g.op("Add", [x, g.op("Mul", [cubed, g.constant(np.float32(0.044715))])]),
                         g.constant(np.float32(math.sqrt(2.0 / math.pi)))])
    one_plus = g.op("Add", [g.op("Tanh", [inner]), g.constant(np.float32(1.0))])
    return g.op("Mul", [g.op("Mul", [x, one_plus]), g.constant(np.float32(0.5))])


def feed_forward(g, x):
    gate = gelu_tanh(g, linear(g, x, WIDTH, FFN_WIDTH))
    up = linear(g, x, WIDTH, FFN_WIDTH)
    return linear(g, g.op("Mul", [gate, up]), FFN_WIDTH, WIDTH)


def token_embeddings(g, ids, table):
    if table == "q4":
        packed, scales = quantized_blocks(g.rng, VOCABULARY, WIDTH)
        data = g.constant(packed.reshape(VOCABULARY, -1), "embed_tokens_quantized")
        s = g.constant((scales * math.sqrt(WIDTH) * 0.03).astype(np.float32), "embed_tokens_scales")
        looked_up = g.op("GatherBlockQuantized", [data, ids, s], domain="com.microsoft", gather_axis=0,
                         quantize_axis=1, block_size=BLOCK, bits=BITS)
    else:
        values = (g.rng.standard_normal((VOCABULARY, WIDTH), dtype=np.float32) * 0.03).astype(np.float32)
        looked_up = g.op("Gather", [g.constant(values, "embed_tokens"), ids], axis=0)
    return g.op("Mul", [looked_up, g.constant(np.float32(math.sqrt(WIDTH)))])


def build(table):
    g = Graph(np.random.default_rng(SEED))
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])

    batch_and_length = g.op("Shape", ["input_ids"])
    length = g.op("Shape", ["input_ids"], start=1, end=2)
    positions = g.op("Cast", [g.op("Range", [g.constant(np.int64(0)), g.op("Squeeze", [length]),
                                             g.constant(np.int64(1))])], to=TensorProto.FLOAT)
    positions = g.op("Unsqueeze", [positions, g.constant(np.array([1], np.int64))])  # [n, 1]
    local_rope = rotary_tables(g, positions, LOCAL_ROPE_BASE)
    global_rope = rotary_tables(g, positions, GLOBAL_ROPE_BASE)

    # Padding keys get the lowest float added to their scores: after the
    # softmax they weigh exactly nothing.
    mask_f = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    blocked = g.op("Mul", [g.op("Sub", [g.constant(np.float32(1.0)), mask_f]),
                           g.constant(np.float32(np.finfo(np.float32).min))])
    bias = g.op("Unsqueeze", [blocked, g.constant(np.array([1, 2], np.int64))])  # [b, 1, 1, n]

    hidden = token_embeddings(g, "input_ids", table)
    for layer in range(LAYERS):
        rope = global_rope if (layer + 1) % GLOBAL_EVERY == 0 else local_rope
        attended = attention(g, rms_norm(g, hidden, WIDTH), bias, rope, batch_and_length)
        hidden = g.op("Add", [hidden, rms_norm(g, attended, WIDTH)])
        fed = feed_forward(g, rms_norm(g, hidden, WIDTH))
        hidden = g.op("Add", [hidden, rms_norm(g, fed, WIDTH)])
    final = rms_norm(g, hidden, WIDTH)
    g.named_op("Identity", [final], "last_hidden_state")

    # Mean of the tokens the mask keeps.
    mask_3d = g.op("Unsqueeze", [mask_f, g.constant(np.array([2], np.int64))])
    summed = g.op("ReduceSum", [g.op("Mul", [final, mask_3d]), g.constant(np.array([1], np.int64))], keepdims=0)
    counts = g.op("Max", [g.op("ReduceSum", [mask_3d, g.constant(np.array([1], np.int64))], keepdims=0),
                          g.constant(np.float32(1e-9))])
    pooled = g.op("Div", [summed, counts])
    dense = linear(g, linear(g, pooled, WIDTH, DENSE_WIDTH), DENSE_WIDTH, WIDTH)
    norm = g.op("Max", [g.op("Sqrt", [g.op("ReduceSum", [g.op("Mul", [dense, dense]),
                                                          g.constant(np.array([1], np.int64))], keepdims=1)]),
                        g.constant(np.float32(1e-12))])
    g.named_op("Div", [dense, norm], "sentence_embedding")

    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", WIDTH]),
               helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", WIDTH])]
    graph = helper.make_graph(g.nodes, "main_graph", [ids, mask], outputs, initializer=g.initializers)
    model = helper.make_model(graph, producer_name="quillora-bench",
                              opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 8
    return model


def build_matmul_layer():
    g = Graph(np.random.default_rng(SEED))
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["rows", WIDTH])
    shapes = {"q": (WIDTH, QUERY_HEADS * HEAD_WIDTH), "k": (WIDTH, KV_HEADS * HEAD_WIDTH),
              "v": (WIDTH, KV_HEADS * HEAD_WIDTH), "o": (QUERY_HEADS * HEAD_WIDTH, WIDTH), "up": (WIDTH, FFN_WIDTH)}
    outputs = []
    for name, (k, n) in shapes.items():
        g.named_op("Identity", [linear(g, "x", k, n)], name)
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["rows", n]))
    gate = linear(g, "x", WIDTH, FFN_WIDTH)
    g.named_op("Identity", [linear(g, gate, FFN_WIDTH, WIDTH)], "down")
    outputs.append(helper.make_tensor_value_info("down", TensorProto.FLOAT, ["rows", WIDTH]))
    graph = helper.make_graph(g.nodes, "matmul_layer", [x], outputs, initializer=g.initializers)
    model = helper.make_model(graph, producer_name="quillora-bench",
                              opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 8
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--table", choices=["q4", "float"], default="q4")
    parser.add_argument("--matmul-layer", metavar="FILE")
    arguments = parser.parse_args()
    if arguments.matmul_layer:
        os.makedirs(os.path.dirname(os.path.abspath(arguments.matmul_layer)), exist_ok=True)
        onnx.save_model(build_matmul_layer(), arguments.matmul_layer + ".partial")
        os.replace(arguments.matmul_layer + ".partial", arguments.matmul_layer)
        return
    if not arguments.folder:
        parser.error("the model folder is missing")
    onnx_dir = os.path.join(arguments.folder, "onnx")
    os.makedirs(onnx_dir, exist_ok=True)
    model = build(arguments.table)
    # Written beside under temporary names first, so that an interrupted
    # run never leaves a model that looks complete.
    path = os.path.join(onnx_dir, "model_q4.onnx")
    data = os.path.join(onnx_dir, "model_q4.onnx_data")
    for stale in (path, data):
        if os.path.exists(stale):
            os.remove(stale)
    onnx.save_model(model, path + ".partial", save_as_external_data=True, all_tensors_to_one_file=True,
                    location="model_q4.onnx_data", size_threshold=1024)
    os.replace(path + ".partial", path)


if __name__ == "__main__":
    main()
