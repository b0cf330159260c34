// The means of the lane types' compile-time checks (StageLaneChecks in cascade_stage_lanes.h,
// DesignLaneChecks in lane_design.h): whether an expression over a lane type is well formed and
// gives the expected type.
//
// Internal linkage, like every header of the kernels.
#pragma once

#include <type_traits>
#include <utility>

namespace cascade {
namespace {

// Gives<Expected, Expression, Lanes>::value: Expression<Lanes> is well formed and is Expected.
// Vector types lose their alignment attributes as template arguments, which a comparison of types
// does not need: the checks keep -Wignored-attributes quiet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <class Expected, template <class> class Expression, class Lanes, class = void>
struct Gives : std::false_type {};
template <class Expected, template <class> class Expression, class Lanes>
struct Gives<Expected, Expression, Lanes, std::void_t<Expression<Lanes>>>
    : std::is_same<Expression<Lanes>, Expected> {};

template <class L>
using SplatOf = decltype(L::splat(0.0));
template <class L>
using StoreOf = decltype(L::store(std::declval<double*>(), std::declval<typename L::V>()));
#pragma GCC diagnostic pop

}  // namespace
}  // namespace cascade
