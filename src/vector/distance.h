// Measures between two vectors of 32-bit floats, for vector scores and the
// nearest-neighbour steps. Every measure compares the common prefix of its
// two inputs: with n the smaller length, components 0 .. n-1 of both take
// part (also in the norms) and the rest of the longer vector is ignored.
// Sums are accumulated in 32-bit floats, left to right.
//
// Nothing here fails or allocates: empty and unequal-length inputs give a
// number.
#ifndef VELKORA_VECTOR_DISTANCE_H_
#define VELKORA_VECTOR_DISTANCE_H_

#include "vector/vector_access.h"

namespace velkora::vector {

// 1 - clamp(dot / (|a| |b|), -1, 1), in [0, 2]: 1.0 when the prefix is empty
// or either norm is exactly zero; 2.0 when a NaN or an infinity makes the
// quotient NaN. Never NaN.
float cosine_distance(VectorView a, VectorView b);

// Sum of squared component differences (no square root); 0 for n = 0.
float l2_squared(VectorView a, VectorView b);

// Sum of component products; 0 for n = 0.
float dot_product(VectorView a, VectorView b);

// Sum of absolute component differences; 0 for n = 0.
float l1_distance(VectorView a, VectorView b);

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_DISTANCE_H_
