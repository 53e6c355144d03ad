"""Writes tiny sentence models for the embedding tests, laid out as a models directory.

The token vectors are known: the token of id i has the vector [1, i, (i % 3) - 1], except the padding
token (id 0), whose vector [40, -40, 40] would pull any mean that counted it far away. A token type
of 1 would add [9, 9, 9], so feeding anything but zeros there shows too.

<out>/sentence-transformers/tiny-fixed/
    model.onnx with int64 inputs input_ids, attention_mask, token_type_ids of fixed shape [1, 8] and
    the output last_hidden_state [1, 8, 3]; tokenizer.json (BERT normalizer lower-casing and
    stripping accents, [CLS] text [SEP]).
<out>/sentence-transformers/tiny-dynamic/
    onnx/model.onnx with inputs input_ids and attention_mask of shape [batch, tokens] and two
    outputs: sentence_embedding (a plain mean over all tokens, not to be used) and then
    token_embeddings; vocab.txt with tokenizer_config.json (no lower-casing) and
    sentence_bert_config.json (at most 5 tokens).

Run with Debian's python3 (python3-onnx, python3-numpy).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "cafe", "##s", "!", ",", "the", "un", "##do"]
DIM = 3


def token_table():
    table = np.array([[1.0, i, (i % 3) - 1] for i in range(len(VOCAB))], dtype=np.float32)
    table[0] = [40.0, -40.0, 40.0]
    return table


def save(path, graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def write_json(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def fixed_model(folder):
    tokens = [1, 8]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, tokens)
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    types = np.array([[0.0] * DIM, [9.0] * DIM], dtype=np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["words"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["kinds"]),
        helper.make_node("Add", ["words", "kinds"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "fixed", inputs,
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, tokens + [DIM])],
        [numpy_helper.from_array(token_table(), "table"), numpy_helper.from_array(types, "types")])
    save(os.path.join(folder, "model.onnx"), graph)
    specials = {t: {"id": t, "ids": [VOCAB.index(t)], "tokens": [t]} for t in ("[CLS]", "[SEP]")}
    write_json(os.path.join(folder, "tokenizer.json"), {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [],
            "special_tokens": specials,
        },
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(VOCAB)}},
    })


def dynamic_model(folder):
    tokens = ["batch", "tokens"]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, tokens) for n in ("input_ids", "attention_mask")]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["token_embeddings"]),
        helper.make_node("ReduceMean", ["token_embeddings"], ["sentence_embedding"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "dynamic", inputs,
        [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", DIM]),
         helper.make_tensor_value_info("token_embeddings", TensorProto.FLOAT, tokens + [DIM])],
        [numpy_helper.from_array(token_table(), "table")])
    save(os.path.join(folder, "onnx", "model.onnx"), graph)
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(VOCAB) + "\n")
    write_json(os.path.join(folder, "tokenizer_config.json"), {"do_lower_case": False, "model_max_length": 512})
    write_json(os.path.join(folder, "sentence_bert_config.json"), {"max_seq_length": 5, "do_lower_case": False})


def main():
    root = os.path.join(sys.argv[1], "sentence-transformers")
    fixed_model(os.path.join(root, "tiny-fixed"))
    dynamic_model(os.path.join(root, "tiny-dynamic"))


if __name__ == "__main__":
    main()
