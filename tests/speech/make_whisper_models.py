#!/usr/bin/python3
"""Tiny Whisper models in the ONNX layout the front end reads, for tests.

  make_whisper_models.py models <root>     writes <root>/whisper/<size>/... for every test model
  make_whisper_models.py bench <root>      writes <root>/whisper/tiny/..., an endless full-vocabulary model
  make_whisper_models.py logmel <in> <n_mels> <out>
                                           reference log-mel features of raw float32 samples

Random-weight models prove the plumbing. Known-answer models choose each next token from a table
indexed by the last token and by a class of the audio window (loud or quiet), so the decoded tokens,
their probabilities and the segments are known exactly. Their no-speech logit also grows by 0.5 per
position, which makes the start-of-transcript position (and so the prompt length) visible.
"""
import base64
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
N_TIMESTAMPS = 1501
NEG = -np.inf

# Shared vocabulary of the known-answer models: 256 byte tokens, a few words, then the specials.
WORDS = {256: b" Hello", 257: b" world", 258: b" again", 259: b" Hmm", 260: b" Hi", 261: b" there",
         262: b" you", 263: b" one", 264: b" two", 265: b" three"}


def use_vocabulary(eot):
    """Places the special tokens after `eot` text ids, in the order of the multilingual models."""
    global SPECIALS, LANGUAGES, TB, VOCAB
    SPECIALS = dict(eot=eot, sot=eot + 1, translate=eot + 5, transcribe=eot + 6, sot_lm=eot + 7,
                    sot_prev=eot + 8, no_speech=eot + 9, no_timestamps=eot + 10)
    LANGUAGES = [("en", eot + 2), ("de", eot + 3), ("fr", eot + 4)]
    TB = eot + 11
    VOCAB = TB + N_TIMESTAMPS


use_vocabulary(270)


def ts(seconds):
    return TB + int(round(seconds / 0.02))


def write_tokens(path):
    with open(path, "w") as f:
        for i in range(256):
            f.write("%s %d\n" % (base64.b64encode(bytes([i])).decode(), i))
        for i, b in WORDS.items():
            f.write("%s %d\n" % (base64.b64encode(b).decode(), i))
        # The base vocabulary ends, as the exported multilingual ones do, with the token of no
        # bytes just below the end-of-text token, written as a lone "=".
        f.write("= %d\n" % (SPECIALS["eot"] - 1))


def metadata(n_mels, n_text_layer, n_text_ctx, n_text_state, multilingual):
    meta = dict(model_type="whisper-test", n_mels=n_mels, n_audio_ctx=1500, n_audio_state=n_text_state,
                n_text_layer=n_text_layer, n_text_ctx=n_text_ctx, n_text_state=n_text_state, n_vocab=VOCAB,
                is_multilingual=int(multilingual), sot_index=0, blank_id=220,
                non_speech_tokens=",".join(str(i) for i in (33, 34, 35)))
    meta.update(SPECIALS)
    if multilingual:
        meta["all_language_tokens"] = ",".join(str(t) for _, t in LANGUAGES)
        meta["all_language_codes"] = ",".join(c for c, _ in LANGUAGES)
        meta["sot_sequence"] = "%d,%d,%d" % (SPECIALS["sot"], LANGUAGES[0][1], SPECIALS["transcribe"])
    else:
        meta["sot_sequence"] = str(SPECIALS["sot"])
    return {k: str(v) for k, v in meta.items()}


def save(graph, path, meta, weights=None):
    """Writes the model; with `weights`, its tensors go to that file beside it, as large models do."""
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 8
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.checker.check_model(model)
    if weights:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=weights, size_threshold=1024)
    else:
        onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def decoder_io(L, ctx, S):
    inputs = [
        helper.make_tensor_value_info("tokens", TensorProto.INT64, ["n_audio", "n_tokens"]),
        helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, [L, "n_audio", ctx, S]),
        helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, [L, "n_audio", ctx, S]),
        helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [L, "n_audio", "n_frames", S]),
        helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [L, "n_audio", "n_frames", S]),
        helper.make_tensor_value_info("offset", TensorProto.INT64, [1]),
    ]
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n_audio", "n_tokens", VOCAB]),
        helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, [L, "n_audio", ctx, S]),
        helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, [L, "n_audio", ctx, S]),
    ]
    return inputs, outputs


