"""Writes a TDT model folder with the sizes (about 680 MB) and op mix of a real speech model, with
random weights, for the speech-model benchmarks (run by a benchmark on first use, never by the
normal build: the files are large).

Usage: make_large_encoder.py <small TDT model folder> <output folder>

encoder-model.onnx  audio_signal [1, 128, T] f32, length [1] i64
                    -> outputs [1, 1024, T'] f32 with T' = ceil(T / 8), encoded_lengths [1] i64.
                    A strided Conv subsampling, 12 transformer blocks (LayerNorm, self-attention
                    with Softmax, feed-forward MatMuls with Relu, residual Adds), a last
                    projection.
decoder_joint-model.onnx
                    encoder_outputs [1, 1024, 1], targets [1, 1] i32, target_length [1] i32,
                    input_states_1/2 [2, 1, 640] -> outputs [1, 1, 1, 8198] (8193 token logits,
                    then 5 duration logits), output_states_1/2 [2, 1, 640]. A real decoder's
                    sizes (about 72 MB): the token's embedding (8193 x 640), two LSTM layers of
                    640, the joint network (1024 -> 640 and 640 -> 640, Relu, 640 -> 8198). The
                    blank's and the durations' biases make it emit about a token every few
                    frames and skip frames after a blank, as on speech.
vocab.txt:          copied from the small folder.
"""

import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

D, FFN, HEADS, BLOCKS, BANDS, STRIDE = 1024, 4096, 8, 12, 128, 8
PRED, VOCAB, DURATIONS, BLANK_BIAS = 640, 8193, 5, 3.7
DURATION_BIAS = [-1.0, 1.2, 1.2, 0.4, -1.0]


def decoder_joint(rng):
    inits, nodes = [], []

    def weight(name, shape, scale):
        inits.append(numpy_helper.from_array(rng.standard_normal(shape, dtype=np.float32) * scale, name))
        return name

    def const(name, array):
        inits.append(numpy_helper.from_array(array, name))
        return name

    def node(op, inputs, outputs, **attrs):
        nodes.append(helper.make_node(op, inputs, outputs if isinstance(outputs, list) else [outputs], **attrs))
        return outputs

    for i in range(3):
        const(f"layer{i}", np.array([i], np.int64))
    const("zero_axis", np.array([0], np.int64))
    const("seq_shape", np.array([1, 1, PRED], np.int64))
    const("out_shape", np.array([1, 1, 1, VOCAB + DURATIONS], np.int64))
    # The prediction network: the last token's embedding through two LSTM layers.
    y = node("Gather", [weight("embed", [VOCAB, PRED], 1.0), "targets"], "embedded")
    y = node("Reshape", [y, "seq_shape"], "embedded_seq")  # [seq 1, batch 1, PRED]
    hs, cs = [], []
    for layer in range(2):
        p = f"lstm{layer}."
        h0 = node("Slice", ["input_states_1", f"layer{layer}", f"layer{layer + 1}", "zero_axis"], p + "h0")
        c0 = node("Slice", ["input_states_2", f"layer{layer}", f"layer{layer + 1}", "zero_axis"], p + "c0")
        scale = 1.0 / np.sqrt(PRED)
        out = node("LSTM", [y, weight(p + "w", [1, 4 * PRED, PRED], scale), weight(p + "r", [1, 4 * PRED, PRED], scale),
                            const(p + "b", np.zeros((1, 8 * PRED), np.float32)), "", h0, c0],
                   [p + "y", p + "h", p + "c"], hidden_size=PRED)
        y = node("Reshape", [out[0], "seq_shape"], p + "y_seq")  # [1, 1, 1, PRED] -> [1, 1, PRED]
        hs.append(out[1])
        cs.append(out[2])
    node("Concat", hs, "output_states_1", axis=0)
    node("Concat", cs, "output_states_2", axis=0)
    # The joint network over the encoder frame and the prediction.
    e = node("Transpose", ["encoder_outputs"], "frame", perm=[0, 2, 1])  # [1, 1, D]
    e = node("MatMul", [e, weight("enc_proj", [D, PRED], 1.0 / np.sqrt(D))], "enc_proj_mm")
    e = node("Add", [e, const("enc_proj_b", np.zeros(PRED, np.float32))], "enc_proj_add")
    g = node("MatMul", [y, weight("pred_proj", [PRED, PRED], 1.0 / np.sqrt(PRED))], "pred_proj_mm")
    g = node("Add", [g, const("pred_proj_b", np.zeros(PRED, np.float32))], "pred_proj_add")
    j = node("Relu", [node("Add", [e, g], "joint_sum")], "joint_relu")
    bias = np.zeros(VOCAB + DURATIONS, np.float32)
    bias[VOCAB - 1] = BLANK_BIAS
    bias[VOCAB:] = DURATION_BIAS
    j = node("MatMul", [j, weight("out", [PRED, VOCAB + DURATIONS], 1.0 / np.sqrt(PRED))], "out_mm")
    j = node("Add", [j, const("out_b", bias)], "out_add")
    node("Reshape", [j, "out_shape"], "outputs")
    # target_length (always 1) is not read.
    state = [2, 1, PRED]
    graph = helper.make_graph(
        nodes, "large_decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, D, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, VOCAB + DURATIONS]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state)],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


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
    x = node("MatMul", [x, weight("proj", [D, D])], "proj_mm")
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
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, D, "T8"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    tmp = os.path.join(out_dir, "encoder-model.onnx.part")
    onnx.save(model, tmp)
    onnx.save(decoder_joint(rng), os.path.join(out_dir, "decoder_joint-model.onnx"))
    shutil.copyfile(os.path.join(small, "vocab.txt"), os.path.join(out_dir, "vocab.txt"))
    os.replace(tmp, os.path.join(out_dir, "encoder-model.onnx"))  # last: its presence means done


if __name__ == "__main__":
    main()
