"""Writes small deterministic speech models for the runner's tests (run at build time).

Usage: gen_fixtures.py <fixtures dir>

parakeet_tdt/ (a TDT model folder)
  encoder-model.onnx  audio_signal [1, 128, T] f32, length [1] i64
                      -> outputs [1, 16, T'] f32 with T' = ceil(T / 8), encoded_lengths [1] i64.
                      Features are averaged over 8 frames (the last group may be shorter), each
                      band has the mean over all 128 bands of its frame subtracted (contrast), and
                      output channel g is the largest of bands 8g .. 8g+7.
  decoder_joint-model.onnx
                      encoder_outputs [1, 16, 1], targets [1, 1] i32, target_length [1] i32,
                      input_states_1/2 [2, 1, 640] -> outputs [1, 1, 1, 8198] (8193 token logits, then
                      5 duration logits), output_states_1/2 [2, 1, 640].
                      Token 1 + g has the logit x[g] when channel g is the loudest (ties keep
                      all of them) and -1000 otherwise, minus 100 when it is the fed target; the
                      blank 8192 has 0.75, every other token -1000. So a loudest channel above
                      0.75 is emitted once, when it becomes the loudest, and silence (all features
                      0) gives blank only. Durations always predict index 2.
                      output_states_1 = input_states_1 + 1 (counts emitted tokens),
                      output_states_2 = input_states_2.
  vocab.txt           "<unk> 0", ids 1..16 the words ▁alpha .. ▁papa (channel 0 .. 15),
                      "▁tok<id>" for the other ids, "<blk> 8192".

parakeet_ctc/ (a CTC model folder)
  model.onnx          input_features [1, T, 80] f32, attention_mask [1, T] i64
                      -> logits [1, T', 1025] with T' = ceil(T / 8): the same pooling and contrast
                      over 10 channels of 8 bands; class 1 + g has the logit x[g], the blank 1024
                      has 0.75, every other class -1000.
  tokenizer.json      BPE with a Metaspace pre-tokenizer and decoder; ids 1..10 are ▁alpha ..
                      ▁juliett, ids 11.. a few word pieces (see CTC_PIECES), "<unk>" 0 and "<pad>"
                      1024 are special tokens.

What audio gives: digital silence gives no text in either flavour. A sine burst lights the
channel of its frequency: 1 kHz is TDT channel 5 (foxtrot) / CTC channel 3 (delta), 3 kHz is TDT
channel 10 (kilo) / CTC channel 6 (golf); so 0.5 s silence, 0.4 s of 1 kHz, 0.5 s silence, 0.4 s
of 3 kHz, 0.5 s silence reads "foxtrot kilo" (TDT) and "delta golf" (CTC). Speech (espeak-ng)
gives a deterministic string of channel words, one per change of the loudest channel.

speech_variants/      broken or unusual networks for error paths: encoder_2d.onnx and
                      encoder_4d.onnx (outputs of the wrong rank), decoder_state_f64.onnx
                      (output_states_1 as f64), ctc_batch2.onnx (logits [2, T', 1025]) and
                      ctc_2d.onnx (logits [T', 1025]); decoder_joint_dense.onnx (the decoder's
                      inputs and outputs through two matrix products with random weights,
                      16 -> 512, Relu, 512 -> 8198: products whose last bits depend on how the
                      weights are laid out for the matrix kernels).
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
TDT_BANDS, TDT_CHANNELS = 128, 16
CTC_BANDS, CTC_CHANNELS = 80, 10
TDT_VOCAB = 8193
TDT_BLANK = 8192
CTC_CLASSES = 1025
CTC_BLANK = 1024
BLANK_LOGIT = 0.75
DURATIONS = 5
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
         "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"]
MARK = "\u2581"
# CTC word pieces after the channel words, ids 11 .. (tests decode these ids directly).
CTC_PIECES = [MARK + "hel", "lo", MARK + "wor", "ld", ",", ".", MARK + "it", "'s", MARK + "na\u00efve"]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def pooled_channels(x_name, bands, channels, prefix):
    """Nodes from [1, bands, T] to [1, channels, T'] (pool by 8, contrast, largest per group)."""
    nodes = [
        helper.make_node("AveragePool", [x_name], [prefix + "pooled"], kernel_shape=[8], strides=[8],
                         ceil_mode=1),
        helper.make_node("ReduceMean", [prefix + "pooled"], [prefix + "mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", [prefix + "pooled", prefix + "mean"], [prefix + "contrast"]),
        helper.make_node("Reshape", [prefix + "contrast", prefix + "split"], [prefix + "grouped"]),
        helper.make_node("ReduceMax", [prefix + "grouped"], [prefix + "channels"], axes=[2], keepdims=0),
    ]
    inits = [const(prefix + "split", np.array([1, channels, bands // channels, -1], dtype=np.int64))]
    return nodes, inits, prefix + "channels"


def tdt_encoder(rank=3):
    nodes, inits, out = pooled_channels("audio_signal", TDT_BANDS, TDT_CHANNELS, "enc_")
    if rank == 3:
        nodes.append(helper.make_node("Identity", [out], ["outputs"]))
        out_shape = [1, TDT_CHANNELS, "Tp"]
    elif rank == 2:
        nodes.append(helper.make_node("Squeeze", [out, "axis0"], ["outputs"]))
        inits.append(const("axis0", np.array([0], dtype=np.int64)))
        out_shape = [TDT_CHANNELS, "Tp"]
    else:
        nodes.append(helper.make_node("Unsqueeze", [out, "axis0"], ["outputs"]))
        inits.append(const("axis0", np.array([0], dtype=np.int64)))
        out_shape = [1, 1, TDT_CHANNELS, "Tp"]
    nodes += [
        helper.make_node("Add", ["length", "seven"], ["length_up"]),
        helper.make_node("Div", ["length_up", "eight"], ["encoded_lengths"]),
    ]
    inits += [const("seven", np.array([7], dtype=np.int64)), const("eight", np.array([8], dtype=np.int64))]
    graph = helper.make_graph(
        nodes, "tdt_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, TDT_BANDS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, out_shape),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        inits)
    return helper.make_model(graph, opset_imports=OPSET)


def tdt_decoder(state_1_type=TensorProto.FLOAT):
    w = np.zeros((TDT_CHANNELS, TDT_VOCAB), dtype=np.float32)
    bias = np.full(TDT_VOCAB, -1000.0, dtype=np.float32)
    for c in range(TDT_CHANNELS):
        w[c, 1 + c] = 1.0
        bias[1 + c] = 0.0
    bias[TDT_BLANK] = BLANK_LOGIT
    token_ids = np.arange(TDT_VOCAB, dtype=np.int32)
    token_ids[TDT_BLANK] = -1  # the blank fed as target is never penalised
    durations = np.zeros((1, DURATIONS), dtype=np.float32)
    durations[0, 2] = 1.0
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "x_shape"], ["x_all"]),
        # Only the loudest channel keeps its value; the others drop to -1000.
        helper.make_node("ReduceMax", ["x_all"], ["x_max"], axes=[1], keepdims=1),
        helper.make_node("Equal", ["x_all", "x_max"], ["is_max"]),
        helper.make_node("Where", ["is_max", "x_all", "quiet"], ["x"]),
        helper.make_node("MatMul", ["x", "w"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["biased"]),
        helper.make_node("Reshape", ["targets", "flat"], ["target_flat"]),
        helper.make_node("Equal", ["ids", "target_flat"], ["is_target"]),
        helper.make_node("Cast", ["is_target"], ["is_target_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["is_target_f", "penalty"], ["repeat_penalty"]),
        helper.make_node("Add", ["biased", "repeat_penalty"], ["token_logits"]),
        helper.make_node("Cast", ["target_length"], ["target_length_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["target_length_f", "zero"], ["no_effect"]),
        helper.make_node("Add", ["durations", "no_effect"], ["duration_logits"]),
        helper.make_node("Concat", ["token_logits", "duration_logits"], ["joint"], axis=1),
        helper.make_node("Reshape", ["joint", "out_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one"], ["next_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    if state_1_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["next_1"], ["output_states_1"]))
    else:
        nodes.append(helper.make_node("Cast", ["next_1"], ["output_states_1"], to=state_1_type))
    inits = [
        const("x_shape", np.array([1, TDT_CHANNELS], dtype=np.int64)),
        const("w", w), const("bias", bias),
        const("flat", np.array([1], dtype=np.int64)),
        const("ids", token_ids),
        const("quiet", np.array(-1000.0, dtype=np.float32)),
        const("penalty", np.array(-100.0, dtype=np.float32)),
        const("zero", np.array(0.0, dtype=np.float32)),
        const("one", np.array(1.0, dtype=np.float32)),
        const("durations", durations),
        const("out_shape", np.array([1, 1, 1, TDT_VOCAB + DURATIONS], dtype=np.int64)),
    ]
    return decoder_model(nodes, inits, "tdt_decoder_joint", state_1_type)


def decoder_model(nodes, inits, name, state_1_type=TensorProto.FLOAT):
    """The decoder_joint interface around the given nodes."""
    state = [2, 1, 640]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, TDT_CHANNELS, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, TDT_VOCAB + DURATIONS]),
         helper.make_tensor_value_info("output_states_1", state_1_type, state),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state)],
        inits)
    return helper.make_model(graph, opset_imports=OPSET)


def tdt_decoder_dense(hidden=512):
    rng = np.random.default_rng(7)
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "x_shape"], ["x"]),
        helper.make_node("MatMul", ["x", "w1"], ["h"]),
        helper.make_node("Relu", ["h"], ["h_relu"]),
        helper.make_node("MatMul", ["h_relu", "w2"], ["joint"]),
        helper.make_node("Reshape", ["joint", "out_shape"], ["outputs"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits = [
        const("x_shape", np.array([1, TDT_CHANNELS], dtype=np.int64)),
        const("w1", rng.standard_normal((TDT_CHANNELS, hidden), dtype=np.float32)),
        const("w2", rng.standard_normal((hidden, TDT_VOCAB + DURATIONS), dtype=np.float32) / np.sqrt(hidden)),
        const("out_shape", np.array([1, 1, 1, TDT_VOCAB + DURATIONS], dtype=np.int64)),
    ]
    return decoder_model(nodes, inits, "tdt_decoder_joint_dense")


def ctc_model(batch=1, rank=3):
    w = np.zeros((CTC_CHANNELS, CTC_CLASSES), dtype=np.float32)
    bias = np.full(CTC_CLASSES, -1000.0, dtype=np.float32)
    for c in range(CTC_CHANNELS):
        w[c, 1 + c] = 1.0
        bias[1 + c] = 0.0
    bias[CTC_BLANK] = BLANK_LOGIT
    nodes = [helper.make_node("Transpose", ["input_features"], ["bands_first"], perm=[0, 2, 1])]
    pool_nodes, inits, out = pooled_channels("bands_first", CTC_BANDS, CTC_CHANNELS, "ctc_")
    nodes += pool_nodes
    nodes += [
        helper.make_node("Transpose", [out], ["frames_first"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames_first", "w"], ["scores"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["mask_f"], ["mask_sum"], keepdims=0),
        helper.make_node("Mul", ["mask_sum", "zero"], ["no_effect"]),
        helper.make_node("Add", ["bias", "no_effect"], ["bias_used"]),
        helper.make_node("Add", ["scores", "bias_used"], ["logits_1"]),
    ]
    inits += [const("w", w), const("bias", bias), const("zero", np.array(0.0, dtype=np.float32))]
    if batch == 2:
        nodes.append(helper.make_node("Concat", ["logits_1", "logits_1"], ["logits"], axis=0))
        out_shape = [2, "Tp", CTC_CLASSES]
    elif rank == 2:
        nodes.append(helper.make_node("Squeeze", ["logits_1", "axis0"], ["logits"]))
        inits.append(const("axis0", np.array([0], dtype=np.int64)))
        out_shape = ["Tp", CTC_CLASSES]
    else:
        nodes.append(helper.make_node("Identity", ["logits_1"], ["logits"]))
        out_shape = [1, "Tp", CTC_CLASSES]
    graph = helper.make_graph(
        nodes, "ctc",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, "T", CTC_BANDS]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "T"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, out_shape)],
        inits)
    return helper.make_model(graph, opset_imports=OPSET)


def tdt_vocab():
    lines = ["<unk> 0"]
    lines += [f"{MARK}{word} {1 + i}" for i, word in enumerate(WORDS)]
    lines += [f"{MARK}tok{i} {i}" for i in range(1 + len(WORDS), TDT_BLANK)]
    lines.append(f"<blk> {TDT_BLANK}")
    return "\n".join(lines) + "\n"


def ctc_tokenizer():
    vocab = {"<unk>": 0}
    for i, word in enumerate(WORDS[:CTC_CHANNELS]):
        vocab[MARK + word] = 1 + i
    for piece in CTC_PIECES:
        vocab[piece] = len(vocab)
    while len(vocab) < CTC_BLANK:
        vocab[f"{MARK}tok{len(vocab)}"] = len(vocab)
    special = dict(single_word=False, lstrip=False, rstrip=False, normalized=False, special=True)
    metaspace = {"type": "Metaspace", "replacement": MARK, "prepend_scheme": "always", "split": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [dict(id=0, content="<unk>", **special), dict(id=CTC_BLANK, content="<pad>", **special)],
        "normalizer": None,
        "pre_tokenizer": metaspace,
        "post_processor": None,
        "decoder": metaspace,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": False, "vocab": vocab, "merges": []},
    }


def main(out):
    tdt = os.path.join(out, "parakeet_tdt")
    save(tdt_encoder(), os.path.join(tdt, "encoder-model.onnx"))
    save(tdt_decoder(), os.path.join(tdt, "decoder_joint-model.onnx"))
    with open(os.path.join(tdt, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write(tdt_vocab())

    ctc = os.path.join(out, "parakeet_ctc")
    save(ctc_model(), os.path.join(ctc, "model.onnx"))
    with open(os.path.join(ctc, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(ctc_tokenizer(), f, ensure_ascii=False, indent=1)

    variants = os.path.join(out, "speech_variants")
    save(tdt_encoder(rank=2), os.path.join(variants, "encoder_2d.onnx"))
    save(tdt_encoder(rank=4), os.path.join(variants, "encoder_4d.onnx"))
    save(tdt_decoder(TensorProto.DOUBLE), os.path.join(variants, "decoder_state_f64.onnx"))
    save(ctc_model(batch=2), os.path.join(variants, "ctc_batch2.onnx"))
    save(ctc_model(rank=2), os.path.join(variants, "ctc_2d.onnx"))
    save(tdt_decoder_dense(), os.path.join(variants, "decoder_joint_dense.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