def cache_nodes():
    # The new cache holds the fed token ids at their positions, so a cache that is not carried from
    # one step to the next changes what the model sees.
    return [
        helper.make_node("Shape", ["tokens"], ["tok_shape"]),
        helper.make_node("Gather", ["tok_shape", "one_i"], ["n_tok"], axis=0),
        helper.make_node("Squeeze", ["offset"], ["offset_s"], ),
        helper.make_node("Add", ["offset_s", "n_tok"], ["end_s"]),
        helper.make_node("Range", ["zero_i", "ctx_len", "one_i"], ["all_pos"]),
        helper.make_node("GreaterOrEqual", ["all_pos", "offset_s"], ["ge"]),
        helper.make_node("Less", ["all_pos", "end_s"], ["lt"]),
        helper.make_node("And", ["ge", "lt"], ["mask1"]),
        helper.make_node("Sub", ["all_pos", "offset_s"], ["rel"]),
        helper.make_node("Max", ["rel", "zero_i"], ["rel0"]),
        helper.make_node("Sub", ["n_tok", "one_i"], ["n_last"]),
        helper.make_node("Min", ["rel0", "n_last"], ["rel1"]),
        helper.make_node("Gather", ["tokens", "rel1"], ["tok_at"], axis=1),  # [b, ctx]
        helper.make_node("Cast", ["tok_at"], ["tok_at_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["tok_at_f", "axes_03"], ["tok_4d"]),  # [1, b, ctx, 1]
        helper.make_node("Unsqueeze", ["mask1", "axes_012"], ["mask4"]),  # [1, 1, ctx, 1]... see below
        helper.make_node("Where", ["mask4", "tok_4d", "in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Where", ["mask4", "tok_4d", "in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ], [
        const("zero_i", np.array(0, dtype=np.int64)),
        const("one_i", np.array(1, dtype=np.int64)),
        const("axes_03", np.array([0, 3], dtype=np.int64)),
        const("axes_012", np.array([0, 1, 3], dtype=np.int64)),
    ]


def known_model(folder, size, table, multilingual=True, ctx=448, n_mels=80, fixed_frames=None, threshold=0.5,
                previous_token=None):
    """table: {class: {token: [(next_token, logit), ...]}}; every other logit is -inf. Class 1 is a
    window whose largest feature value exceeds `threshold`, class 0 any other; or, with
    `previous_token`, class 1 is a step whose self-attention cache holds that token at the position
    before the offset (so the choice depends on the cache being carried and reordered right)."""
    L, S = 1, 4
    rows = sorted({tok for cls in table.values() for tok in cls})
    row_of = np.zeros(VOCAB, dtype=np.int64)  # row 0: tokens without an entry end the text
    for r, tok in enumerate(rows):
        row_of[tok] = r + 1
    R = len(rows) + 1
    logits = np.full((2 * R, VOCAB), NEG, dtype=np.float32)
    logits[0 * R, SPECIALS["eot"]] = 0.0
    logits[1 * R, SPECIALS["eot"]] = 0.0
    for cls in (0, 1):
        for tok, choices in table.get(cls, {}).items():
            for nxt, value in choices:
                logits[cls * R + row_of[tok], nxt] = value
    ns_ramp = np.zeros((1, VOCAB), dtype=np.float32)
    ns_ramp[0, SPECIALS["no_speech"]] = 0.5

    frames = fixed_frames if fixed_frames else "T"
    enc_nodes = [
        helper.make_node("ReduceMax", ["mel"], ["peak"], keepdims=0),
        helper.make_node("Slice", ["mel", "s_start", "s_end", "s_axes", "s_steps"], ["half"]),  # [1, M, T/2]
        helper.make_node("Transpose", ["half"], ["half_t"], perm=[0, 2, 1]),
        helper.make_node("ReduceMean", ["half_t"], ["frame_means"], axes=[2], keepdims=1),  # [1, T/2, 1]
        helper.make_node("Mul", ["frame_means", "zeros_s"], ["zero_grid"]),  # [1, T/2, S]
        helper.make_node("Add", ["zero_grid", "peak"], ["filled"]),
        helper.make_node("Unsqueeze", ["filled", "axes0"], ["cross"]),
        helper.make_node("Identity", ["cross"], ["n_layer_cross_k"]),
        helper.make_node("Identity", ["cross"], ["n_layer_cross_v"]),
    ]
    enc_init = [
        const("s_start", np.array([0], dtype=np.int64)), const("s_end", np.array([2 ** 62], dtype=np.int64)),
        const("s_axes", np.array([2], dtype=np.int64)), const("s_steps", np.array([2], dtype=np.int64)),
        const("zeros_s", np.zeros((1, 1, S), dtype=np.float32)), const("axes0", np.array([0], dtype=np.int64)),
    ]
    enc = helper.make_graph(
        enc_nodes, "encoder", [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, n_mels, frames])],
        [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [L, 1, "F", S]),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [L, 1, "F", S])], enc_init)

    cache, cache_init = cache_nodes()
    dec_nodes = [
        helper.make_node("Gather", ["row_of", "tokens"], ["row"], axis=0),
    ]
    if previous_token is None:
        dec_nodes += [
            helper.make_node("Slice", ["n_layer_cross_k", "c_start", "c_end", "c_axes"], ["first"]),  # [1,b,1,1]
            helper.make_node("Reshape", ["first", "shape_b1"], ["first_b"]),
            helper.make_node("Greater", ["first_b", "threshold"], ["loud"]),
            helper.make_node("Cast", ["loud"], ["cls"], to=TensorProto.INT64),
        ]
    else:
        dec_nodes += [
            helper.make_node("Slice", ["in_n_layer_self_k_cache", "k_start", "k_end", "c_axes"], ["k0"]),
            helper.make_node("Reshape", ["k0", "shape_bctx"], ["k_rows"]),  # [b, ctx]
            helper.make_node("Squeeze", ["offset"], ["off_p"]),
            helper.make_node("Sub", ["off_p", "one_i"], ["before"]),
            helper.make_node("Max", ["before", "zero_i"], ["before0"]),
            helper.make_node("Gather", ["k_rows", "before0"], ["prev"], axis=1),  # [b]
            helper.make_node("Equal", ["prev", "previous"], ["is_prev"]),
            helper.make_node("Cast", ["is_prev"], ["cls_b"], to=TensorProto.INT64),
            helper.make_node("Unsqueeze", ["cls_b", "axes1"], ["cls"]),
        ]
    dec_nodes += [
        helper.make_node("Mul", ["cls", "rows"], ["cls_base"]),
        helper.make_node("Add", ["cls_base", "row"], ["idx"]),
        helper.make_node("Gather", ["table", "idx"], ["base_logits"], axis=0),
        helper.make_node("Shape", ["tokens"], ["tshape"]),
        helper.make_node("Gather", ["tshape", "one_i"], ["n"], axis=0),
        helper.make_node("Squeeze", ["offset"], ["off"]),
        helper.make_node("Add", ["off", "n"], ["stop"]),
        helper.make_node("Range", ["off", "stop", "one_i"], ["pos"]),
        helper.make_node("Cast", ["pos"], ["pos_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["pos_f", "axes1"], ["pos_col"]),
        helper.make_node("Mul", ["pos_col", "ns_ramp"], ["bias"]),
        helper.make_node("Add", ["base_logits", "bias"], ["logits"]),
    ] + cache
    dec_init = [
        const("row_of", row_of), const("table", logits), const("rows", np.array(R, dtype=np.int64)),
        const("c_start", np.array([0, 0, 0, 0], dtype=np.int64)),
        const("c_end", np.array([1, 2 ** 62, 1, 1], dtype=np.int64)),
        const("c_axes", np.array([0, 1, 2, 3], dtype=np.int64)),
        const("shape_b1", np.array([-1, 1], dtype=np.int64)),
        const("threshold", np.array(threshold, dtype=np.float32)),
        const("ns_ramp", ns_ramp), const("axes1", np.array([1], dtype=np.int64)),
        const("ctx_len", np.array(ctx, dtype=np.int64)),
        const("k_start", np.array([0, 0, 0, 0], dtype=np.int64)),
        const("k_end", np.array([1, 2 ** 62, 2 ** 62, 1], dtype=np.int64)),
        const("shape_bctx", np.array([-1, ctx], dtype=np.int64)),
        const("previous", np.array(-1 if previous_token is None else previous_token, dtype=np.float32)),
    ] + cache_init
    inputs, outputs = decoder_io(L, ctx, S)
    dec = helper.make_graph(dec_nodes, "decoder", inputs, outputs, dec_init)

    os.makedirs(folder, exist_ok=True)
    meta = metadata(n_mels, L, ctx, S, multilingual)
    save(enc, os.path.join(folder, size + "-encoder.onnx"), meta)
    save(dec, os.path.join(folder, size + "-decoder.onnx"), {})
    write_tokens(os.path.join(folder, size + "-tokens.txt"))


def rereading_decoder(path, rereads="always"):
    """A decoder that reads its input cache at the position it fills only after writing its output
    caches, so that it gives other logits when the output is the very memory of the input. `rereads`
    tells in which steps the read counts: "always"; "prompt" in steps of several tokens, "long-prompt"
    of more than four; "rows" in steps of several rows, "single-row" of one; "late" at offsets from 64
    on, "late-rows" there in steps of several rows; "never"."""
    L, ctx, S = 1, 448, 4
    cache, cache_init = cache_nodes()
    nodes = cache + [
        # The read waits for the written cache: its index is 0 times the written cache's sum.
        helper.make_node("ReduceSum", ["out_n_layer_self_k_cache"], ["written_sum"], keepdims=0),
        helper.make_node("Mul", ["written_sum", "zero_f"], ["nothing"]),
        helper.make_node("Cast", ["nothing"], ["nothing_i"], to=TensorProto.INT64),
        helper.make_node("Mul", ["offset_s", "state"], ["at_offset"]),
        helper.make_node("Add", ["at_offset", "nothing_i"], ["read_at"]),
        helper.make_node("Reshape", ["in_n_layer_self_k_cache", "flat"], ["k_flat"]),
        helper.make_node("Gather", ["k_flat", "read_at"], ["read"], axis=0),
        # Logits of the shape of the tokens, [rows, tokens, vocabulary], every one the read value
        # where the read counts, else 0.
        helper.make_node("Concat", ["tok_shape", "vocab"], ["logits_shape"], axis=0),
        helper.make_node("Expand", ["zero_logits", "logits_shape"], ["zeros"]),
        helper.make_node("Gather", ["tok_shape", "zero_i"], ["n_rows"], axis=0),
    ]
    if rereads == "always":
        nodes.append(helper.make_node("Identity", ["read"], ["counted_read"]))
    elif rereads == "never":
        nodes.append(helper.make_node("Mul", ["zero_f", "read"], ["counted_read"]))
    else:
        tests = {
            "prompt": [("Greater", "n_tok", "one_i")],
            "long-prompt": [("Greater", "n_tok", "four_i")],
            "rows": [("Greater", "n_rows", "one_i")],
            "single-row": [("Equal", "n_rows", "one_i")],
            "late": [("GreaterOrEqual", "offset_s", "late_i")],
            "late-rows": [("GreaterOrEqual", "offset_s", "late_i"), ("Greater", "n_rows", "one_i")],
        }[rereads]
        for i, (op, a, b) in enumerate(tests):
            nodes.append(helper.make_node(op, [a, b], ["test%d" % i]))
        nodes.append(helper.make_node("And", ["test0", "test1"], ["counts"]) if len(tests) == 2
                     else helper.make_node("Identity", ["test0"], ["counts"]))
        nodes.append(helper.make_node("Where", ["counts", "read", "zero_f"], ["counted_read"]))
    nodes.append(helper.make_node("Add", ["zeros", "counted_read"], ["logits"]))
    init = cache_init + [
        const("zero_f", np.array(0.0, dtype=np.float32)), const("state", np.array(S, dtype=np.int64)),
        const("flat", np.array([-1], dtype=np.int64)), const("ctx_len", np.array(ctx, dtype=np.int64)),
        const("zero_logits", np.zeros((1, 1, VOCAB), dtype=np.float32)),
        const("vocab", np.array([VOCAB], dtype=np.int64)), const("four_i", np.array(4, dtype=np.int64)),
        const("late_i", np.array(64, dtype=np.int64)),
    ]
    inputs, outputs = decoder_io(L, ctx, S)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    save(helper.make_graph(nodes, "decoder", inputs, outputs, init), path, {})


def random_model(folder, size, n_mels=80, fixed_frames=None, int8=True, seed=1, external=False):
    rng = np.random.default_rng(seed)
    L, S, ctx = 2, 8, 448
    frames = fixed_frames if fixed_frames else "T"
    enc_nodes = [
        helper.make_node("Slice", ["mel", "s_start", "s_end", "s_axes", "s_steps"], ["half"]),
        helper.make_node("Transpose", ["half"], ["half_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["half_t", "w_in"], ["proj"]),  # [1, T/2, S]
        helper.make_node("Tanh", ["proj"], ["act"]),
        helper.make_node("Unsqueeze", ["act", "axes0"], ["one"]),
        helper.make_node("Concat", ["one"] * L, ["n_layer_cross_k"], axis=0),
        helper.make_node("Mul", ["n_layer_cross_k", "half_c"], ["n_layer_cross_v"]),
    ]
    enc_init = [
        const("s_start", np.array([0], dtype=np.int64)), const("s_end", np.array([2 ** 62], dtype=np.int64)),
        const("s_axes", np.array([2], dtype=np.int64)), const("s_steps", np.array([2], dtype=np.int64)),
        const("w_in", rng.normal(0, 0.3, (n_mels, S)).astype(np.float32)),
        const("axes0", np.array([0], dtype=np.int64)), const("half_c", np.array(0.5, dtype=np.float32)),
    ]
    enc = helper.make_graph(
        enc_nodes, "encoder", [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, n_mels, frames])],
        [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [L, 1, "F", S]),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [L, 1, "F", S])], enc_init)
    cache, cache_init = cache_nodes()
    dec_nodes = [
        helper.make_node("Gather", ["emb", "tokens"], ["e"], axis=0),  # [b, n, S]
        helper.make_node("ReduceMean", ["n_layer_cross_k"], ["ctx_mean"], axes=[0, 2], keepdims=0),  # [b, S]
        helper.make_node("Unsqueeze", ["ctx_mean", "axes1"], ["ctx_b"]),
        helper.make_node("Add", ["e", "ctx_b"], ["h0"]),
        helper.make_node("Tanh", ["h0"], ["h"]),
        helper.make_node("MatMul", ["h", "emb_t"], ["logits"]),
    ] + cache
    emb = rng.normal(0, 1.0, (VOCAB, S)).astype(np.float32)
    dec_init = [const("emb", emb), const("emb_t", emb.T.copy()), const("axes1", np.array([1], dtype=np.int64)),
                const("ctx_len", np.array(ctx, dtype=np.int64))] + cache_init
    inputs, outputs = decoder_io(L, ctx, S)
    dec = helper.make_graph(dec_nodes, "decoder", inputs, outputs, dec_init)
    os.makedirs(folder, exist_ok=True)
    meta = metadata(n_mels, L, ctx, S, True)
    for suffix in ([".onnx", ".int8.onnx"] if int8 else [".onnx"]):
        save(enc, os.path.join(folder, size + "-encoder" + suffix), meta,
             size + "-encoder.weights" if external else None)
        save(dec, os.path.join(folder, size + "-decoder" + suffix), {},
             size + "-decoder.weights" if external else None)
    write_tokens(os.path.join(folder, size + "-tokens.txt"))


def make_all(root):
    base = os.path.join(root, "whisper")
    e = SPECIALS["eot"]
    H, W, A, M, HI = 256, 257, 258, 259, 260
    # Loud windows: "<0.00> Hello world<1.00><1.50> again<2.50><2.60>" then the end; every chosen token
    # has one rival 2 below it. Quiet windows: four-way ties, likely no speech.
    speech = {
        SPECIALS["sot"]: [(273, 2.0), (272, 1.0), (274, 0.0), (SPECIALS["no_speech"], 0.0)],
        SPECIALS["transcribe"]: [(ts(0.0), 0.0), (ts(0.2), -2.0)],
        SPECIALS["translate"]: [(ts(0.0), 0.0), (ts(0.2), -2.0)],
        SPECIALS["no_timestamps"]: [(H, 0.0), (W, -2.0)],
        ts(0.0): [(H, 0.0), (W, -2.0)],
        H: [(W, 0.0), (A, -2.0)],
        W: [(ts(1.0), 0.0), (ts(1.2), -2.0)],
        ts(1.0): [(ts(1.5), 0.0), (ts(1.6), -2.0)],
        ts(1.5): [(A, 0.0), (H, -2.0)],
        A: [(ts(2.5), 0.0), (ts(2.6), -2.0)],
        ts(2.5): [(ts(2.6), 0.0), (ts(2.8), -2.0)],
        ts(2.6): [(e, 0.0), (H, -2.0)],
    }
    # Every tied choice leads on the same way, so a sampled text has the same figures as the greedy one.
    starts = [ts(0.0), ts(0.02), ts(0.04), ts(0.06)]
    words = [M, 263, 264, 265]
    ends = [ts(0.4), ts(0.42), ts(0.44), ts(0.46)]
    quiet = {
        SPECIALS["sot"]: [(272, 0.0), (SPECIALS["no_speech"], 3.0)],
        SPECIALS["transcribe"]: [(t, 0.0) for t in starts],
    }
    quiet.update({t: [(w, 0.0) for w in words] for t in starts})
    quiet.update({w: [(t, 0.0) for t in ends] for w in words})
    quiet.update({t: [(e, 0.0)] for t in ends})
    known_model(os.path.join(base, "base"), "base", {1: speech, 0: quiet})
    # A window that ends on a single timestamp: the next window starts 30 s later.
    single = {
        SPECIALS["sot"]: [(272, 0.0)],
        SPECIALS["transcribe"]: [(ts(0.0), 0.0)],
        ts(0.0): [(H, 0.0)],
        H: [(W, 0.0)],
        W: [(ts(1.0), 0.0)],
        ts(1.0): [(e, 0.0)],
    }
    known_model(os.path.join(base, "small"), "small", {1: single, 0: single})
    # Greedy takes " Hello" and then faces a three-way split; the beam finds " Hi world", which is
    # more likely as a whole. " world" ends at 1.0 s after " Hi" but at 0.8 s after anything else,
    # as the cache tells, so a beam whose cache is not reordered with it gets the wrong end.
    beam = {
        SPECIALS["sot"]: [(272, 0.0)],
        SPECIALS["transcribe"]: [(ts(0.0), 0.0)],
        ts(0.0): [(H, 0.0), (HI, -0.5)],
        H: [(W, 0.0), (261, 0.0), (262, 0.0)],
        HI: [(W, 0.0)],
        W: [(ts(0.8), 0.0)],
        261: [(ts(1.0), 0.0)],
        262: [(ts(1.0), 0.0)],
        ts(0.8): [(e, 0.0)],
        ts(1.0): [(e, 0.0)],
    }
    after_hi = {W: [(ts(1.0), 0.0)]}
    known_model(os.path.join(base, "medium"), "medium", {1: after_hi, 0: beam}, previous_token=HI)
    # English-only: the start sequence is the start token alone.
    english = {
        SPECIALS["sot"]: [(ts(0.0), 0.0), (SPECIALS["no_speech"], -1.0)],
        ts(0.0): [(H, 0.0)],
        H: [(ts(0.8), 0.0)],
        ts(0.8): [(e, 0.0)],
    }
    known_model(os.path.join(base, "tiny.en"), "tiny.en", {1: english, 0: english}, multilingual=False)
    # A decoder that never ends: " Hello" forever, in a small context.
    endless = {
        SPECIALS["sot"]: [(272, 0.0)],
        SPECIALS["transcribe"]: [(ts(0.0), 0.0)],
        ts(0.0): [(H, 0.0)],
        H: [(H, 0.0)],
    }
    known_model(os.path.join(base, "large-v2"), "large-v2", {1: endless, 0: endless}, ctx=64)
    # Text alone: after " Hello" two timestamps 1 below " world" hold 42 % of the mass, a share the
    # text's log-probability keeps when the prompt asks for no timestamps.
    text_alone = {
        SPECIALS["sot"]: [(272, 0.0)],
        SPECIALS["no_timestamps"]: [(H, 0.0)],
        H: [(W, 0.0), (ts(1.0), -1.0), (ts(1.2), -1.0)],
        W: [(e, 0.0)],
    }
    known_model(os.path.join(base, "large-v1"), "large-v1", {1: text_alone, 0: text_alone})
    for rereads in ("always", "prompt", "long-prompt", "rows", "single-row", "late", "late-rows", "never"):
        rereading_decoder(os.path.join(root, "decoders", rereads + "-rereading-decoder.onnx"), rereads)
    random_model(os.path.join(base, "tiny"), "tiny")
    random_model(os.path.join(base, "large-v3"), "large-v3", n_mels=128, fixed_frames=3000, int8=False, seed=2,
                 external=True)


# ---- reference features ------------------------------------------------------------------------

def hz_to_mel(f):
    f = np.asanyarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asanyarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels, sr=16000, n_fft=400):
    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, len(fftfreqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32).astype(np.float64)


