// The spatial median kernel, shared by the translation units built for each instruction set.
// Everything here is a template over the vector operations (Ops) or evaluated at compile time,
// so each unit gets its own copies compiled for its own instruction set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// One compare-exchange of a selection network: line low receives the minimum and line high the
// maximum; an output that nothing later reads is not computed.
struct Comparator {
    int low = 0;
    int high = 0;
    bool keepLow = false;
    bool keepHigh = false;
};

template <int Inputs> struct MedianNetwork {
    std::array<Comparator, 256> steps{};
    int count = 0;
};

// Batcher's odd-even merge sort over the next power of two, with the lines beyond Inputs
// (which would hold +infinity and never move) dropped, then pruned from the back to what the
// middle output line depends on. 9 inputs: 24 comparators; 25 inputs: 113.
template <int Inputs> consteval MedianNetwork<Inputs> BuildMedianNetwork() {
    int padded = 1;
    while (padded < Inputs) {
        padded *= 2;
    }
    std::array<Comparator, 512> all{};
    int total = 0;
    for (int p = 1; p < padded; p *= 2) {
        for (int k = p; k >= 1; k /= 2) {
            for (int j = k % p; j + k < padded; j += 2 * k) {
                for (int i = 0; i < k && i < padded - j - k; ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < Inputs) {
                        all[total++] = Comparator{i + j, i + j + k, false, false};
                    }
                }
            }
        }
    }
    std::array<bool, 32> needed{};
    needed[(Inputs - 1) / 2] = true;
    std::array<Comparator, 512> kept{};
    int keptCount = 0;
    for (int n = total - 1; n >= 0; --n) {
        Comparator c = all[n];
        c.keepLow = needed[c.low];
        c.keepHigh = needed[c.high];
        if (c.keepLow || c.keepHigh) {
            kept[keptCount++] = c;
            needed[c.low] = true;
            needed[c.high] = true;
        }
    }
    MedianNetwork<Inputs> network;
    for (int n = 0; n < keptCount; ++n) {
        network.steps[n] = kept[keptCount - 1 - n];
    }
    network.count = keptCount;
    return network;
}

template <int Inputs>
inline constexpr MedianNetwork<Inputs> MedianNetworkOf = BuildMedianNetwork<Inputs>();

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

// Output pixels [column, column + Ops::Lanes) of one row of a (2 * Radius + 1)-square median.
// The k-th smallest of the block (the network's middle line) is the result unless it is the
// no-measurement marker, which means fewer than k valid samples; then the largest valid sample
// is, or the marker when there is none. Adding 1 (wrapping) maps the marker to 0 and keeps
// the order of valid samples, so the largest valid sample is max(v + 1) - 1, again wrapping;
// and since a valid k-th smallest never exceeds it, min() of the two picks the right one.
template <class Ops, int Radius>
[[gnu::always_inline]] static inline void MedianBlock(const std::uint16_t* source, int width,
                                                      int column, std::uint16_t* out) {
    constexpr int Side = 2 * Radius + 1;
    constexpr int Count = Side * Side;
    constexpr const auto& Network = MedianNetworkOf<Count>;
    typename Ops::V v[Count];
    for (int dy = 0; dy < Side; ++dy) {
        for (int dx = 0; dx < Side; ++dx) {
            v[dy * Side + dx] = Ops::Load(source + (dy - Radius) * width + column + dx - Radius);
        }
    }
    typename Ops::V largest = Ops::AddOne(v[0]);
    for (int n = 1; n < Count; ++n) {
        largest = Ops::Max(largest, Ops::AddOne(v[n]));
    }
    ApplyNetwork<Ops, Network>(v, std::make_index_sequence<Network.count>());
    Ops::Store(out + column, Ops::Min(v[(Count - 1) / 2], Ops::SubtractOne(largest)));
}

// One interior row: source points at the row's first sample in the unfiltered frame, out
// receives columns Radius..width - 1 - Radius. Needs width - 2 * Radius >= Ops::Lanes; the last
// block overlaps the one before it when the row does not divide evenly.
template <class Ops, int Radius>
static void MedianRow(const std::uint16_t* source, int width, std::uint16_t* out) {
    const int end = width - Radius;
    int column = Radius;
    for (; column + Ops::Lanes <= end; column += Ops::Lanes) {
        MedianBlock<Ops, Radius>(source, width, column, out);
    }
    if (column < end) {
        MedianBlock<Ops, Radius>(source, width, end - Ops::Lanes, out);
    }
}
