"""Writes a TDT model folder whose encoder has the size (about 600 MB) and op mix of a real
speech encoder, with random weights, for the model-load benchmark (run by the benchmark on first
use, never by the normal build: the file is large).

Usage: make_large_encoder.py <small TDT model folder> <output folder>

encoder-model.onnx  audio_signal [1, 128, T] f32, length [1] i64
                    -> outputs [1, 16, T'] f32 with T' = ceil(T / 8), encoded_lengths [1] i64.
                    A strided Conv subsampling, 12 transformer blocks (LayerNorm, self-attention
                    with Softmax, feed-forward MatMuls with Relu, residual Adds), a projection to
                    the 16 channels the small joint decoder reads.
decoder_joint-model.onnx, vocab.txt: copied from the small folder, so the folder loads and
                    transcribes like a real one.
"""

import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

D, FFN, HEADS, BLOCKS, BANDS, OUT, STRIDE = 1024, 4096, 8, 12, 128, 16, 8


def main():
    small, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(19)
    inits, nodes = [], []

    def weight(name, shape, scale=None):
        scale = scale if scale is not None else 1.0 / np.sqrt(shape[0])
        inits.append(numpy_helper.from_array((rng.standard_normal(shape, dtype=np.float32) * scale), name))
        return name

    def const(name, array):
        inits.append(numpy_helper.from_array(array, name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    # Subsampling: Conv over time with stride 8, channels = bands -> D.
    x = node("Conv", ["audio_signal", weight("sub.w", [D, BANDS, STRIDE], 0.05), const("sub.b", np.zeros(D, np.float32))],
             "sub", strides=[STRIDE], pads=[0, STRIDE - 1])
    x = node("Transpose", [x], "sub_t", perm=[0, 2, 1])  # [1, T', D]
    head = D // HEADS
    const("heads_shape", np.array([0, -1, HEADS, head], np.int64))
    const("merge_shape", np.array([0, -1, D], np.int64))
    const("ln_scale", np.ones(D, np.float32))
    const("ln_bias", np.zeros(D, np.float32))
    const("att_scale", np.array(1.0 / np.sqrt(head), np.float32))
    for b in range(BLOCKS):
        p = f"b{b}."
        h = node("LayerNormalization", [x, "ln_scale", "ln_bias"], p + "ln1", axis=-1)
        qkv = []
        for part in ("q", "k", "v"):
            m = node("MatMul", [h, weight(p + part, [D, D])], p + part + "_mm")
            m = node("Add", [m, const(p + part + "_b", np.zeros(D, np.float32))], p + part + "_add")
            m = node("Reshape", [m, "heads_shape"], p + part + "_r")
            qkv.append(node("Transpose", [m], p + part + "_t", perm=[0, 2, 1, 3]))
        kt = node("Transpose", [qkv[1]], p + "kt", perm=[0, 1, 3, 2])
        s = node("MatMul", [qkv[0], kt], p + "scores")
        s = node("Mul", [s, "att_scale"], p + "scaled")
        a = node("Softmax", [s], p + "probs", axis=-1)
        c = node("MatMul", [a, qkv[2]], p + "ctx")
        c = node("Transpose", [c], p + "ctx_t", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "merge_shape"], p + "ctx_r")
        c = node("MatMul", [c, weight(p + "o", [D, D], 0.1 / np.sqrt(D))], p + "o_mm")
        x = node("Add", [x, c], p + "res1")
        h = node("LayerNormalization", [x, "ln_scale", "ln_bias"], p + "ln2", axis=-1)
        f = node("MatMul", [h, weight(p + "ff1", [D, FFN])], p + "ff1_mm")
        f = node("Add", [f, const(p + "ff1_b", np.zeros(FFN, np.float32))], p + "ff1_add")
        f = node("Relu", [f], p + "relu")
        f = node("MatMul", [f, weight(p + "ff2", [FFN, D], 0.1 / np.sqrt(FFN))], p + "ff2_mm")
        x = node("Add", [x, f], p + "res2")
    x = node("LayerNormalization", [x, "ln_scale", "ln_bias"], "ln_out", axis=-1)
    x = node("MatMul", [x, weight("proj", [D, OUT])], "proj_mm")
    node("Transpose", [x], "outputs", perm=[0, 2, 1])
    # encoded_lengths = ceil(length / 8)
    const("seven", np.array([STRIDE - 1], np.int64))
    const("eight", np.array([STRIDE], np.int64))
    node("Add", ["length", "seven"], "len_plus")
    node("Div", ["len_plus", "eight"], "encoded_lengths")

    graph = helper.make_graph(
        nodes, "large_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, BANDS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, OUT, "T8"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    tmp = os.path.join(out_dir, "encoder-model.onnx.part")
    onnx.save(model, tmp)
    for name in ("decoder_joint-model.onnx", "vocab.txt"):
        shutil.copyfile(os.path.join(small, name), os.path.join(out_dir, name))
    os.replace(tmp, os.path.join(out_dir, "encoder-model.onnx"))


if __name__ == "__main__":
    main()