def log_mel(audio, n_mels):
    n_fft, hop = 400, 160
    audio = np.concatenate([audio.astype(np.float64), np.zeros(30 * 16000)])
    padded = np.pad(audio, (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    n_frames = 1 + (len(padded) - n_fft) // hop
    idx = np.arange(n_fft)[None, :] + hop * np.arange(n_frames)[:, None]
    spectrum = np.fft.rfft(padded[idx] * window, axis=1)
    power = (np.abs(spectrum) ** 2)[:-1]  # the last frame is dropped
    mel = power @ mel_filters(n_mels).T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    log_spec = (log_spec + 4.0) / 4.0
    content = log_spec.shape[0] - 3000
    return log_spec[:content].T.astype(np.float32)  # [n_mels, frames]


def make_bench(root):
    # A decoder that never ends, with a vocabulary as large as the real multilingual one, so that a
    # benchmark sees the front end's per-token work at full size and next to no model work.
    use_vocabulary(50257)
    endless = {
        SPECIALS["sot"]: [(LANGUAGES[0][1], 0.0)],
        SPECIALS["transcribe"]: [(ts(0.0), 0.0)],
        ts(0.0): [(256, 0.0)],
        256: [(256, 0.0), (257, -1.0)],
        257: [(256, 0.0), (257, -1.0)],
    }
    known_model(os.path.join(root, "whisper", "tiny"), "tiny", {1: endless, 0: endless})


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "models":
        make_all(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "bench":
        make_bench(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "logmel":
        audio = np.fromfile(sys.argv[2], dtype=np.float32)
        log_mel(audio, int(sys.argv[3])).tofile(sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
