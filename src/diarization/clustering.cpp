#include "diarization/clustering.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

#include "core/cpus.hpp"

namespace veltrosan::diarization {

namespace {

// How the clustering works. The average cosine distance between two clusters A and B is
// 1 - (S_A . S_B) / (n_A n_B), S being the sum of the members' unit vectors, so every cluster distance
// is recomputed from the sums in O(dim) and no pairwise matrix is kept: memory grows with the number
// of embeddings, not with its square.
//
// Every cluster remembers its nearest clusters with their distances and a bound below which no other
// cluster lies. Average linkage is reducible (the distance from X to A+B is a weighted mean of those to
// A and to B, so never below both), so a merge elsewhere never brings a cluster nearer than its bound,
// and a list entry that merged is recomputed from the sums. A heap holds a lower bound of every
// cluster's nearest distance; the pair at its top is the globally closest once its list is exact.
// Only a cluster whose list ran out needs a search over all clusters. Merges come out lowest first,
// as the greedy definition of agglomerative clustering takes them.
//
// A search first compares float32 means with vector arithmetic, then recomputes in double the few
// candidates that the float error bound cannot tell apart, so its answer is that of a search in
// double.

constexpr std::size_t kLanes = 8;        // floats per vector in the searches
constexpr std::size_t kNeighbours = 32;  // nearest clusters remembered per cluster
constexpr std::size_t kQueryBlock = 4;   // queries computed together against one candidate
constexpr std::size_t kGroup = 128;      // embeddings compared block by block, kept in cache
constexpr std::size_t kParallelWork = std::size_t{1} << 24;  // multiply-adds worth a worker thread
constexpr std::size_t kBatch = 32;                           // clusters searched together when lists run out
constexpr double kBoundMargin = 1e-12;  // rounding allowance of bounds derived from means

using Vec = float __attribute__((vector_size(kLanes * sizeof(float))));
// The same vector read from any float address.
using Unaligned =
    float __attribute__((vector_size(kLanes * sizeof(float)), may_alias, aligned(alignof(float))));
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Merge {
    std::uint32_t a;
    std::uint32_t b;
};

struct Neighbour {
    double distance;
    std::uint32_t slot;
    std::uint32_t version;  // of the neighbour's slot when the distance was computed
};

bool nearer(const Neighbour& x, const Neighbour& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.slot < y.slot);
}

inline float horizontal_sum(const Vec& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

inline const Unaligned& load(const float* p) { return *reinterpret_cast<const Unaligned*>(p); }

// Approximate distances 1 - q.c of `nq` (1 to kQueryBlock) query rows against `nc` candidate rows,
// all `stride` floats long (a multiple of kLanes, zero padded): out[q * nc + c].
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void approx_block(const float* const* queries, std::size_t nq, const float* candidates, std::size_t nc,
                  std::size_t stride, float* out) {
    if (nq == kQueryBlock) {
        // Four queries against two candidates at a time: eight independent sums per step.
        const float* q0 = queries[0];
        const float* q1 = queries[1];
        const float* q2 = queries[2];
        const float* q3 = queries[3];
        std::size_t c = 0;
        for (; c + 2 <= nc; c += 2) {
            const float* c0 = candidates + c * stride;
            const float* c1 = c0 + stride;
            Vec a00{}, a01{}, a10{}, a11{}, a20{}, a21{}, a30{}, a31{};
            for (std::size_t k = 0; k < stride; k += kLanes) {
                const Vec x0 = load(c0 + k);
                const Vec x1 = load(c1 + k);
                Vec q = load(q0 + k);
                a00 += q * x0;
                a01 += q * x1;
                q = load(q1 + k);
                a10 += q * x0;
                a11 += q * x1;
                q = load(q2 + k);
                a20 += q * x0;
                a21 += q * x1;
                q = load(q3 + k);
                a30 += q * x0;
                a31 += q * x1;
            }
            out[c] = 1.0f - horizontal_sum(a00);
            out[c + 1] = 1.0f - horizontal_sum(a01);
            out[nc + c] = 1.0f - horizontal_sum(a10);
            out[nc + c + 1] = 1.0f - horizontal_sum(a11);
            out[2 * nc + c] = 1.0f - horizontal_sum(a20);
            out[2 * nc + c + 1] = 1.0f - horizontal_sum(a21);
            out[3 * nc + c] = 1.0f - horizontal_sum(a30);
            out[3 * nc + c + 1] = 1.0f - horizontal_sum(a31);
        }
        for (; c < nc; ++c) {
            for (std::size_t i = 0; i < kQueryBlock; ++i) {
                Vec a{};
                for (std::size_t k = 0; k < stride; k += kLanes)
                    a += load(queries[i] + k) * load(candidates + c * stride + k);
                out[i * nc + c] = 1.0f - horizontal_sum(a);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < nq; ++i) {
        // One query against four candidates at a time.
        const float* q = queries[i];
        float* row = out + i * nc;
        std::size_t c = 0;
        for (; c + 4 <= nc; c += 4) {
            const float* c0 = candidates + c * stride;
            Vec a0{}, a1{}, a2{}, a3{};
            for (std::size_t k = 0; k < stride; k += kLanes) {
                const Vec x = load(q + k);
                a0 += x * load(c0 + k);
                a1 += x * load(c0 + stride + k);
                a2 += x * load(c0 + 2 * stride + k);
                a3 += x * load(c0 + 3 * stride + k);
            }
            row[c] = 1.0f - horizontal_sum(a0);
            row[c + 1] = 1.0f - horizontal_sum(a1);
            row[c + 2] = 1.0f - horizontal_sum(a2);
            row[c + 3] = 1.0f - horizontal_sum(a3);
        }
        for (; c < nc; ++c) {
            Vec a{};
            for (std::size_t k = 0; k < stride; k += kLanes)
                a += load(q + k) * load(candidates + c * stride + k);
            row[c] = 1.0f - horizontal_sum(a);
        }
    }
}

// Keeps, of the approximate distances offered, every one within `margin` of the `keep`-th smallest,
// but no more than a few times `keep` of them: the smallest, the lowest position first among equal
// values. Duplicate embeddings and zero vectors can put thousands of distances within the margin,
// and the search must stay linear then too; such a crowd is reported.
class Candidates {
public:
    Candidates(std::size_t keep, float margin) : keep_(keep), cap_(4 * keep), margin_(margin) {}

    void offer(float value, std::uint32_t position) {
        if (!(value <= limit_)) return;
        items_.emplace_back(value, position);
        if (items_.size() >= 2 * cap_) compact();
    }

    // The kept candidates. Every value offered and not kept lies above `limit`, or at it when the
    // candidates were `crowded`; `limit` is infinite when all were kept.
    std::vector<std::pair<float, std::uint32_t>>& finish(float& limit, bool& crowded) {
        compact();
        limit = limit_;
        crowded = crowded_;
        return items_;
    }

    // Takes in the candidates another search found over other clusters.
    void absorb(Candidates& other) {
        items_.insert(items_.end(), other.items_.begin(), other.items_.end());
        limit_ = std::min(limit_, other.limit_);
        crowded_ = crowded_ || other.crowded_;
        compact();
    }

private:
    void compact() {
        if (items_.size() >= keep_) {
            auto kth = items_.begin() + static_cast<std::ptrdiff_t>(keep_ - 1);
            std::nth_element(items_.begin(), kth, items_.end());
            limit_ = std::min(limit_, kth->first + margin_);
            std::erase_if(items_, [&](const auto& item) { return item.first > limit_; });
        }
        if (items_.size() > cap_) {
            auto first_dropped = items_.begin() + static_cast<std::ptrdiff_t>(cap_);
            std::nth_element(items_.begin(), first_dropped, items_.end());
            limit_ = first_dropped->first;
            items_.erase(first_dropped, items_.end());
            crowded_ = true;
        }
    }

    std::size_t keep_;
    std::size_t cap_;
    float margin_;
    float limit_ = std::numeric_limits<float>::infinity();
    bool crowded_ = false;
    std::vector<std::pair<float, std::uint32_t>> items_;
};

class Clusters {
public:
    Clusters(std::span<const float> rows, std::size_t dim, std::size_t workers)
        : workers_(workers),
          dim_(dim),
          stride_((dim + kLanes - 1) / kLanes * kLanes),
          count_(rows.size() / dim),
          sums_(count_ * dim),
          means_(count_ * stride_, 0.0f),
          size_(count_, 1),
          version_(count_, 0),
          parent_(count_),
          slot_at_(count_),
          position_of_(count_),
          neighbours_(count_ * kNeighbours),
          neighbour_count_(count_, 0),
          bound_(count_, kInf),
          key_(count_, kInf) {
        // Float rounding of the means and of a float dot product of `stride_` terms, summed in
        // kLanes lanes and then across them, with a factor two to spare; the means have norm <= 1.
        const double float_error = static_cast<double>(stride_ / kLanes + 2 * kLanes) * std::ldexp(1.0, -24);
        error_ = 2.0 * float_error;
        for (std::size_t i = 0; i < count_; ++i) {
            double norm2 = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                const double x = rows[i * dim + k];
                norm2 += x * x;
            }
            const double norm = std::sqrt(norm2);
            // A zero vector stays zero and so lies at distance 1 from everything.
            for (std::size_t k = 0; k < dim; ++k)
                sums_[i * dim + k] = norm > 0.0 ? rows[i * dim + k] / norm : 0.0;
            parent_[i] = static_cast<std::uint32_t>(i);
            slot_at_[i] = static_cast<std::uint32_t>(i);
            position_of_[i] = static_cast<std::uint32_t>(i);
            write_mean(static_cast<std::uint32_t>(i));
        }
        active_ = count_;
    }

    // The lists of every cluster while each is still one embedding. Each pair of groups of
    // embeddings is compared once, and the block of distances serves both groups' searches.
    void search_all() {
        const std::size_t groups = (active_ + kGroup - 1) / kGroup;
        std::vector<Candidates> found(active_, candidates());
        std::vector<std::mutex> locks(groups);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        pairs.reserve(groups * (groups + 1) / 2);
        for (std::uint32_t a = 0; a < groups; ++a) {
            for (std::uint32_t b = a; b < groups; ++b) pairs.emplace_back(a, b);
        }
        std::atomic<std::size_t> next{0};
        run_workers(std::min(workers_, pairs.size()), [&](std::size_t) {
            std::vector<float> block(kGroup * kGroup);
            for (std::size_t task = next++; task < pairs.size(); task = next++) {
                const std::size_t rows = pairs[task].first * kGroup;
                const std::size_t cols = pairs[task].second * kGroup;
                const std::size_t nr = std::min(kGroup, active_ - rows);
                const std::size_t nc = std::min(kGroup, active_ - cols);
                for (std::size_t q0 = 0; q0 < nr; q0 += kQueryBlock) {
                    const std::size_t nq = std::min(kQueryBlock, nr - q0);
                    const float* queries[kQueryBlock];
                    for (std::size_t i = 0; i < nq; ++i) queries[i] = &means_[(rows + q0 + i) * stride_];
                    approx_block(queries, nq, &means_[cols * stride_], nc, stride_, &block[q0 * nc]);
                }
                {
                    const std::lock_guard<std::mutex> lock(locks[pairs[task].first]);
                    for (std::size_t r = 0; r < nr; ++r) {
                        for (std::size_t c = 0; c < nc; ++c) {
                            if (rows + r != cols + c)
                                found[rows + r].offer(block[r * nc + c],
                                                      static_cast<std::uint32_t>(cols + c));
                        }
                    }
                }
                if (rows == cols) continue;
                const std::lock_guard<std::mutex> lock(locks[pairs[task].second]);
                for (std::size_t c = 0; c < nc; ++c) {
                    for (std::size_t r = 0; r < nr; ++r)
                        found[cols + c].offer(block[r * nc + c], static_cast<std::uint32_t>(rows + r));
                }
            }
        });
        next = 0;
        run_workers(std::min(workers_, groups), [&](std::size_t) {
            for (std::size_t g = next++; g < groups; g = next++) {
                for (std::size_t p = g * kGroup; p < std::min(active_, (g + 1) * kGroup); ++p) {
                    settle(static_cast<std::uint32_t>(p), found[p]);
                }
            }
        });
    }

    // New lists of the clusters in `slots`, from one search over all clusters. A large search is
    // shared by the workers, each taking a range of the clusters.
    void search(std::span<const std::uint32_t> slots) {
        const std::size_t tiles = (active_ + kGroup - 1) / kGroup;
        const std::size_t work = slots.size() * active_ * stride_;
        const std::size_t parts = std::clamp<std::size_t>(work / kParallelWork, 1, std::min(workers_, tiles));
        const std::size_t tiles_per_part = (tiles + parts - 1) / parts;
        std::vector<Candidates> found(slots.size() * parts, candidates());
        run_workers(parts, [&](std::size_t part) {
            std::vector<float> block(kQueryBlock * kGroup);
            const std::size_t from = std::min(active_, part * tiles_per_part * kGroup);
            const std::size_t to = std::min(active_, from + tiles_per_part * kGroup);
            scan(slots, from, to, std::span(found).subspan(part * slots.size(), slots.size()), block);
        });
        for (std::size_t i = 0; i < slots.size(); ++i) {
            for (std::size_t part = 1; part < parts; ++part) found[i].absorb(found[part * slots.size() + i]);
            settle(slots[i], found[i]);
        }
    }

    Candidates candidates() const { return Candidates(kNeighbours + 1, static_cast<float>(3 * error_)); }

    // Agglomerates until `target` clusters remain or the closest pair lies at `limit` or beyond;
    // returns the merges in the order made, each as two slots holding a member of either cluster.
    std::vector<Merge> agglomerate(std::size_t target, double limit) {
        for (std::uint32_t s = 0; s < count_; ++s) requeue(s);
        std::vector<Merge> merges;
        while (active_ > target && !heap_.empty()) {
            const auto [key, x] = heap_.top();
            heap_.pop();
            if (parent_[x] != x || key != key_[x]) continue;  // merged away, or an older key
            refresh(x);
            const double low = lower_bound(x);
            if (!heap_.empty() && Entry(low, x) > heap_.top()) {
                requeue(x);
                continue;
            }
            if (!(low < limit)) break;
            if (!exact(x)) {
                search_next(x, limit);
                continue;
            }
            const std::uint32_t y = neighbours_[x * kNeighbours].slot;
            merges.push_back({x, y});
            requeue(merge(x, y));
        }
        return merges;
    }

private:
    using Entry = std::pair<double, std::uint32_t>;

    void requeue(std::uint32_t s) {
        key_[s] = lower_bound(s);
        heap_.emplace(key_[s], s);
    }

    // Searches anew for x, whose list ran out, and for the clusters next in line whose lists ran
    // out too, all in one pass; every cluster taken from the heap goes back with its new key.
    void search_next(std::uint32_t x, double limit) {
        std::vector<std::uint32_t> batch{x};
        std::vector<std::uint32_t> ready;
        while (batch.size() < kBatch && ready.size() < 4 * kBatch && !heap_.empty() &&
               heap_.top().first < limit) {
            const auto [key, z] = heap_.top();
            heap_.pop();
            if (parent_[z] != z || key != key_[z]) continue;
            refresh(z);
            (exact(z) ? ready : batch).push_back(z);
        }
        search(batch);
        for (const std::uint32_t z : batch) requeue(z);
        for (const std::uint32_t z : ready) requeue(z);
    }

    std::uint32_t find(std::uint32_t s) {
        while (parent_[s] != s) {
            parent_[s] = parent_[parent_[s]];
            s = parent_[s];
        }
        return s;
    }

    double distance(std::uint32_t a, std::uint32_t b) const {
        const double* x = &sums_[a * dim_];
        const double* y = &sums_[b * dim_];
        double lane[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t k = 0;
        for (; k + 4 <= dim_; k += 4) {
            for (std::size_t l = 0; l < 4; ++l) lane[l] += x[k + l] * y[k + l];
        }
        double dot = (lane[0] + lane[1]) + (lane[2] + lane[3]);
        for (; k < dim_; ++k) dot += x[k] * y[k];
        const double d = 1.0 - dot / (static_cast<double>(size_[a]) * static_cast<double>(size_[b]));
        // Rounding can push the distance a little outside [0, 2].
        return std::clamp(d, 0.0, 2.0);
    }

    void write_mean(std::uint32_t s) {
        float* mean = &means_[position_of_[s] * stride_];
        const double n = static_cast<double>(size_[s]);
        for (std::size_t k = 0; k < dim_; ++k) mean[k] = static_cast<float>(sums_[s * dim_ + k] / n);
    }

    std::span<Neighbour> list(std::uint32_t s) {
        return {&neighbours_[s * kNeighbours], neighbour_count_[s]};
    }

    // The smallest distance the cluster can have to any other.
    double lower_bound(std::uint32_t s) {
        const auto l = list(s);
        return l.empty() ? bound_[s] : std::min(l.front().distance, bound_[s]);
    }

    // The list's first entry is the cluster's nearest.
    bool exact(std::uint32_t s) {
        const auto l = list(s);
        return !l.empty() && l.front().distance <= bound_[s];
    }

    // Entries whose cluster merged since they were computed point to the merged cluster, at its
    // distance now; entries that came to name the same cluster become one.
    void refresh(std::uint32_t s) {
        auto l = list(s);
        std::size_t kept = 0;
        bool changed = false;
        for (std::size_t i = 0; i < l.size(); ++i) {
            Neighbour n = l[i];
            const std::uint32_t now = find(n.slot);
            bool seen = false;
            for (std::size_t j = 0; j < kept; ++j) seen = seen || l[j].slot == now;
            if (seen) {
                changed = true;
                continue;
            }
            if (now != n.slot || version_[now] != n.version) {
                changed = true;
                n = {distance(s, now), now, version_[now]};
            }
            l[kept++] = n;
        }
        neighbour_count_[s] = kept;
        if (changed) std::sort(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(kept), nearer);
    }

    // Approximate distances of the clusters `slots` to the clusters at dense positions [from, to).
    void scan(std::span<const std::uint32_t> slots, std::size_t from, std::size_t to,
              std::span<Candidates> found, std::vector<float>& block) {
        for (std::size_t c0 = from; c0 < to; c0 += kGroup) {
            const std::size_t nc = std::min(kGroup, to - c0);
            for (std::size_t q0 = 0; q0 < slots.size(); q0 += kQueryBlock) {
                const std::size_t nq = std::min(kQueryBlock, slots.size() - q0);
                const float* queries[kQueryBlock];
                for (std::size_t i = 0; i < nq; ++i)
                    queries[i] = &means_[position_of_[slots[q0 + i]] * stride_];
                approx_block(queries, nq, &means_[c0 * stride_], nc, stride_, block.data());
                for (std::size_t i = 0; i < nq; ++i) {
                    Candidates& into = found[q0 + i];
                    const std::size_t self = position_of_[slots[q0 + i]];
                    const float* row = &block[i * nc];
                    for (std::size_t c = 0; c < nc; ++c) {
                        if (c0 + c != self) into.offer(row[c], static_cast<std::uint32_t>(c0 + c));
                    }
                }
            }
        }
    }

    // Turns a search's candidates into the cluster's exact list and bound.
    void settle(std::uint32_t s, Candidates& found) {
        float limit = 0.0f;
        bool crowded = false;
        auto& items = found.finish(limit, crowded);
        std::vector<Neighbour> exact;
        exact.reserve(items.size());
        for (const auto& [value, position] : items) {
            const std::uint32_t other = slot_at_[position];
            exact.push_back({distance(s, other), other, version_[other]});
        }
        std::sort(exact.begin(), exact.end(), nearer);
        // Clusters left out lie beyond the search's limit less the float error, and beyond every exact
        // distance not kept.
        double bound = static_cast<double>(limit) - error_;
        const std::size_t keep = std::min(kNeighbours, exact.size());
        if (exact.size() > keep) bound = std::min(bound, exact[keep].distance);
        // In a crowd of equal distances the float error leaves open whether a cluster left out lies
        // nearer than the first kept, by less than twice the error; the first kept is taken.
        if (crowded && keep > 0) bound = std::max(bound, exact.front().distance);
        std::copy_n(exact.begin(), keep, &neighbours_[s * kNeighbours]);
        neighbour_count_[s] = keep;
        bound_[s] = bound;
    }

    // Merges clusters x and y; returns the slot of the merged cluster.
    std::uint32_t merge(std::uint32_t x, std::uint32_t y) {
        const std::uint32_t kept = std::min(x, y);
        const std::uint32_t gone = std::max(x, y);
        const double nx = static_cast<double>(size_[x]);
        const double ny = static_cast<double>(size_[y]);
        // Whatever neither list names lies beyond both bounds, so beyond their weighted mean.
        double bound = (nx * bound_[x] + ny * bound_[y]) / (nx + ny) - kBoundMargin;
        std::vector<std::uint32_t> others;
        for (const std::uint32_t s : {x, y}) {
            for (const Neighbour& n : list(s)) {
                const std::uint32_t now = find(n.slot);
                if (now != x && now != y && std::find(others.begin(), others.end(), now) == others.end()) {
                    others.push_back(now);
                }
            }
        }
        for (std::size_t k = 0; k < dim_; ++k) sums_[kept * dim_ + k] += sums_[gone * dim_ + k];
        size_[kept] += size_[gone];
        ++version_[kept];
        ++version_[gone];
        parent_[gone] = kept;
        // The last dense row fills the place of the cluster that is gone.
        const std::uint32_t hole = position_of_[gone];
        const std::uint32_t last = static_cast<std::uint32_t>(active_ - 1);
        if (hole != last) {
            std::copy_n(&means_[last * stride_], stride_, &means_[hole * stride_]);
            slot_at_[hole] = slot_at_[last];
            position_of_[slot_at_[hole]] = hole;
        }
        --active_;
        write_mean(kept);

        std::vector<Neighbour> fresh;
        fresh.reserve(others.size());
        for (const std::uint32_t o : others) fresh.push_back({distance(kept, o), o, version_[o]});
        std::sort(fresh.begin(), fresh.end(), nearer);
        const std::size_t keep = std::min(kNeighbours, fresh.size());
        if (fresh.size() > keep) bound = std::min(bound, fresh[keep].distance);
        std::copy_n(fresh.begin(), keep, &neighbours_[kept * kNeighbours]);
        neighbour_count_[kept] = keep;
        bound_[kept] = bound;
        neighbour_count_[gone] = 0;
        return kept;
    }

    std::size_t workers_;
    std::size_t dim_;
    std::size_t stride_;
    std::size_t count_;
    std::size_t active_ = 0;
    double error_ = 0.0;
    std::vector<double> sums_;  // per slot: sum of the members' unit vectors
    std::vector<float> means_;  // per dense position: sum / size, zero padded to stride_
    std::vector<std::uint32_t> size_;
    std::vector<std::uint32_t> version_;
    std::vector<std::uint32_t> parent_;  // a merged-away slot points towards the slot that took it
    std::vector<std::uint32_t> slot_at_;
    std::vector<std::uint32_t> position_of_;
    std::vector<Neighbour> neighbours_;  // kNeighbours per slot, nearest first
    std::vector<std::size_t> neighbour_count_;
    std::vector<double> bound_;  // no cluster missing from the list lies nearer
    std::vector<double> key_;    // the cluster's current entry in the heap
    // Lower bounds of the clusters' nearest distances, smallest first (ties: lowest slot).
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
};

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

std::vector<int> agglomerative_cluster(std::span<const float> rows, std::size_t dim,
                                       const ClusteringOptions& options) {
    if (dim == 0 || rows.size() % dim != 0) {
        throw std::invalid_argument("clustering: embeddings do not fill whole rows");
    }
    if (options.n_clusters && *options.n_clusters == 0) {
        throw std::invalid_argument("clustering: the number of clusters must be at least 1");
    }
    for (const float x : rows) {
        if (!std::isfinite(x)) throw std::invalid_argument("clustering: an embedding holds a value that is not finite");
    }
    const std::size_t m = rows.size() / dim;
    if (m == 0) return {};
    if (m > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("clustering: too many embeddings");
    std::vector<Merge> merges;
    if (m > 1) {
        Clusters clusters(rows, dim, allowed_cpus());
        clusters.search_all();
        merges = options.n_clusters ? clusters.agglomerate(std::min(*options.n_clusters, m), kInf)
                                    : clusters.agglomerate(1, options.distance_threshold);
    }
    std::vector<std::size_t> parent(m);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (const Merge& merge : merges) parent[find_root(parent, merge.a)] = find_root(parent, merge.b);
    std::vector<int> label_of_root(m, -1);
    std::vector<int> labels(m);
    int next_label = 0;
    for (std::size_t i = 0; i < m; ++i) {
        int& label = label_of_root[find_root(parent, i)];
        if (label < 0) label = next_label++;
        labels[i] = label;
    }
    return labels;
}

}  // namespace veltrosan::diarization
