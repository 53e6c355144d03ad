/*
 * Steps a decoder graph through ONNX Runtime for several rows at once, keeping its float buffers
 * across calls. KeptFloats is a growable zeroed array that is reused until it is released.
 * DecoderSession finds out once, by trial runs, whether the graph accepts the cross keys and
 * values once for all rows and whether it can read and write its self caches in one buffer. Each
 * yes releases the matching extra buffers. DecoderRows takes those answers when it is built, binds
 * tokens, caches, cross data and offset for every run, and reorders or copies cache rows between
 * steps.
 */
#include "speech/decoder_buffers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace veltrosan::speech {
namespace {

// Whether two runs of the decoder gave the very same floats: the trial steps compare bit for bit.
bool same_floats(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

}  // namespace

// Reallocates only when count exceeds the capacity held. A smaller or equal request returns the
// same block with whatever earlier runs left in it, and growth drops the old contents instead of
// copying them.
float* KeptFloats::reserve(std::size_t count) {
    if (count > capacity_) {
        // Zeroed once, when first made: a cache position the decoder has not written yet then holds
        // a finite value, whatever the graph does with positions beyond the ones in use.
        data_.reset();
        // The old block was freed on the line before, so the old and new blocks are never held
        // together.
        data_ = std::make_unique<float[]>(count);
        capacity_ = count;
    }
    return data_.get();
}

// With capacity back at 0, the next reserve of any positive size allocates a fresh zeroed block.
void KeptFloats::release() {
    data_.reset();
    capacity_ = 0;
}

// The three outputs are taken by position: logits, then the key cache, then the value cache. The
// names are copied into members because the allocated name is freed at the end of each statement.
DecoderSession::DecoderSession(Ort::Session session, const std::string& path, const DecoderDims& dims)
    : session_(std::move(session)), dims_(dims) {
    Ort::AllocatorWithDefaultOptions alloc;
    if (session_.GetOutputCount() != 3) throw std::runtime_error("the decoder " + path + " must have three outputs");
    logits_ = session_.GetOutputNameAllocated(0, alloc).get();
    k_out_ = session_.GetOutputNameAllocated(1, alloc).get();
    v_out_ = session_.GetOutputNameAllocated(2, alloc).get();
}

// Runs one step twice from identical caches: once reading set 0 and writing set 1, once reading
// and writing set 0. The first run leaves set 0 untouched, so both runs read the same input.
// Matching logits and matching written caches mean in-place writing gives the same result.
bool DecoderSession::same_in_place(DecoderBuffers& buffers, const EncodedWindow& window, int rows) {
    const auto cross =
        rows == 1 || shares_cross(buffers, window) ? DecoderRows::Cross::shared : DecoderRows::Cross::per_row;
    std::vector<std::int64_t> fed(static_cast<std::size_t>(rows));
    // Each row gets its own token while rows do not exceed the vocabulary (three rows feed 0, 1,
    // 2), so a row that reads another row's data shows up.
    for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<std::int64_t>(i) % dims_.vocab;
    CacheSets& caches = buffers.rows;
    // The whole cache of these rows, as DecoderRows reserves it: layers × rows × ctx × state.
    const std::size_t count = static_cast<std::size_t>(dims_.layers) * rows * dims_.ctx * dims_.state;
    // The first step after a multilingual model's shortest prompt (start, language, task), and one
    // half way into the context, where the steps of windows with earlier text as prompt run.
    constexpr std::int64_t kFirstStep = 3;
    for (const std::int64_t offset : {kFirstStep, dims_.ctx / 2}) {
        DecoderRows apart(*this, buffers, caches, window, rows, cross, DecoderRows::Sets::two);
        // Distinct values in [-1, 1), so that a position read after the step has written it shows.
        for (KeptFloats* set : {&caches.k[0], &caches.v[0]}) {
            float* data = set->data();
            // Different seeds give the keys and values different contents. x >> 8 keeps 24 bits,
            // and dividing by 2^23 gives [0, 2), so subtracting 1 gives [-1, 1).
            std::uint32_t x = set == &caches.k[0] ? 1u : 2u;
            for (std::size_t i = 0; i < count; ++i) {
                x = x * 1664525u + 1013904223u;
                data[i] = static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f;
            }
        }
        const float* logits = apart.run(fed, 1, offset);  // reads set 0, writes set 1
        const std::vector<float> expected(logits, logits + static_cast<std::size_t>(rows) * dims_.vocab);
        DecoderRows over(*this, buffers, caches, window, rows, cross, DecoderRows::Sets::one);
        logits = over.run(fed, 1, offset);  // reads and writes set 0
        if (!same_floats(expected.data(), logits, expected.size()) ||
            !same_floats(caches.k[0].data(), caches.k[1].data(), count) ||
            !same_floats(caches.v[0].data(), caches.v[1].data(), count)) {
            return false;
        }
    }
    return true;
}

// The answer is cached: in_place_rows_ is the largest row count proven so far, and a false answer
// is final. A first call with 4 rows tests 1 row and then 4; a later call with 2 rows returns at
// once; a call with 8 rows tests 8. The mutex keeps concurrent callers from probing on the same
// buffers.
bool DecoderSession::writes_in_place(DecoderBuffers& buffers, const EncodedWindow& window, int rows) {
    const std::lock_guard<std::mutex> lock(in_place_guard_);
    if (!in_place_ || rows <= in_place_rows_) return in_place_;
    try {
        if (in_place_rows_ == 0) {
            in_place_ = same_in_place(buffers, window, 1);
            in_place_rows_ = 1;
        }
        if (in_place_ && rows > in_place_rows_) {
            in_place_ = same_in_place(buffers, window, rows);
            in_place_rows_ = rows;
        }
    } catch (const Ort::Exception&) {
        in_place_ = false;  // undecided: the two sets that every graph can take
    }
    // In-place runs use set 0 alone, so set 1's memory can go.
    if (in_place_) {
        buffers.rows.k[1].release();
        buffers.rows.v[1].release();
    }
    return in_place_;
}

// If the shared run throws, shares_cross_ is left as it was. If the per-row run throws, the
// exception leaves std::call_once, which then counts the probe as not done, so a later call probes
// again.
bool DecoderSession::shares_cross(DecoderBuffers& buffers, const EncodedWindow& window) {
    std::call_once(cross_probed_, [&] {
        // One step of two rows, with the keys and values given once and then once per row. The rows
        // see the same tokens, so both runs must give the same logits if the graph broadcasts.
        constexpr int kRows = 2;
        const std::vector<std::int64_t> tokens(kRows, 0);
        std::vector<float> shared;
        // Two sets: both runs read the same caches, which the first leaves as they were.
        const auto sets = DecoderRows::Sets::two;
        try {
            DecoderRows once(*this, buffers, buffers.rows, window, kRows, DecoderRows::Cross::shared, sets);
            const float* logits = once.run(tokens, 1, 0);
            shared.assign(logits, logits + kRows * dims_.vocab);
        } catch (const Ort::Exception&) {
            return;  // the graph wants one copy per row
        }
        DecoderRows copied(*this, buffers, buffers.rows, window, kRows, DecoderRows::Cross::per_row, sets);
        const float* logits = copied.run(tokens, 1, 0);
        shares_cross_ = same_floats(shared.data(), logits, shared.size());
        if (shares_cross_) {
            buffers.row_cross_k.release();
            buffers.row_cross_v.release();
        }
    });
    return shares_cross_;
}

// A single row always shares the cross data. The prompt caches always keep two sets; any other
// caches use one set only when in-place writing has been proven for this many rows.
DecoderRows::DecoderRows(DecoderSession& session, DecoderBuffers& buffers, CacheSets& caches,
                         const EncodedWindow& window, int rows)
    : DecoderRows(session, buffers, caches, window, rows,
                  rows == 1 || session.shares_cross(buffers, window) ? Cross::shared : Cross::per_row,
                  &caches != &buffers.prompt && session.writes_in_place(buffers, window, rows) ? Sets::one
                                                                                               : Sets::two) {}

// With per-row cross data, each layer's window data is copied once per row into the layout
// [layer][row][frames × state]. For 3 rows, layer 1, row 2 lands at 5 × cross_row and is read from
// 1 × cross_row.
DecoderRows::DecoderRows(DecoderSession& session, DecoderBuffers& buffers, CacheSets& caches,
                         const EncodedWindow& window, int rows, Cross cross, Sets sets)
    : session_(session), buffers_(buffers), caches_(caches), window_(window), rows_(rows),
      in_place_(sets == Sets::one) {
    const DecoderDims& d = session.dims();
    const std::size_t cache = static_cast<std::size_t>(d.layers) * rows * row_size();
    for (int i = 0; i < (in_place_ ? 1 : 2); ++i) {
        caches.k[i].reserve(cache);
        caches.v[i].reserve(cache);
    }
    cross_k_ = window.cross_k;
    cross_v_ = window.cross_v;
    if (cross == Cross::shared) return;
    cross_rows_ = rows;
    const std::size_t cross_row = static_cast<std::size_t>(window.frames) * d.state;
    float* k = buffers.row_cross_k.reserve(static_cast<std::size_t>(d.layers) * rows * cross_row);
    float* v = buffers.row_cross_v.reserve(static_cast<std::size_t>(d.layers) * rows * cross_row);
    for (std::int64_t l = 0; l < d.layers; ++l) {
        for (int r = 0; r < rows; ++r) {
            const std::size_t src = static_cast<std::size_t>(l) * cross_row;
            const std::size_t dst = (static_cast<std::size_t>(l) * rows + r) * cross_row;
            std::copy_n(window.cross_k + src, cross_row, k + dst);
            std::copy_n(window.cross_v + src, cross_row, v + dst);
        }
    }
    cross_k_ = k;
    cross_v_ = v;
}

std::size_t DecoderRows::row_size() const {
    return static_cast<std::size_t>(session_.dims().ctx) * static_cast<std::size_t>(session_.dims().state);
}

const float* DecoderRows::cache(int set, bool keys) const {
    return keys ? caches_.k[set].data() : caches_.v[set].data();
}

float* DecoderRows::cache(int set, bool keys) { return keys ? caches_.k[set].data() : caches_.v[set].data(); }

// Throws when the step would pass the context: with ctx 448, offset 447 and n 2 it throws. The
// returned logits live in the shared logits buffer, which the next run overwrites.
const float* DecoderRows::run(const std::vector<std::int64_t>& tokens, int n, std::int64_t offset) {
    const DecoderDims& d = session_.dims();
    if (offset + n > d.ctx) throw std::logic_error("decoder context exceeded");
    const std::array<std::int64_t, 2> token_shape{rows_, n};
    const std::array<std::int64_t, 4> cache_shape{d.layers, rows_, d.ctx, d.state};
    const std::array<std::int64_t, 4> cross_shape{d.layers, cross_rows_, window_.frames, d.state};
    const std::array<std::int64_t, 1> offset_shape{1};
    const std::array<std::int64_t, 3> logits_shape{rows_, n, d.vocab};
    // A writable local copy, alive until Run returns, because the tensor needs a non-const
    // pointer.
    std::int64_t offset_value = offset;
    const std::size_t logits_count = static_cast<std::size_t>(rows_) * n * d.vocab;
    float* logits = buffers_.logits.reserve(logits_count);
    const std::size_t cache_count = static_cast<std::size_t>(d.layers) * rows_ * row_size();
    const std::size_t cross_count = static_cast<std::size_t>(d.layers) * cross_rows_ * window_.frames * d.state;
    const Ort::MemoryInfo& cpu = session_.cpu();
    auto tensor = [&](auto* data, std::size_t count, const auto& shape) {
        return Ort::Value::CreateTensor(cpu, data, count, shape.data(), shape.size());
    };
    // With two sets, each run reads one set and writes the other. Flipping current_ after Run
    // makes the next run read what this one wrote.
    const int in = current_, out = in_place_ ? current_ : 1 - current_;
    Ort::IoBinding& binding = buffers_.binding();
    binding.ClearBoundInputs();
    binding.ClearBoundOutputs();
    binding.BindInput("tokens", tensor(const_cast<std::int64_t*>(tokens.data()), tokens.size(), token_shape));
    binding.BindInput("in_n_layer_self_k_cache", tensor(cache(in, true), cache_count, cache_shape));
    binding.BindInput("in_n_layer_self_v_cache", tensor(cache(in, false), cache_count, cache_shape));
    binding.BindInput("n_layer_cross_k", tensor(const_cast<float*>(cross_k_), cross_count, cross_shape));
    binding.BindInput("n_layer_cross_v", tensor(const_cast<float*>(cross_v_), cross_count, cross_shape));
    binding.BindInput("offset", tensor(&offset_value, 1, offset_shape));
    binding.BindOutput(session_.logits_name().c_str(), tensor(logits, logits_count, logits_shape));
    binding.BindOutput(session_.k_out_name().c_str(), tensor(cache(out, true), cache_count, cache_shape));
    binding.BindOutput(session_.v_out_name().c_str(), tensor(cache(out, false), cache_count, cache_shape));
    session_.session().Run(Ort::RunOptions{nullptr}, binding);
    current_ = out;
    return logits;
}

// Row r takes the cache of row source[r], copying only the first `positions` positions; for
// example source {0, 0, 2} gives row 1 the data of row 0. An identity order copies nothing.
void DecoderRows::reorder(const std::vector<int>& source, std::int64_t positions) {
    bool identity = true;
    for (int r = 0; r < rows_; ++r) identity = identity && source[r] == r;
    if (identity) return;
    const std::size_t used = static_cast<std::size_t>(positions) * session_.dims().state;
    // Scratch is needed for swaps such as {1, 0}. Writing row 1 into row 0 directly would destroy
    // row 0 before row 1 reads it.
    if (in_place_) {
        // Within one set: each layer's source rows are set aside before any row is written over.
        float* scratch = buffers_.reorder_scratch.reserve(static_cast<std::size_t>(rows_) * used);
        for (bool keys : {true, false}) {
            float* set = cache(current_, keys);
            for (std::int64_t l = 0; l < session_.dims().layers; ++l) {
                const std::size_t layer = static_cast<std::size_t>(l) * rows_ * row_size();
                for (int r = 0; r < rows_; ++r) {
                    if (source[r] != r) std::copy_n(set + layer + source[r] * row_size(), used, scratch + r * used);
                }
                for (int r = 0; r < rows_; ++r) {
                    if (source[r] != r) std::copy_n(scratch + r * used, used, set + layer + r * row_size());
                }
            }
        }
        return;
    }
    // Every row is copied, unchanged ones included, because the other set holds stale data. The
    // flip afterwards makes the copy current.
    const int from = current_, to = 1 - current_;
    for (bool keys : {true, false}) {
        const float* src_cache = cache(from, keys);
        float* dst_cache = cache(to, keys);
        for (std::int64_t l = 0; l < session_.dims().layers; ++l) {
            for (int r = 0; r < rows_; ++r) {
                const std::size_t src = (static_cast<std::size_t>(l) * rows_ + source[r]) * row_size();
                const std::size_t dst = (static_cast<std::size_t>(l) * rows_ + r) * row_size();
                std::copy_n(src_cache + src, used, dst_cache + dst);
            }
        }
    }
    current_ = to;
}

// Reads `one` as a single-row cache (its layer stride is one row) and copies its current first
// `positions` positions into every row of this object's current set.
void DecoderRows::fill_from(const DecoderRows& one, std::int64_t positions) {
    const std::size_t used = static_cast<std::size_t>(positions) * session_.dims().state;
    for (bool keys : {true, false}) {
        const float* src_cache = one.cache(one.current_, keys);
        float* dst_cache = cache(current_, keys);
        for (std::int64_t l = 0; l < session_.dims().layers; ++l) {
            const std::size_t src = static_cast<std::size_t>(l) * one.row_size();
            for (int r = 0; r < rows_; ++r) {
                const std::size_t dst = (static_cast<std::size_t>(l) * rows_ + r) * row_size();
                std::copy_n(src_cache + src, used, dst_cache + dst);
            }
        }
    }
}

}  // namespace veltrosan::speech
