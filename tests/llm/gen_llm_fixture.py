"""Writes the language-model fixtures into <out>/llm:

  qwen/   a tiny decoder-only model whose replies are known in advance, with a byte-level BPE
          tokenizer.json and our config.json. The UI end-to-end tests can use it as models/qwen.
  bench/  a small random-weight transformer with real attention over the same tokenizer, for
          the engine benchmark (its replies mean nothing; special tokens are never chosen).

The tiny model is a real KV-cache decoder (past_key_values.N.key/value in, present.N.key/value
out, [batch, heads, past_len, head_dim]) whose logits follow fixed rules:
  * after "\n" (the end of the ChatML assistant header) the reply chain starts; each chain token
    names the next one and the last names <|im_end|>; any other token is followed by <|im_end|>;
  * which chain is used depends on the <|im_start|> tokens in the whole cached context: at most
    four gives REPLY_FIRST, five or more (a second turn on top of a kept cache) REPLY_LATER;
  * the model checks that the positions it was given are 0..n-1 over everything it has seen
    (cache included); when they are not, every step answers "!".
So a test knows the exact reply, sees whether the cache was carried over, and catches wrong
position ids or a broken cache.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
HEADS = 2
HEAD_DIM = 4
LAYERS = 2

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
# Word tokens of the two replies; [0xC3], [0xA9] are the two bytes of "é" as separate tokens,
# so one character is split over two generation steps.
REPLY_FIRST = ["Hello", " from", " the", " tiny", " caf", b"\xc3", b"\xa9", " model", "."]
REPLY_LATER = ["Still", " here", ",", " same", " conversation", "."]
EXTRA_WORDS = [" you", " are", " a", " helpful", " assistant", "system", "user", "Summar", "ize"]


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_CHARS = bytes_to_unicode()


def to_token(piece):
    data = piece if isinstance(piece, bytes) else piece.encode("utf-8")
    return "".join(BYTE_CHARS[b] for b in data)


def build_tokenizer():
    vocab = {}
    for b in range(256):
        vocab[BYTE_CHARS[b]] = b
    merges = []
    words = [w for w in REPLY_FIRST + REPLY_LATER + EXTRA_WORDS if isinstance(w, str) and len(w.encode()) > 1]
    for word in words:
        sym = to_token(word)
        # Left-to-right merges: "H e", "He l", "Hel l", ...
        for i in range(2, len(sym) + 1):
            left, right = sym[: i - 1], sym[i - 1]
            merged = sym[:i]
            if merged not in vocab:
                vocab[merged] = len(vocab)
                merges.append(f"{left} {right}")
    added = []
    for name in SPECIALS:
        tid = len(vocab)
        vocab[name] = tid
        added.append({"id": tid, "content": name, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    split_regex = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                   r"|\s*[\r\n]+|\s+(?!\S)|\s+")
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": split_regex}, "behavior": "Isolated", "invert": False},
            byte_level]},
        "post_processor": byte_level,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": False, "vocab": vocab, "merges": merges},
    }
    return tokenizer, vocab


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def io_decls(vocab_size, kv_heads, kv_dim, layers):
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "total"]),
        helper.make_tensor_value_info("position_ids", TensorProto.INT64, ["batch", "seq"]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "seq", vocab_size])]
    for layer in range(layers):
        for kind in ("key", "value"):
            inputs.append(helper.make_tensor_value_info(
                f"past_key_values.{layer}.{kind}", TensorProto.FLOAT, ["batch", kv_heads, "past", kv_dim]))
            outputs.append(helper.make_tensor_value_info(
                f"present.{layer}.{kind}", TensorProto.FLOAT, ["batch", kv_heads, "total", kv_dim]))
    return inputs, outputs


def heads_node(src, dst, heads, dim, nodes):
    """[b, n, heads*dim] -> [b, heads, n, dim]"""
    nodes.append(helper.make_node("Reshape", [src, "shape_bnhd"], [dst + "_r"]))
    nodes.append(helper.make_node("Transpose", [dst + "_r"], [dst], perm=[0, 2, 1, 3]))


def causal_allowed(nodes, inits):
    """allowed[b, n, total] as float: key j visible to query i when j <= past + i and mask[j] = 1."""
    inits += [const("i64_0", np.array(0, np.int64)), const("i64_1", np.array(1, np.int64)),
              const("axis1", np.array([1], np.int64)), const("axis0", np.array([0], np.int64)),
              const("axis_m1", np.array([-1], np.int64))]
    nodes += [
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "i64_1"], ["n"], axis=0),
        helper.make_node("Shape", ["attention_mask"], ["mask_shape"]),
        helper.make_node("Gather", ["mask_shape", "i64_1"], ["total"], axis=0),
        helper.make_node("Sub", ["total", "n"], ["past"]),
        helper.make_node("Range", ["i64_0", "total", "i64_1"], ["key_idx"]),
        helper.make_node("Range", ["past", "total", "i64_1"], ["query_idx"]),
        helper.make_node("Unsqueeze", ["key_idx", "axis0"], ["key_row"]),
        helper.make_node("Unsqueeze", ["query_idx", "axis_m1"], ["query_col"]),
        helper.make_node("LessOrEqual", ["key_row", "query_col"], ["causal_b"]),
        helper.make_node("Cast", ["causal_b"], ["causal"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis1"], ["mask_b1t"]),
        helper.make_node("Mul", ["causal", "mask_b1t"], ["allowed"]),  # [b, n, total]
    ]


def build_rule_model(vocab):
    V = len(vocab)
    D = HEADS * HEAD_DIM
    rng = np.random.default_rng(7)
    im_start = vocab["<|im_start|>"]
    im_end = vocab["<|im_end|>"]
    newline = vocab[BYTE_CHARS[ord("\n")]]
    bang = vocab[BYTE_CHARS[ord("!")]]

    def chain_table(words):
        ids = [vocab[to_token(w)] for w in words]
        assert len(set(ids)) == len(ids), "chain tokens must be unique"
        table = np.zeros((V, V), np.float32)
        table[:, im_end] = 10.0
        table[newline, :] = 0.0
        table[newline, ids[0]] = 10.0
        for a, b in zip(ids, ids[1:] + [im_end]):
            table[a, :] = 0.0
            table[a, b] = 10.0
        return table

    nodes, inits = [], []
    inits += [const("table_first", chain_table(REPLY_FIRST)), const("table_later", chain_table(REPLY_LATER)),
              const("shape_bnhd", np.array([0, 0, HEADS, HEAD_DIM], np.int64)),
              const("pos_dir", np.eye(D, dtype=np.float32)[2]),
              const("one", np.array(1.0, np.float32)), const("half", np.array(0.5, np.float32)),
              const("four_half", np.array(4.5, np.float32)),
              const("bang_row", (np.eye(V, dtype=np.float32)[bang] * 10.0)),
              const("head0", np.array(0, np.int64)),
              const("feat_count", np.array(0, np.int64)), const("feat_ims", np.array(1, np.int64)),
              const("feat_pos", np.array(2, np.int64))]
    causal_allowed(nodes, inits)
    nodes += [helper.make_node("Cast", ["position_ids"], ["pos_f"], to=TensorProto.FLOAT),
              helper.make_node("Unsqueeze", ["pos_f", "axis_m1"], ["pos_col"]),
              helper.make_node("Mul", ["pos_col", "pos_dir"], ["pos_feat"])]
    for layer in range(LAYERS):
        emb_k = rng.normal(0, 1, (V, D)).astype(np.float32)
        emb_v = rng.normal(0, 1, (V, D)).astype(np.float32)
        if layer == 0:
            # Head 0 of layer 0 carries the features: [1, is_im_start, position, 0].
            emb_v[:, :HEAD_DIM] = 0.0
            emb_v[:, 0] = 1.0
            emb_v[im_start, 1] = 1.0
        inits += [const(f"emb_k{layer}", emb_k), const(f"emb_v{layer}", emb_v)]
        nodes.append(helper.make_node("Gather", [f"emb_k{layer}", "input_ids"], [f"k{layer}_flat"], axis=0))
        nodes.append(helper.make_node("Gather", [f"emb_v{layer}", "input_ids"], [f"v{layer}_raw"], axis=0))
        v_src = f"v{layer}_raw"
        if layer == 0:
            nodes.append(helper.make_node("Add", [v_src, "pos_feat"], ["v0_flat"]))
            v_src = "v0_flat"
        heads_node(f"k{layer}_flat", f"k{layer}", HEADS, HEAD_DIM, nodes)
        heads_node(v_src, f"v{layer}", HEADS, HEAD_DIM, nodes)
        for kind, new in (("key", f"k{layer}"), ("value", f"v{layer}")):
            nodes.append(helper.make_node("Concat", [f"past_key_values.{layer}.{kind}", new],
                                          [f"present.{layer}.{kind}"], axis=2))
    nodes += [
        helper.make_node("Gather", ["present.0.value", "head0"], ["v_head0"], axis=1),  # [b, total, HD]
        helper.make_node("MatMul", ["allowed", "v_head0"], ["summed"]),  # [b, n, HD]
        helper.make_node("Gather", ["summed", "feat_count"], ["count"], axis=2),
        helper.make_node("Gather", ["summed", "feat_ims"], ["ims"], axis=2),
        helper.make_node("Gather", ["summed", "feat_pos"], ["possum"], axis=2),
        # positions are right when their sum is count * (count - 1) / 2
        helper.make_node("Sub", ["count", "one"], ["count_m1"]),
        helper.make_node("Mul", ["count", "count_m1"], ["count_sq"]),
        helper.make_node("Mul", ["count_sq", "half"], ["expected"]),
        helper.make_node("Sub", ["possum", "expected"], ["pos_err"]),
        helper.make_node("Abs", ["pos_err"], ["pos_err_abs"]),
        helper.make_node("Less", ["pos_err_abs", "half"], ["ok_b"]),
        helper.make_node("Cast", ["ok_b"], ["ok_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["ok_f", "axis_m1"], ["ok"]),
        helper.make_node("Sub", ["one", "ok"], ["not_ok"]),
        helper.make_node("Greater", ["ims", "four_half"], ["later_b"]),
        helper.make_node("Cast", ["later_b"], ["later_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["later_f", "axis_m1"], ["later"]),
        helper.make_node("Sub", ["one", "later"], ["first"]),
        helper.make_node("Gather", ["table_first", "input_ids"], ["logits_first"], axis=0),
        helper.make_node("Gather", ["table_later", "input_ids"], ["logits_later"], axis=0),
        helper.make_node("Mul", ["logits_first", "first"], ["lf"]),
        helper.make_node("Mul", ["logits_later", "later"], ["ll"]),
        helper.make_node("Add", ["lf", "ll"], ["chosen"]),
        helper.make_node("Mul", ["chosen", "ok"], ["chosen_ok"]),
        helper.make_node("Mul", ["bang_row", "not_ok"], ["bang_bad"]),
        helper.make_node("Add", ["chosen_ok", "bang_bad"], ["logits"]),
    ]
    inputs, outputs = io_decls(V, HEADS, HEAD_DIM, LAYERS)
    graph = helper.make_graph(nodes, "tiny_rule_decoder", inputs, outputs, inits)
    return finish(graph)


def build_bench_model(vocab, hidden=256, heads=4, layers=4, ffn=1024):
    V = len(vocab)
    hd = hidden // heads
    rng = np.random.default_rng(11)

    def w(*shape):
        return rng.normal(0, 0.05, shape).astype(np.float32)

    nodes, inits = [], []
    bias = np.zeros(V, np.float32)
    for name in SPECIALS:
        bias[vocab[name]] = -1e4
    inits += [const("shape_bnhd", np.array([0, 0, heads, hd], np.int64)),
              const("shape_bnh", np.array([0, 0, hidden], np.int64)),
              const("scale", np.array(1.0 / np.sqrt(hd), np.float32)),
              const("neg", np.array(-1e4, np.float32)), const("one", np.array(1.0, np.float32)),
              const("emb", w(V, hidden)), const("w_out", w(hidden, V)), const("out_bias", bias)]
    causal_allowed(nodes, inits)
    nodes += [helper.make_node("Sub", ["one", "allowed"], ["blocked"]),
              helper.make_node("Mul", ["blocked", "neg"], ["mask_bias3"]),
              helper.make_node("Unsqueeze", ["mask_bias3", "axis1"], ["mask_bias"]),  # [b, 1, n, total]
              helper.make_node("Gather", ["emb", "input_ids"], ["x0"], axis=0)]
    x = "x0"
    for l in range(layers):
        p = f"l{l}_"
        inits += [const(p + "wq", w(hidden, hidden)), const(p + "wk", w(hidden, hidden)),
                  const(p + "wv", w(hidden, hidden)), const(p + "wo", w(hidden, hidden)),
                  const(p + "w1", w(hidden, ffn)), const(p + "w2", w(ffn, hidden))]
        for t in ("q", "k", "v"):
            nodes.append(helper.make_node("MatMul", [x, p + "w" + t], [p + t + "_flat"]))
            heads_node(p + t + "_flat", p + t, heads, hd, nodes)
        nodes += [
            helper.make_node("Concat", [f"past_key_values.{l}.key", p + "k"], [f"present.{l}.key"], axis=2),
            helper.make_node("Concat", [f"past_key_values.{l}.value", p + "v"], [f"present.{l}.value"], axis=2),
            helper.make_node("Transpose", [f"present.{l}.key"], [p + "kt"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [p + "q", p + "kt"], [p + "scores_raw"]),
            helper.make_node("Mul", [p + "scores_raw", "scale"], [p + "scores_scaled"]),
            helper.make_node("Add", [p + "scores_scaled", "mask_bias"], [p + "scores"]),
            helper.make_node("Softmax", [p + "scores"], [p + "attn"], axis=-1),
            helper.make_node("MatMul", [p + "attn", f"present.{l}.value"], [p + "ctx"]),
            helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "ctx_t", "shape_bnh"], [p + "ctx_flat"]),
            helper.make_node("MatMul", [p + "ctx_flat", p + "wo"], [p + "attn_out"]),
            helper.make_node("Add", [x, p + "attn_out"], [p + "x1"]),
            helper.make_node("MatMul", [p + "x1", p + "w1"], [p + "h_pre"]),
            helper.make_node("Relu", [p + "h_pre"], [p + "h"]),
            helper.make_node("MatMul", [p + "h", p + "w2"], [p + "ffn_out"]),
            helper.make_node("Add", [p + "x1", p + "ffn_out"], [p + "x2"]),
        ]
        x = p + "x2"
    nodes += [helper.make_node("MatMul", [x, "w_out"], ["logits_raw"]),
              helper.make_node("Add", ["logits_raw", "out_bias"], ["logits"])]
    inputs, outputs = io_decls(V, heads, hd, layers)
    graph = helper.make_graph(nodes, "bench_decoder", inputs, outputs, inits)
    return finish(graph)


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="harkwell-fixtures")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_folder(folder, model, tokenizer, config):
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


def main():
    out = os.path.join(sys.argv[1], "llm")
    tokenizer, vocab = build_tokenizer()
    config = {
        "model": "model.onnx",
        "tokenizer": "tokenizer.json",
        "chat_template": "chatml",
        "system_prompt": "You are a helpful assistant.",
        "eos_tokens": ["<|im_end|>", "<|endoftext|>"],
        "max_new_tokens": 512,
        "max_context": 4096,
        "temperature": 0.0,
    }
    write_folder(os.path.join(out, "qwen"), build_rule_model(vocab), tokenizer, config)
    bench_config = dict(config, max_new_tokens=100000, max_context=100000)
    write_folder(os.path.join(out, "bench"), build_bench_model(vocab), tokenizer, bench_config)


if __name__ == "__main__":
    main()
