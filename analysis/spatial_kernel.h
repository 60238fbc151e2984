// The spatial median kernel, shared by the translation units built for each instruction set.
// Everything here is a template over the vector operations (Ops) or evaluated at compile time,
// so each unit gets its own copies compiled for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// One compare-exchange of a network: line low receives the minimum and line high the maximum;
// an output that nothing later reads is not computed.
struct Comparator {
    int low = 0;
    int high = 0;
    bool keepLow = true;
    bool keepHigh = true;
};

template <int Lines> struct Network {
    Comparator steps[256] = {};
    int count = 0;
};

// Batcher's odd-even merge sort over the next power of two, with the lines beyond `Lines`
// (which would hold +infinity and never move) dropped: a sorting network.
template <int Lines> consteval Network<Lines> BatcherSortNetwork() {
    int padded = 1;
    while (padded < Lines) {
        padded *= 2;
    }
    Network<Lines> network;
    for (int p = 1; p < padded; p *= 2) {
        for (int k = p; k >= 1; k /= 2) {
            for (int j = k % p; j + k < padded; j += 2 * k) {
                for (int i = 0; i < k && i < padded - j - k; ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < Lines) {
                        network.steps[network.count++] = Comparator{i + j, i + j + k};
                    }
                }
            }
        }
    }
    return network;
}

// The median of a Side x Side block whose columns are already sorted: column s holds lines
// Side * s to Side * s + Side - 1 in ascending order. From the full sorting network, drop
// every comparator that never swaps on such inputs, then keep only what the middle line
// depends on (from the back), computing one output where only one is read.
//
// "Never swaps" is decided on all inputs of zeros and ones with sorted columns, (Side + 1)^Side
// of them (a column is fixed by how many ones it holds), run 64 at a time, one bit each: by the
// 0-1 principle a comparator that never swaps on those never swaps on any sorted columns.
// 5 x 5: 140 comparators, 112 ever swap, 85 matter (146 minimum or maximum operations).
template <int Side> consteval Network<Side * Side> BlockMedianNetwork() {
    constexpr int Lines = Side * Side;
    const Network<Lines> full = BatcherSortNetwork<Lines>();
    int inputs = 1;
    for (int s = 0; s < Side; ++s) {
        inputs *= Side + 1;
    }
    bool swaps[256] = {};
    for (int first = 0; first < inputs; first += 64) {
        std::uint64_t lines[Lines] = {};
        for (int bit = 0; bit < 64 && first + bit < inputs; ++bit) {
            int rest = first + bit;
            for (int s = 0; s < Side; ++s) {
                const int ones = rest % (Side + 1);
                rest /= Side + 1;
                for (int r = Side - ones; r < Side; ++r) {
                    lines[Side * s + r] |= std::uint64_t{1} << bit;
                }
            }
        }
        for (int n = 0; n < full.count; ++n) {
            const Comparator& c = full.steps[n];
            const std::uint64_t low = lines[c.low];
            const std::uint64_t high = lines[c.high];
            swaps[n] = swaps[n] || (low & ~high) != 0;
            lines[c.low] = low & high;
            lines[c.high] = low | high;
        }
    }
    bool needed[Lines] = {};
    needed[(Lines - 1) / 2] = true;
    Comparator kept[256] = {};
    int keptCount = 0;
    for (int n = full.count - 1; n >= 0; --n) {
        Comparator c = full.steps[n];
        c.keepLow = needed[c.low];
        c.keepHigh = needed[c.high];
        if (swaps[n] && (c.keepLow || c.keepHigh)) {
            kept[keptCount++] = c;
            needed[c.low] = true;
            needed[c.high] = true;
        }
    }
    Network<Lines> network;
    for (int n = 0; n < keptCount; ++n) {
        network.steps[n] = kept[keptCount - 1 - n];
    }
    network.count = keptCount;
    return network;
}

template <int Side> inline constexpr Network<Side> ColumnSortNetworkOf = BatcherSortNetwork<Side>();
template <int Side>
inline constexpr Network<Side * Side> BlockMedianNetworkOf = BlockMedianNetwork<Side>();

template <class Ops, Comparator C>
[[gnu::always_inline]] static inline void CompareExchange(typename Ops::V* v) {
    const typename Ops::V a = v[C.low];
    const typename Ops::V b = v[C.high];
    if constexpr (C.keepLow) {
        v[C.low] = Ops::Min(a, b);
    }
    if constexpr (C.keepHigh) {
        v[C.high] = Ops::Max(a, b);
    }
}

