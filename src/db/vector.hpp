// Text embeddings for the vector fields of table writes: a process-wide registry of embedding
// settings (Ollama-style and OpenAI-compatible HTTP services, and local sentence-transformer models
// run on ONNX Runtime) and the call that turns one text into one vector with them.
#pragma once

#include <cstddef>
#include <string>

#include "core/value.hpp"

namespace veltrosan::db {

// Registers the section `config`, walking its keys in order: "ollama" and "openrouter" replace the
// provider options of those services; a key starting with "vector" registers a vector type, its
// rest read as an integral dimension ("<conf>.<key> must be vector(integer)", code 2) and its entry
// needing a "mode" ("<conf>.<key> must have mode type", code 2). The "mode" key is removed from the
// caller's entry, which becomes the type's parameters. Other keys are skipped.
void setvector(const std::string& conf, const Value& config);

// The embedding of `value` (a list of floats) by the vector type `name`. "ollama" and "openrouter"
// types lay their parameters over the provider options; "sentence-transformers" runs the local
// model named by its "model" parameter. An unregistered name, a missing mode or an unknown mode end
// the run with code 2; a failing provider is an unexpected failure (an exception).
Value dovector(const std::string& conf, const std::string& name, const std::string& value);

// ---- Providers: one text in, one list of floats out; nothing is kept between calls ----
//
// Options read by the HTTP providers: `model` (required), `base_url` (http:// or https:// and a
// host), `timeout` (seconds, default 120), `headers` (a map of extra request headers, none of them
// one that frames the request: Content-Length, Transfer-Encoding, Host, Connection) and `api_key`
// (sent as a bearer token, only over https with certificate checks or to a loopback address). Every
// other option goes into the JSON request body under its own name. The provider's path follows
// base_url's path, before its query; its fragment is not sent. Failures throw std::runtime_error
// with the URL (query values masked), the status and a short body, never a header or the key.

// POST <base_url>/api/embed {"model", "input"} -> embeddings[0]; base_url defaults to
// http://localhost:11434.
Value embed_ollama(const Value& options, const std::string& text);

// POST <base_url>/embeddings {"model", "input"} -> data[0].embedding; base_url is required.
Value embed_openai_compatible(const Value& options, const std::string& text);

// How many texts the masking of an answer searches its readings for to hide `secret`: the secret as
// given and decoded through, each once; at most 2, whatever the secret holds (for tests).
std::size_t secretformcount(const std::string& secret);

// The model <models>/sentence-transformers/<model>/ (model.onnx or onnx/model.onnx, with
// tokenizer.json or vocab.txt): WordPiece ids in, the token vectors averaged over the attention
// mask and scaled to unit length out. Nothing is downloaded; a missing folder throws.
Value embed_sentence_transformer(const std::string& models_directory, const std::string& model,
                                 const std::string& text);

}  // namespace veltrosan::db
