// OptionSet<Self>: a typed bit set, so capability bits cannot be mixed up with field bits.
// Derived types add their named members. Plain value.
#pragma once

#include <cstdint>

namespace fp {

template <class Self>
class OptionSet {
public:
    constexpr OptionSet() = default;
    constexpr explicit OptionSet(uint64_t rawValue) : rawValue_(rawValue) {}

    constexpr uint64_t rawValue() const { return rawValue_; }
    constexpr bool empty() const { return rawValue_ == 0; }
    // True when every bit of `other` is set here.
    constexpr bool contains(Self other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }

    friend constexpr Self operator|(Self a, Self b) { return Self(a.rawValue_ | b.rawValue_); }
    friend constexpr Self operator&(Self a, Self b) { return Self(a.rawValue_ & b.rawValue_); }
    // Set difference.
    friend constexpr Self operator-(Self a, Self b) { return Self(a.rawValue_ & ~b.rawValue_); }
    friend constexpr Self& operator|=(Self& a, Self b) { return a = a | b; }
    friend constexpr bool operator==(Self a, Self b) { return a.rawValue_ == b.rawValue_; }

private:
    uint64_t rawValue_ = 0;
};

}  // namespace fp
