// What a decoding thread keeps from window to window: the encoder's output, the decoder's key/value
// caches and its logits, allocated once at their largest size and never zero-filled, and the decoder
// step that runs the Whisper decoder session on them; where the model allows it, a step writes its
// caches over the ones it reads. Several threads decode side by side on one loaded model, each with
// buffers of its own.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrosan::speech {

// Floats whose memory is kept between uses: asking for the same size again, or less, costs nothing,
// and pages touched once stay touched. The contents are whatever was written last.
class KeptFloats {
public:
    float* reserve(std::size_t count);
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    void release();

private:
    std::unique_ptr<float[]> data_;
    std::size_t capacity_ = 0;
};

// The decoder's sizes, from the model's metadata.
struct DecoderDims {
    std::int64_t layers = 0;
    std::int64_t ctx = 0;  // positions of the self-attention caches
    std::int64_t state = 0;
    std::int64_t vocab = 0;
};

// The encoder's output for one window: cross-attention keys and values [layers, 1, frames, state],
// held by the buffers of the thread that encoded it.
struct EncodedWindow {
    const float* cross_k = nullptr;
    const float* cross_v = nullptr;
    std::int64_t frames = 0;
};

class DecoderBuffers;

// The Whisper decoder session and what every step on it needs; shared by all decoding threads.
class DecoderSession {
public:
    DecoderSession(Ort::Session session, const std::string& path, const DecoderDims& dims);

    const DecoderDims& dims() const { return dims_; }
    Ort::Session& session() { return session_; }
    const Ort::MemoryInfo& cpu() const { return cpu_; }
    const std::string& logits_name() const { return logits_; }
    const std::string& k_out_name() const { return k_out_; }
    const std::string& v_out_name() const { return v_out_; }

    // Whether steps of several rows can take the window's keys and values once, for every row,
    // instead of one copy per row. Decided on the first such step by running it both ways and
    // comparing the logits: an export whose graph takes the batch size from the tokens would
    // otherwise fail, or reshape the single copy into wrong values.
    bool shares_cross(DecoderBuffers& buffers, const EncodedWindow& window);

    // Whether a step of `rows` rows after the prompt may write its caches over the ones it reads, so
    // that the rows need one set of caches instead of two. A step returns its input caches with the
    // positions it was fed filled in, so this holds unless the graph reads an input after it has
    // started writing the output, which a graph may do in some shapes of step and not in others. So
    // the first ask runs a step of one row, and the first ask for more rows than tried so far a step
    // of that many rows; each at two offsets (the first step after a three-token prompt, and one half
    // way into the context), both ways over the same caches, filled with distinct values, comparing
    // the logits and the caches bit for bit. Once any of them differs, every such step keeps two sets.
    // The trial runs on the row caches of `buffers`: every decoder asks before its first step, so they
    // hold nothing of it yet. Prompt steps never ask: they keep two sets whatever this answers.
    bool writes_in_place(DecoderBuffers& buffers, const EncodedWindow& window, int rows);

private:
    // Runs a step of `rows` rows at each trial offset both ways; true when every one gives the very
    // same logits and caches.
    bool same_in_place(DecoderBuffers& buffers, const EncodedWindow& window, int rows);

    Ort::Session session_;
    DecoderDims dims_;
    Ort::MemoryInfo cpu_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::string logits_, k_out_, v_out_;
    std::once_flag cross_probed_;
    bool shares_cross_ = false;
    std::mutex in_place_guard_;
    int in_place_rows_ = 0;  // the most rows the trial has run; 0 before the first ask
    bool in_place_ = true;   // until a trial step differs or fails
};

// The self-attention caches of a number of rows in the decoder's layout [layers, rows, ctx, state]:
// one set that every step reads and overwrites, or, for a graph that cannot write over its input,
// two sets that take turns as a step's input and output. Either way a step copies no cache. The
// prompt's caches always keep two sets: a window runs its prompt steps once, in as many shapes as
// prompts have lengths, more than a trial could vouch for, and the second set holds one row only.
struct CacheSets {
    KeptFloats k[2], v[2];
};

// Everything one decoding thread keeps across windows.
class DecoderBuffers {
public:
    explicit DecoderBuffers(DecoderSession& session) : binding_(session.session()) {}

    KeptFloats cross_k, cross_v;            // the current window's encoder output
    KeptFloats row_cross_k, row_cross_v;    // one copy per row, where the graph wants them
    CacheSets prompt;                       // one row: the prompt and the language question, two sets
    CacheSets rows;                         // the hypotheses of a decoding attempt
    KeptFloats logits;
    KeptFloats reorder_scratch;             // one layer of the rows that a beam step copies over others
    Ort::IoBinding& binding() { return binding_; }

private:
    Ort::IoBinding binding_;
};

// A decoder working on `rows` rows of one window with a thread's buffers. Steps feed tokens and
// leave the logits in the buffers; `reorder` and `fill_from` move cache rows between steps. On the
// buffers' prompt caches its steps keep two sets; on others one where the session allows it.
class DecoderRows {
public:
    DecoderRows(DecoderSession& session, DecoderBuffers& buffers, CacheSets& caches, const EncodedWindow& window,
                int rows);

    // Feeds n tokens per row at `offset`; returns logits [rows][n][vocab], valid until the next step.
    const float* run(const std::vector<std::int64_t>& tokens, int n, std::int64_t offset);
    // Row r takes the first `positions` cache entries of row source[r] (beam reordering).
    void reorder(const std::vector<int>& source, std::int64_t positions);
    // Every row takes the first `positions` cache entries of the single row of `one`.
    void fill_from(const DecoderRows& one, std::int64_t positions);

private:
    friend class DecoderSession;
    enum class Cross { shared, per_row };
    enum class Sets { one, two };
    DecoderRows(DecoderSession& session, DecoderBuffers& buffers, CacheSets& caches, const EncodedWindow& window,
                int rows, Cross cross, Sets sets);

    std::size_t row_size() const;
    const float* cache(int set, bool keys) const;
    float* cache(int set, bool keys);

    DecoderSession& session_;
    DecoderBuffers& buffers_;
    CacheSets& caches_;
    EncodedWindow window_;
    int rows_;
    bool in_place_;
    int current_ = 0;
    const float* cross_k_ = nullptr;
    const float* cross_v_ = nullptr;
    std::int64_t cross_rows_ = 1;  // the batch size of the keys and values given to a step
};

}  // namespace veltrosan::speech
