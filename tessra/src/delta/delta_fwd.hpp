// State markers of a delta and the primary template they select.
#pragma once

namespace tessra::delta {

// The pending delta of an array file: changes since its last commit.
struct DeltaMutable {};
// One committed object of an array file, opened read-only.
struct DeltaImmutable {};

template <class State>
class Delta;

namespace immutable {
using tessra::delta::DeltaImmutable;
}  // namespace immutable

}  // namespace tessra::delta
