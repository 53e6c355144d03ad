#include "diarization/clustering.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>

namespace veltrosan::diarization {

namespace {

// Below this many pairs the distances are held in double, which keeps small channels exact to the
// last bits near the threshold; above it float32 keeps 20,000 embeddings under 1 GB.
constexpr std::size_t kDoublePairsLimit = std::size_t{1} << 24;
constexpr std::size_t kTile = 64;

// The condensed distance matrix, on huge pages where the system offers them: the chain walks its
// columns with a stride of a page or more, and with small pages nearly every step of such a walk
// misses the address-translation cache.
template <typename T>
class DistanceBuffer {
public:
    explicit DistanceBuffer(std::size_t n) : bytes_(std::max<std::size_t>(n * sizeof(T), 1)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, bytes_, MADV_HUGEPAGE);
#endif
        data_ = static_cast<T*>(p);
    }
    ~DistanceBuffer() { munmap(data_, bytes_); }
    DistanceBuffer(const DistanceBuffer&) = delete;
    DistanceBuffer& operator=(const DistanceBuffer&) = delete;
    T& operator[](std::size_t i) { return data_[i]; }
    T* data() { return data_; }

private:
    std::size_t bytes_;
    T* data_ = nullptr;
};

struct Merge {
    std::size_t a;
    std::size_t b;
    double height;
};

// Dot product with independent partial sums, so the compiler can vectorise it without reassociating
// a single running sum (the build forbids fast-math).
template <typename T>
inline T dot(const T* a, const T* b, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    T acc[kLanes] = {};
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += a[k + l] * b[k + l];
    }
    T sum = 0;
    for (std::size_t l = 0; l < kLanes; ++l) sum += acc[l];
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

template <typename T>
inline T cosine_distance(T dotp) {
    // Rounding can push 1 - cos slightly outside [0, 2].
    return std::clamp(T(1) - dotp, T(0), T(2));
}

// Offsets so that the pair (i, j), i < j, sits at offset[i] + j of the condensed matrix.
std::vector<std::size_t> row_offsets(std::size_t m) {
    std::vector<std::size_t> off(m);
    for (std::size_t i = 0; i < m; ++i) off[i] = i * m - i * (i + 1) / 2 - i - 1;
    return off;
}

template <typename T>
void fill_tile(const std::vector<T>& unit, std::size_t dim, std::size_t m, std::size_t i0,
               const std::vector<std::size_t>& off, DistanceBuffer<T>& dist) {
    const std::size_t i1 = std::min(i0 + kTile, m);
    for (std::size_t j0 = i0; j0 < m; j0 += kTile) {
        const std::size_t j1 = std::min(j0 + kTile, m);
        for (std::size_t i = i0; i < i1; ++i) {
            const T* a = unit.data() + i * dim;
            for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) {
                dist[off[i] + j] = cosine_distance(dot(a, unit.data() + j * dim, dim));
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The widest vector unit of the machine running the program fills the matrix; the choice is made
// once when the program loads.
__attribute__((target_clones("avx2", "default"))) void fill_tile_float(
    const std::vector<float>& unit, std::size_t dim, std::size_t m, std::size_t i0,
    const std::vector<std::size_t>& off, DistanceBuffer<float>& dist) {
    fill_tile(unit, dim, m, i0, off, dist);
}
#else
void fill_tile_float(const std::vector<float>& unit, std::size_t dim, std::size_t m, std::size_t i0,
                     const std::vector<std::size_t>& off, DistanceBuffer<float>& dist) {
    fill_tile(unit, dim, m, i0, off, dist);
}
#endif

template <typename T>
void condensed_cosine(std::span<const float> rows, std::size_t dim, std::size_t m,
                      const std::vector<std::size_t>& off, DistanceBuffer<T>& dist) {
    // Unit vectors first, so each pair costs one dot product; a zero vector stays zero and so lies at
    // distance 1 from everything.
    std::vector<T> unit(m * dim);
    for (std::size_t i = 0; i < m; ++i) {
        double norm2 = 0.0;
        for (std::size_t k = 0; k < dim; ++k) {
            const double x = rows[i * dim + k];
            norm2 += x * x;
        }
        const double norm = std::sqrt(norm2);
        for (std::size_t k = 0; k < dim; ++k) {
            unit[i * dim + k] = norm > 0.0 ? static_cast<T>(rows[i * dim + k] / norm) : T(0);
        }
    }
    const std::size_t tiles = (m + kTile - 1) / kTile;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t t = next++; t < tiles; t = next++) {
            if constexpr (std::is_same_v<T, float>) {
                fill_tile_float(unit, dim, m, t * kTile, off, dist);
            } else {
                fill_tile(unit, dim, m, t * kTile, off, dist);
            }
        }
    };
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t nthreads = m < 8 * kTile ? 1 : std::min<std::size_t>({hw, 8, tiles});
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < nthreads; ++t) pool.emplace_back(worker);
    worker();
}

// Nearest-neighbour chain over the condensed matrix: every merge of average linkage in O(M^2) time
// overall. Cluster slots are point indices; a merged cluster keeps the larger slot, which holds one
// of its points, so a merge can later be replayed as the union of two points' clusters.
template <typename T>
std::vector<Merge> nn_chain(DistanceBuffer<T>& dist, std::size_t m, const std::vector<std::size_t>& off) {
    auto at = [&](std::size_t i, std::size_t j) -> T& { return i < j ? dist[off[i] + j] : dist[off[j] + i]; };
    std::vector<std::size_t> size(m, 1);
    // Active cluster slots in ascending order, so that walks skip merged-away slots and meet
    // candidates in index order (ties go to the lowest index).
    std::vector<std::size_t> active(m);
    std::iota(active.begin(), active.end(), std::size_t{0});
    std::vector<std::size_t> chain;
    chain.reserve(m);
    std::vector<Merge> merges;
    merges.reserve(m - 1);
    for (std::size_t step = 0; step + 1 < m; ++step) {
        if (chain.empty()) chain.push_back(active.front());
        std::size_t x = 0;
        std::size_t y = 0;
        T best = 0;
        while (true) {
            x = chain.back();
            const bool has_prev = chain.size() > 1;
            std::size_t nearest = has_prev ? chain[chain.size() - 2] : m;
            best = has_prev ? at(x, nearest) : std::numeric_limits<T>::infinity();
            const auto split = std::lower_bound(active.begin(), active.end(), x);
            const std::size_t below = static_cast<std::size_t>(split - active.begin());
            for (std::size_t p = 0; p < below; ++p) {
                const std::size_t i = active[p];
                const T d = dist[off[i] + x];
                if (d < best) {
                    best = d;
                    nearest = i;
                }
            }
            const T* row = dist.data() + off[x];
            for (std::size_t p = below + 1; p < active.size(); ++p) {
                const std::size_t i = active[p];
                if (row[i] < best) {
                    best = row[i];
                    nearest = i;
                }
            }
            // No neighbour below infinity can only mean NaN distances; take the first other slot.
            if (nearest == m) {
                nearest = active.front() == x ? active[1] : active.front();
                best = at(x, nearest);
            }
            if (has_prev && nearest == chain[chain.size() - 2]) {
                y = nearest;
                break;
            }
            chain.push_back(nearest);
        }
        chain.pop_back();
        chain.pop_back();
        if (x > y) std::swap(x, y);
        merges.push_back({x, y, static_cast<double>(best)});
        const double nx = static_cast<double>(size[x]);
        const double ny = static_cast<double>(size[y]);
        size[x] = 0;
        size[y] += static_cast<std::size_t>(nx);
        active.erase(std::lower_bound(active.begin(), active.end(), x));
        for (std::size_t p = 0; p < active.size(); ++p) {
            const std::size_t k = active[p];
            if (k == y) continue;
            T& dky = at(k, y);
            const double merged = (nx * static_cast<double>(at(k, x)) + ny * static_cast<double>(dky)) / (nx + ny);
            dky = static_cast<T>(merged);
        }
    }
    return merges;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

template <typename T>
std::vector<Merge> all_merges(std::span<const float> rows, std::size_t dim, std::size_t m) {
    const auto off = row_offsets(m);
    DistanceBuffer<T> dist(m * (m - 1) / 2);
    condensed_cosine<T>(rows, dim, m, off, dist);
    return nn_chain(dist, m, off);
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
    std::vector<Merge> merges;
    if (m > 1) {
        merges = m * (m - 1) / 2 <= kDoublePairsLimit ? all_merges<double>(rows, dim, m)
                                                       : all_merges<float>(rows, dim, m);
    }
    // The chain finds merges out of order; replaying them lowest first gives the cut of the tree.
    std::stable_sort(merges.begin(), merges.end(),
                     [](const Merge& a, const Merge& b) { return a.height < b.height; });
    std::size_t apply = 0;
    if (options.n_clusters) {
        apply = m - std::min(*options.n_clusters, m);
    } else {
        while (apply < merges.size() && merges[apply].height < options.distance_threshold) ++apply;
    }
    std::vector<std::size_t> parent(m);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t i = 0; i < apply; ++i) {
        parent[find_root(parent, merges[i].a)] = find_root(parent, merges[i].b);
    }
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