template <class Ops, const auto& Network, std::size_t... I>
[[gnu::always_inline]] static inline void ApplyNetwork(typename Ops::V* v,
                                                       std::index_sequence<I...>) {
    (CompareExchange<Ops, Network.steps[I]>(v), ...);
}

// The kernel works on one output row in two stages. First every column of the row's block
// rows is sorted (shared by the Side outputs that use the column), together with the column's
// largest valid sample; then each output merges its Side sorted columns with the network above.
//
// The k-th smallest of a block (the network's middle line) is the result unless it is the
// no-measurement marker, which means fewer than k valid samples; then the largest valid sample
// is, or the marker when there is none. Adding 1 (wrapping) maps the marker to 0 and keeps the
// order of valid samples, so the largest valid sample is max(v + 1) - 1, again wrapping; and
// since a valid k-th smallest never exceeds it, min() of the two picks the right one.

// Columns [column, column + Lanes): sorted samples to rows 0..Side-1 of `sorted` (each
// `width` long), max(v + 1) to row Side.
template <class Ops, int Radius>
[[gnu::always_inline]] static inline void SortColumnBlock(const std::uint16_t* source, int width,
                                                          int column, std::uint16_t* sorted) {
    constexpr int Side = 2 * Radius + 1;
    typename Ops::V v[Side];
#pragma GCC unroll 32
    for (int dy = 0; dy < Side; ++dy) {
        v[dy] = Ops::Load(source + (dy - Radius) * width + column);
    }
    typename Ops::V largest = Ops::AddOne(v[0]);
#pragma GCC unroll 32
    for (int dy = 1; dy < Side; ++dy) {
        largest = Ops::Max(largest, Ops::AddOne(v[dy]));
    }
    constexpr const auto& Sort = ColumnSortNetworkOf<Side>;
    ApplyNetwork<Ops, Sort>(v, std::make_index_sequence<Sort.count>());
#pragma GCC unroll 32
    for (int r = 0; r < Side; ++r) {
        Ops::Store(sorted + r * width + column, v[r]);
    }
    Ops::Store(sorted + Side * width + column, largest);
}

// Output pixels [column, column + Lanes).
template <class Ops, int Radius>
[[gnu::always_inline]] static inline void MedianBlock(const std::uint16_t* sorted, int width,
                                                      int column, std::uint16_t* out) {
    constexpr int Side = 2 * Radius + 1;
    constexpr int Count = Side * Side;
    typename Ops::V v[Count];
    typename Ops::V largest = Ops::Load(sorted + Side * width + column - Radius);
#pragma GCC unroll 32
    for (int s = 0; s < Side; ++s) {
#pragma GCC unroll 32
        for (int r = 0; r < Side; ++r) {
            v[Side * s + r] = Ops::Load(sorted + r * width + column + s - Radius);
        }
        if (s > 0) {
            largest = Ops::Max(largest, Ops::Load(sorted + Side * width + column + s - Radius));
        }
    }
    constexpr const auto& Median = BlockMedianNetworkOf<Side>;
    ApplyNetwork<Ops, Median>(v, std::make_index_sequence<Median.count>());
    Ops::Store(out + column, Ops::Min(v[(Count - 1) / 2], Ops::SubtractOne(largest)));
}

// One interior row: source points at the row's first sample in the unfiltered frame, out
// receives columns Radius..width - 1 - Radius, and scratch holds (2 * Radius + 2) * width
// samples. Needs width - 2 * Radius >= Ops::Lanes; a last block that does not fill a vector
// overlaps the one before it.
template <class Ops, int Radius>
static void MedianRow(const std::uint16_t* source, int width, std::uint16_t* out,
                      std::uint16_t* scratch) {
    int column = 0;
    for (; column + Ops::Lanes <= width; column += Ops::Lanes) {
        SortColumnBlock<Ops, Radius>(source, width, column, scratch);
    }
    if (column < width) {
        SortColumnBlock<Ops, Radius>(source, width, width - Ops::Lanes, scratch);
    }
    const int end = width - Radius;
    column = Radius;
    for (; column + Ops::Lanes <= end; column += Ops::Lanes) {
        MedianBlock<Ops, Radius>(scratch, width, column, out);
    }
    if (column < end) {
        MedianBlock<Ops, Radius>(scratch, width, end - Ops::Lanes, out);
    }
}
